// Named values kept as typed child elements of one element of an XML document
// (projects, script parameters), and the typed-element helpers the project
// writer and reader share with it.
#pragma once

#include <msxml2.h>

#include <string>

#include "DataContainer.h"

// Each makes a new element of that name typed "int", "float" or "string"
// holding the value, not yet inserted anywhere. A failing DOM call raises
// _com_error.
IXMLDOMNodePtr createTypedInt(IXMLDOMDocument* document, const std::string& name, int value);
IXMLDOMNodePtr createTypedFloat(IXMLDOMDocument* document, const std::string& name, double value);
IXMLDOMNodePtr createTypedString(IXMLDOMDocument* document, const std::string& name,
                                 const std::string& value);
// True with the value only when the node's typed value has that kind.
bool readTypedInt(IXMLDOMNode* node, int& out);
bool readTypedString(IXMLDOMNode* node, std::string& out);
// The node's typed value as the containers keep it: a 32-bit integer in
// decimal, a double as a stream writes it, a text unchanged; any other kind
// is an empty text. Raises _com_error when the value cannot be read.
std::string typedValueText(IXMLDOMNode* node);

class XMLContainer : public DataContainer {
 public:
  XMLContainer(IXMLDOMElement* element, IXMLDOMDocument* document);
  ~XMLContainer() override;

  // Each appends a new typed element, even when one of that name exists; the
  // values read by load() do not change.
  bool setDouble(const DataText& name, double value) override;
  bool setInt(const DataText& name, int value) override;
  bool setString(const DataText& name, const DataText& value) override;
  // Adds every child's name and value to what is held (a name keeps its first
  // value); false when a DOM call failed.
  bool load() override;
  // A new element of that name appended to this one, as a container owned by
  // the caller; null on failure.
  DataContainer* createChild(const DataText& name) override;

  IXMLDOMElement* element() const { return m_element; }

 private:
  bool append(IXMLDOMNodePtr node);

  IXMLDOMElementPtr m_element;
  IXMLDOMDocumentPtr m_document;
};
