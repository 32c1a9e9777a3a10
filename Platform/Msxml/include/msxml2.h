// The XML document object model: a DOMDocument class object served by the COM
// layer (CoCreateInstance of CLSID_DOMDocument from an apartment), its node,
// element and node-list interfaces, and the smart pointers of comdef.h.
//
// Each interface carries the raw calls (get_/put_ properties and raw_
// methods, answering HRESULTs) and the wrappers that code of the system calls
// (GetX/PutX and the plain method names), which raise _com_error when the raw
// call fails, as the wrappers of an imported type library do. A wrapper that
// answers an interface answers it as a smart pointer, null where the raw call
// answered S_FALSE (no document element, an index past the end).
//
// What loading does:
//   - the file is read through the Win32 layer, so the path is a Windows path;
//     the document is UTF-8, UTF-16 (with a byte-order mark or a declaration)
//     or ISO-8859-1 as its declaration says;
//   - a document that is not well-formed, or that carries a document type
//     declaration, does not load: load answers VARIANT_FALSE and leaves an
//     empty document. Nothing outside the file is ever read: no DTD, no
//     external entity;
//   - text nodes of white space only are dropped; comments, CDATA sections and
//     processing instructions stay nodes.
// Saving writes an XML declaration and the tree as it is, with no added
// indentation, in UTF-8.
//
// Typed values: an element's data type is its attribute dt in the namespace
// "urn:schemas-microsoft-com:datatypes" (written "dt:dt"; the document's root
// normally declares xmlns:dt, and saving declares it where it is missing).
// nodeTypedValue reads and writes the element's text as that type: "int" and
// "i4" VT_I4, "float" and "r8" VT_R8, "boolean" VT_BOOL, "string" or no type
// VT_BSTR, and the other data types their own variant types.
#pragma once

#include <comdef.h>
#include <ole2.h>

typedef enum tagDOMNodeType {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12,
} DOMNodeType;

extern "C" {
extern const IID IID_IXMLDOMNode;
extern const IID IID_IXMLDOMNodeList;
extern const IID IID_IXMLDOMElement;
extern const IID IID_IXMLDOMDocument;
extern const IID IID_IXMLDOMDocument2;
extern const CLSID CLSID_DOMDocument;
}

struct IXMLDOMNode;
struct IXMLDOMNodeList;
struct IXMLDOMElement;
struct IXMLDOMDocument;
struct IXMLDOMDocument2;
TARN_DEFINE_UUIDOF(IXMLDOMNode, IID_IXMLDOMNode)
TARN_DEFINE_UUIDOF(IXMLDOMNodeList, IID_IXMLDOMNodeList)
TARN_DEFINE_UUIDOF(IXMLDOMElement, IID_IXMLDOMElement)
TARN_DEFINE_UUIDOF(IXMLDOMDocument, IID_IXMLDOMDocument)
TARN_DEFINE_UUIDOF(IXMLDOMDocument2, IID_IXMLDOMDocument2)
_COM_SMARTPTR_TYPEDEF(IXMLDOMNode, __uuidof(IXMLDOMNode));
_COM_SMARTPTR_TYPEDEF(IXMLDOMNodeList, __uuidof(IXMLDOMNodeList));
_COM_SMARTPTR_TYPEDEF(IXMLDOMElement, __uuidof(IXMLDOMElement));
_COM_SMARTPTR_TYPEDEF(IXMLDOMDocument, __uuidof(IXMLDOMDocument));
_COM_SMARTPTR_TYPEDEF(IXMLDOMDocument2, __uuidof(IXMLDOMDocument2));

// The class: __uuidof(DOMDocument) is CLSID_DOMDocument.
struct DOMDocument;
TARN_DEFINE_UUIDOF(DOMDocument, CLSID_DOMDocument)

