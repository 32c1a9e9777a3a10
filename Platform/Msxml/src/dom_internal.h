// Shared inside the XML layer: the tree a document holds, text conversions,
// the input check, typed values and the writer.
#pragma once

#include <msxml2.h>

#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace tarn::msxml {

constexpr const char* kDataTypesNamespace = "urn:schemas-microsoft-com:datatypes";

// One parsed (or built) tree. A document replaces its tree on every load;
// nodes taken from the old tree keep that tree alive until they go.
//
// Nodes created but not yet placed in the tree live under `holder`, an
// element that is always the root's first child and is never shown: the
// document's own children are the root's children after it.
struct Tree {
  Tree();
  pugi::xml_document doc;
  pugi::xml_node holder;
  std::string buffer;    // the text the parsed tree points into
  unsigned version = 0;  // moved on by every change of the tree

  pugi::xml_node root() const { return doc; }
  // A node the document shows (not the holder).
  bool Shown(pugi::xml_node node) const { return node && node != holder; }
  // Re-creates the holder after the document was loaded.
  void PlaceHolder();
};
using TreeRef = std::shared_ptr<Tree>;

// Characters: one XML allows; XML's white space; one UTF-8 sequence at
// text[*pos] decoded (false for a malformed, overlong or surrogate one).
bool IsXmlChar(uint32_t c);
inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool DecodeUtf8(const unsigned char* text, size_t size, size_t* pos, uint32_t* c);

// UTF-8 <-> BSTR. Text that is not valid UTF-16 (a lone surrogate) does not
// convert: false.
bool ToUtf8(const OLECHAR* text, size_t chars, std::string* out);
bool ToUtf8(BSTR text, std::string* out);
BSTR ToBstr(std::string_view text);

// Brings the bytes of a document to UTF-8 (by byte-order mark, declaration
// or the XML declaration's encoding) and checks what the parser does not
// (CheckMarkup). False when the document cannot be well-formed.
// The text is changed in place. Text that is already Unicode (unicode_text:
// UTF-8 made from a string) is taken as it is, whatever its declaration names.
bool PrepareDocumentText(std::string* text, bool unicode_text);

// What the parser takes on trust: characters XML allows, in valid UTF-8;
// references only to the five predefined entities and to allowed characters;
// no document type declaration; an XML declaration only at the start and in
// its form; no "--" in a comment, no "]]>" in text, no '<' in an attribute
// value, no attribute given twice on one element; names of one colon at most
// whose prefixes are declared; one document element with nothing but white
// space, comments and instructions around it.
bool CheckMarkup(std::string_view text);

// After parsing: exactly one document element, no text outside it.
bool CheckParsedTree(const Tree& tree);

// An XML name (element or attribute).
bool IsXmlName(std::string_view name);

// The data-type attribute of an element (null when untyped).
pugi::xml_attribute DataTypeAttribute(pugi::xml_node element);
// Text <-> VARIANT by data type ("" is untyped). E_FAIL when the text does
// not read as the type or the value does not convert to it.
HRESULT TypedValueFromText(std::string_view type, std::string_view text, VARIANT* value);
HRESULT TextFromTypedValue(std::string_view type, const VARIANT& value, std::string* text);
bool IsKnownDataType(std::string_view type);

// The text of a node and its descendants (elements and the document), or the
// node's own value, trimmed of leading and trailing white space for elements.
std::string NodeText(pugi::xml_node node);

// The document's children as text: the XML declaration, then each shown
// child of the root with no added white space, handed to the sink in chunks
// of some tens of kilobytes. False as soon as the sink answers false.
using DocumentSink = std::function<bool(std::string_view chunk)>;
bool WriteDocument(const Tree& tree, const DocumentSink& sink);

}  // namespace tarn::msxml
