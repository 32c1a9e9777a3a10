/*
 * Turns named values into typed MSXML elements and typed elements back into text. The setters
 * build a node through createTyped() and hand it to append(), while load() passes child elements
 * through typedValueText() to store(). The helpers let _com_error through; the setters, load() and
 * createChild() catch it and return false or null. A container only holds references to its
 * element and document, so deleting it leaves the XML as it is.
 */
#include "XMLContainer.h"

#include <sstream>

namespace {

IXMLDOMNodePtr createTyped(IXMLDOMDocument* document, const std::string& name, const char* type,
                           const _variant_t& value) {
  if (document == nullptr) _com_issue_error(E_POINTER);
  IXMLDOMNodePtr node =
      document->createNode(_variant_t(LONG(NODE_ELEMENT)), _bstr_t(name.c_str()), _bstr_t(""));
  if (!node) _com_issue_error(E_FAIL);
  // The type goes first, because the typed value is converted according to it.
  node->PutdataType(_bstr_t(type));
  node->PutnodeTypedValue(value);
  return node;
}

}  // namespace

IXMLDOMNodePtr createTypedInt(IXMLDOMDocument* document, const std::string& name, int value) {
  return createTyped(document, name, "int", _variant_t(LONG(value), VT_I4));
}

IXMLDOMNodePtr createTypedFloat(IXMLDOMDocument* document, const std::string& name, double value) {
  return createTyped(document, name, "float", _variant_t(value));
}

IXMLDOMNodePtr createTypedString(IXMLDOMDocument* document, const std::string& name,
                                 const std::string& value) {
  return createTyped(document, name, "string", _variant_t(_bstr_t(value.c_str())));
}

bool readTypedInt(IXMLDOMNode* node, int& out) {
  if (node == nullptr) return false;
  const _variant_t value = node->GetnodeTypedValue();
  // The kind must match exactly and nothing is converted, so a "float" element holding 7 gives
  // false and leaves out untouched.
  if (value.vt != VT_I4) return false;
  out = int(value.lVal);
  return true;
}

bool readTypedString(IXMLDOMNode* node, std::string& out) {
  if (node == nullptr) return false;
  const _variant_t value = node->GetnodeTypedValue();
  if (value.vt != VT_BSTR) return false;
  // Passing true makes _bstr_t copy the string, since the variant still owns and frees its own.
  out = _bstr_t(value.bstrVal, true).narrow();
  return true;
}

std::string typedValueText(IXMLDOMNode* node) {
  const _variant_t value = node->GetnodeTypedValue();
  switch (value.vt) {
    case VT_I4:
      return std::to_string(value.lVal);
    case VT_R8: {
      std::ostringstream text;
      // The classic locale keeps the decimal point a dot whatever the global locale is. The
      // stream's default of six significant digits applies: 2.5 gives "2.5", and 1234567.0 gives
      // "1.23457e+06".
      text.imbue(std::locale::classic());
      text << value.dblVal;
      return text.str();
    }
    case VT_BSTR:
      return _bstr_t(value.bstrVal, true).narrow();
    default:
      return std::string();
  }
}

XMLContainer::XMLContainer(IXMLDOMElement* element, IXMLDOMDocument* document)
    : m_element(element), m_document(document) {}

XMLContainer::~XMLContainer() = default;

bool XMLContainer::append(IXMLDOMNodePtr node) {
  if (!m_element || !node) return false;
  m_element->appendChild(node);
  return true;
}

bool XMLContainer::setDouble(const DataText& name, double value) {
  try {
    return append(createTypedFloat(m_document, name, value));
  } catch (const _com_error&) {
    return false;
  }
}

bool XMLContainer::setInt(const DataText& name, int value) {
  try {
    return append(createTypedInt(m_document, name, value));
  } catch (const _com_error&) {
    return false;
  }
}

bool XMLContainer::setString(const DataText& name, const DataText& value) {
  try {
    return append(createTypedString(m_document, name, value));
  } catch (const _com_error&) {
    return false;
  }
}

bool XMLContainer::load() {
  if (!m_element) return false;
  try {
    IXMLDOMNodeListPtr children = m_element->GetchildNodes();
    const long length = children->Getlength();
    for (long i = 0; i < length; ++i) {
      IXMLDOMNodePtr child = children->Getitem(i);
      // Children stored before a failure are not taken back, so false can follow a partial load.
      if (!child) return false;
      // Only elements carry values; comments and other nodes in between are
      // left alone.
      if (child->GetnodeType() != NODE_ELEMENT) continue;
      std::string text;
      try {
        text = typedValueText(child);
      } catch (const _com_error&) {
        // A text that does not read as its declared type holds no value.
      }
      // Also reached after a failed read, then with an empty text, so the name is still stored.
      store(child->GetnodeName().narrow(), text);
    }
    return true;
  } catch (const _com_error&) {
    return false;
  }
}

DataContainer* XMLContainer::createChild(const DataText& name) {
  if (!m_element || !m_document) return nullptr;
  try {
    IXMLDOMElementPtr child = m_document->createElement(_bstr_t(name.c_str()));
    if (!child) return nullptr;
    // Inserted before it is wrapped, so what the child container writes lands in this document at
    // once.
    m_element->appendChild(child);
    return new XMLContainer(child, m_document);
  } catch (const _com_error&) {
    return nullptr;
  }
}