struct IXMLDOMNode : public IDispatch {
  // "#text", "#comment", "#cdata-section" and "#document" for those nodes.
  virtual HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* type) = 0;
  // A live list: it follows later changes of the node's children.
  virtual HRESULT STDMETHODCALLTYPE get_childNodes(IXMLDOMNodeList** children) = 0;
  // Moves new_child (from wherever it is in the document) to the end of this
  // node's children; E_INVALIDARG for a node of another document or an
  // ancestor of this node.
  virtual HRESULT STDMETHODCALLTYPE raw_appendChild(IXMLDOMNode* new_child, IXMLDOMNode** out) = 0;
  // The text of the node and its descendants, leading and trailing white
  // space trimmed.
  virtual HRESULT STDMETHODCALLTYPE get_text(BSTR* text) = 0;
  // VT_BSTR name of the data type, or VT_NULL (S_FALSE) when untyped.
  virtual HRESULT STDMETHODCALLTYPE get_dataType(VARIANT* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_dataType(BSTR type) = 0;
  // E_FAIL when the text does not read as the data type.
  virtual HRESULT STDMETHODCALLTYPE get_nodeTypedValue(VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_nodeTypedValue(VARIANT value) = 0;

  _bstr_t GetnodeName() {
    BSTR name = nullptr;
    _com_util_check(get_nodeName(&name));
    return _bstr_t(name, false);
  }
  DOMNodeType GetnodeType() {
    DOMNodeType type = NODE_INVALID;
    _com_util_check(get_nodeType(&type));
    return type;
  }
  inline _com_ptr_t<IXMLDOMNodeList> GetchildNodes();
  _com_ptr_t<IXMLDOMNode> appendChild(IXMLDOMNode* new_child) {
    IXMLDOMNode* out = nullptr;
    _com_util_check(raw_appendChild(new_child, &out));
    return _com_ptr_t<IXMLDOMNode>(out, false);
  }
  _bstr_t Gettext() {
    BSTR text = nullptr;
    _com_util_check(get_text(&text));
    return _bstr_t(text, false);
  }
  _variant_t GetdataType() {
    _variant_t type;
    _com_util_check(get_dataType(&type));
    return type;
  }
  void PutdataType(const _bstr_t& type) { _com_util_check(put_dataType(type.GetBSTR())); }
  _variant_t GetnodeTypedValue() {
    _variant_t value;
    _com_util_check(get_nodeTypedValue(&value));
    return value;
  }
  void PutnodeTypedValue(const _variant_t& value) { _com_util_check(put_nodeTypedValue(value)); }
};

struct IXMLDOMNodeList : public IDispatch {
  // S_FALSE and null past the end.
  virtual HRESULT STDMETHODCALLTYPE get_item(long index, IXMLDOMNode** node) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_length(long* length) = 0;

  _com_ptr_t<IXMLDOMNode> Getitem(long index) {
    IXMLDOMNode* node = nullptr;
    _com_util_check(get_item(index, &node));
    return _com_ptr_t<IXMLDOMNode>(node, false);
  }
  long Getlength() {
    long length = 0;
    _com_util_check(get_length(&length));
    return length;
  }
};

inline _com_ptr_t<IXMLDOMNodeList> IXMLDOMNode::GetchildNodes() {
  IXMLDOMNodeList* children = nullptr;
  _com_util_check(get_childNodes(&children));
  return _com_ptr_t<IXMLDOMNodeList>(children, false);
}

struct IXMLDOMElement : public IXMLDOMNode {
  // VT_BSTR, or VT_NULL (S_FALSE) when the attribute is missing.
  virtual HRESULT STDMETHODCALLTYPE raw_getAttribute(BSTR name, VARIANT* value) = 0;
  // The value is converted to text.
  virtual HRESULT STDMETHODCALLTYPE raw_setAttribute(BSTR name, VARIANT value) = 0;

  _variant_t getAttribute(const _bstr_t& name) {
    _variant_t value;
    _com_util_check(raw_getAttribute(name.GetBSTR(), &value));
    return value;
  }
  HRESULT setAttribute(const _bstr_t& name, const _variant_t& value) {
    return _com_util_check(raw_setAttribute(name.GetBSTR(), value));
  }
};

struct IXMLDOMDocument : public IXMLDOMNode {
  // S_FALSE and null when the document has none.
  virtual HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** element) = 0;
  // A new element belonging to the document, not yet in its tree.
  virtual HRESULT STDMETHODCALLTYPE raw_createElement(BSTR name, IXMLDOMElement** element) = 0;
  // type: NODE_ELEMENT, NODE_TEXT or NODE_COMMENT (or "element", "text",
  // "comment"); a namespace is declared on a new element.
  virtual HRESULT STDMETHODCALLTYPE raw_createNode(VARIANT type, BSTR name, BSTR namespace_uri,
                                                   IXMLDOMNode** node) = 0;
  // source: a path (VT_BSTR). S_OK and VARIANT_TRUE when the document loaded;
  // S_FALSE and VARIANT_FALSE when it did not (the document is then empty).
  virtual HRESULT STDMETHODCALLTYPE raw_load(VARIANT source, VARIANT_BOOL* loaded) = 0;
  // The same from text.
  virtual HRESULT STDMETHODCALLTYPE raw_loadXML(BSTR xml, VARIANT_BOOL* loaded) = 0;
  // destination: a path (VT_BSTR). The Win32 error of a file that cannot be
  // written, as an HRESULT.
  virtual HRESULT STDMETHODCALLTYPE raw_save(VARIANT destination) = 0;
  // Loading is always synchronous; the flag is kept for callers that set it.
  virtual HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* async) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL async) = 0;

  _com_ptr_t<IXMLDOMElement> GetdocumentElement() {
    IXMLDOMElement* element = nullptr;
    _com_util_check(get_documentElement(&element));
    return _com_ptr_t<IXMLDOMElement>(element, false);
  }
  _com_ptr_t<IXMLDOMElement> createElement(const _bstr_t& name) {
    IXMLDOMElement* element = nullptr;
    _com_util_check(raw_createElement(name.GetBSTR(), &element));
    return _com_ptr_t<IXMLDOMElement>(element, false);
  }
  _com_ptr_t<IXMLDOMNode> createNode(const _variant_t& type, const _bstr_t& name,
                                     const _bstr_t& namespace_uri) {
    IXMLDOMNode* node = nullptr;
    _com_util_check(raw_createNode(type, name.GetBSTR(), namespace_uri.GetBSTR(), &node));
    return _com_ptr_t<IXMLDOMNode>(node, false);
  }
  VARIANT_BOOL load(const _variant_t& source) {
    VARIANT_BOOL loaded = VARIANT_FALSE;
    _com_util_check(raw_load(source, &loaded));
    return loaded;
  }
  VARIANT_BOOL loadXML(const _bstr_t& xml) {
    VARIANT_BOOL loaded = VARIANT_FALSE;
    _com_util_check(raw_loadXML(xml.GetBSTR(), &loaded));
    return loaded;
  }
  HRESULT save(const _variant_t& destination) { return _com_util_check(raw_save(destination)); }
  VARIANT_BOOL Getasync() {
    VARIANT_BOOL async = VARIANT_FALSE;
    _com_util_check(get_async(&async));
    return async;
  }
  void Putasync(VARIANT_BOOL async) { _com_util_check(put_async(async)); }
};

// The document with the later interface's identity; the calls the system
// makes are those of IXMLDOMDocument.
struct IXMLDOMDocument2 : public IXMLDOMDocument {};
