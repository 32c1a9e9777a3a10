// The document, node, element and node-list objects, and the DOMDocument
// class object the COM layer serves.
//
// A node object holds a counted reference on its document and a share of the
// tree its node lives in, so an element outlives every other reference to its
// document. Node objects are made on demand: asking twice for one node gives
// two objects over the same node.
#include <oleauto.h>
#include <tarn/stub.h>

#include <atomic>
#include <cstring>

#include "dom_internal.h"

extern "C" {
const IID IID_IXMLDOMNode = TARN_GUID("2933BF80-7B36-11D2-B20E-00C04F983E60");
const IID IID_IXMLDOMDocument = TARN_GUID("2933BF81-7B36-11D2-B20E-00C04F983E60");
const IID IID_IXMLDOMNodeList = TARN_GUID("2933BF82-7B36-11D2-B20E-00C04F983E60");
const IID IID_IXMLDOMElement = TARN_GUID("2933BF86-7B36-11D2-B20E-00C04F983E60");
const IID IID_IXMLDOMDocument2 = TARN_GUID("2933BF95-7B36-11D2-B20E-00C04F983E60");
const CLSID CLSID_DOMDocument = TARN_GUID("2933BF90-7B36-11D2-B20E-00C04F983E60");
}

namespace tarn::msxml {

// A fresh tree needs its holder at once, because raw_createElement and raw_createNode append to it
// without checking that it exists.
Tree::Tree() { PlaceHolder(); }

// The holder is a nameless element placed first under the document. pugixml nodes must live inside
// a tree, so nodes that were created but not yet inserted are kept as its children. Loading a
// buffer resets the pugixml document and takes the holder with it, which is why Parse calls this
// again after loading.
void Tree::PlaceHolder() { holder = doc.prepend_child(pugi::node_element); }

namespace {

// Documents larger than this are refused rather than read.
constexpr LONGLONG kMaxDocumentBytes = 512LL << 20;

// Asked of our own node objects, to reach the node behind an interface.
const IID IID_NodeAccess = TARN_GUID("8E0B7C52-3A1D-4F69-9C3E-5A0D2B7E4F11");

class DomDocument;

// Private interface through which one node object reaches the internals of another. TreeOf lends a
// raw pointer that is good only while the object keeps its tree; TreeShare returns a counted share
// for anything that must outlive the call.
struct NodeAccess : public IUnknown {
  virtual DomDocument* Owner() = 0;
  virtual Tree* TreeOf() = 0;
  virtual TreeRef TreeShare() = 0;
  virtual pugi::xml_node Node() = 0;
};

// Reference counting and an IDispatch that offers no late binding.
template <class Base>
class ComObject : public Base {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The result of the atomic decrement is kept in a local: once the count has dropped, another
    // thread may delete the object, so refs_ must not be read again.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    TARN_STUB("IDispatch::GetTypeInfo");
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  // With no name ever resolved, a late-binding caller gets no DISPID to pass to Invoke; clients
  // have to call through the vtable.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  // Starts at one, the reference of whoever called new. The creators here query for the wanted
  // interface and then release this first reference.
  std::atomic<ULONG> refs_{1};
};

// A null from ToBstr is reported as lack of memory. Callers check the out pointer themselves
// before coming here.
HRESULT ReturnBstr(std::string_view text, BSTR* out) {
  *out = ToBstr(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The node behind an interface of ours, or null.
NodeAccess* AccessOf(IUnknown* object) {
  // An object of another implementation does not know IID_NodeAccess, so its query fails and the
  // caller sees null instead of making a wrong cast.
  NodeAccess* access = nullptr;
  if (!object || FAILED(object->QueryInterface(IID_NodeAccess, reinterpret_cast<void**>(&access)))) {
    return nullptr;
  }
  access->Release();  // the caller holds the object
  return access;
}

HRESULT MakeNode(DomDocument* owner, const TreeRef& tree, pugi::xml_node node, REFIID riid, void** out);
IXMLDOMNodeList* MakeList(DomDocument* owner, TreeRef tree, pugi::xml_node parent);

// The node operations every node object shares; the document is one too.
template <class Base>
class NodeImpl : public ComObject<Base>, public NodeAccess {
 public:
  // IUnknown comes through both bases; both reach the one count.
  ULONG STDMETHODCALLTYPE AddRef() override { return ComObject<Base>::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return ComObject<Base>::Release(); }

  // Kinds without a name of their own get the fixed DOM names. Elements and processing
  // instructions fall to the default branch, where pugixml's name is the tag or the target.
  HRESULT STDMETHODCALLTYPE get_nodeName(BSTR* name) override {
    if (!name) return E_POINTER;
    pugi::xml_node node = Node();
    switch (node.type()) {
      case pugi::node_document:
        return ReturnBstr("#document", name);
      case pugi::node_pcdata:
        return ReturnBstr("#text", name);
      case pugi::node_cdata:
        return ReturnBstr("#cdata-section", name);
      case pugi::node_comment:
        return ReturnBstr("#comment", name);
      default:
        return ReturnBstr(node.name(), name);
    }
  }

  HRESULT STDMETHODCALLTYPE get_nodeType(DOMNodeType* type) override {
    if (!type) return E_POINTER;
    switch (Node().type()) {
      case pugi::node_document:
        *type = NODE_DOCUMENT;
        break;
      case pugi::node_element:
        *type = NODE_ELEMENT;
        break;
      case pugi::node_pcdata:
        *type = NODE_TEXT;
        break;
      case pugi::node_cdata:
        *type = NODE_CDATA_SECTION;
        break;
      case pugi::node_comment:
        *type = NODE_COMMENT;
        break;
      case pugi::node_pi:
        *type = NODE_PROCESSING_INSTRUCTION;
        break;
      // A kind with no mapping still succeeds and reports NODE_INVALID, so callers must look at
      // the type and not just at the HRESULT.
      default:
        *type = NODE_INVALID;
        break;
    }
    return S_OK;
  }

  // The list keeps the parent and a share of the current tree, not a copy of the children. It
  // follows later edits, but if the document loads another text it goes on showing the old tree.
  HRESULT STDMETHODCALLTYPE get_childNodes(IXMLDOMNodeList** children) override {
    if (!children) return E_POINTER;
    *children = MakeList(Owner(), TreeShare(), Node());
    return S_OK;
  }

  // Moves an existing node to the end of this node's children. Every check comes before
  // append_move, so a refused call leaves the tree and its version as they were.
  HRESULT STDMETHODCALLTYPE raw_appendChild(IXMLDOMNode* new_child, IXMLDOMNode** out) override {
    if (out) *out = nullptr;
    NodeAccess* child = AccessOf(new_child);
    if (!child) return E_INVALIDARG;
    // The same owner is not enough: a node obtained before a load still names this document but
    // lives in the earlier tree, and pugixml can move nodes only within one tree.
    if (child->Owner() != Owner() || child->TreeOf() != TreeOf()) return E_INVALIDARG;
    pugi::xml_node parent = Node();
    pugi::xml_node moved = child->Node();
    if (moved.type() == pugi::node_document) return E_INVALIDARG;
    // The walk starts at the parent itself, so it refuses both a node appended to itself and one
    // appended below itself. With b inside a, appending a to b visits b, then a, finds the moved
    // node and fails; otherwise the branch would become a cycle.
    for (pugi::xml_node up = parent; up; up = up.parent())
      if (up == moved) return E_INVALIDARG;
    if (parent.type() == pugi::node_document) {
      // One document element; no text outside it.
      if (moved.type() == pugi::node_pcdata || moved.type() == pugi::node_cdata) return E_FAIL;
      // The moved node is left out of the search, so the present document element may be appended
      // again to place it last. With r as the document element, appending r passes while appending
      // a second element e fails. Shown keeps the holder, an element too, from counting.
      if (moved.type() == pugi::node_element) {
        for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
          if (TreeOf()->Shown(c) && c != moved && c.type() == pugi::node_element) return E_FAIL;
      }
    } else if (parent.type() != pugi::node_element) {
      return E_FAIL;
    }
    // append_move unlinks the node from its old parent, often the holder, and relinks the same
    // node here, so node objects already handed out for it stay valid.
    if (!parent.append_move(moved)) return E_FAIL;
    // Every change to the tree raises the version; node lists compare it to know when their cached
    // length and position are stale.
    ++TreeOf()->version;
    // The caller gets the object it passed in, with one more reference, not a second object over
    // the same node.
    if (out) {
      new_child->AddRef();
      *out = new_child;
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_text(BSTR* text) override {
    if (!text) return E_POINTER;
    pugi::xml_node node = Node();
    // For the document, the text is that of its document element; comments and processing
    // instructions beside it are passed over. A document without an element gives an empty string
    // and S_OK.
    if (node.type() == pugi::node_document) {
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (TreeOf()->Shown(c) && c.type() == pugi::node_element) return ReturnBstr(NodeText(c), text);
      }
      return ReturnBstr("", text);
    }
    return ReturnBstr(NodeText(node), text);
  }

  // No data type is not an error: the result is VT_NULL with S_FALSE. Nodes other than elements
  // end here too, since DataTypeAttribute finds nothing on them.
  HRESULT STDMETHODCALLTYPE get_dataType(VARIANT* type) override {
    if (!type) return E_POINTER;
    VariantInit(type);
    pugi::xml_attribute attribute = DataTypeAttribute(Node());
    if (!attribute) {
      type->vt = VT_NULL;
      return S_FALSE;
    }
    type->vt = VT_BSTR;
    type->bstrVal = ToBstr(attribute.value());
    return type->bstrVal ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE put_dataType(BSTR type) override {
    pugi::xml_node node = Node();
    if (node.type() != pugi::node_element) return E_FAIL;
    std::string name;
    if (!ToUtf8(type, &name) || !IsKnownDataType(name)) return E_FAIL;
    // Text already there must read as the new type.
    std::string text = NodeText(node);
    // An empty element skips the check, so a type can be set first and the value filled in later.
    // The converted value serves only as a test and is cleared at once.
    if (!text.empty()) {
      VARIANT check;
      HRESULT hr = TypedValueFromText(name, text, &check);
      if (FAILED(hr)) return hr;
      VariantClear(&check);
    }
    // An existing attribute is reused under whatever prefix it has. A new one is written as
    // "dt:dt" without declaring the prefix, a form DataTypeAttribute accepts while nothing binds
    // dt.
    pugi::xml_attribute attribute = DataTypeAttribute(node);
    if (!attribute) attribute = node.append_attribute("dt:dt");
    if (!attribute.set_value(name.c_str())) return E_OUTOFMEMORY;
    ++TreeOf()->version;
    return S_OK;
  }

  // An element is read by its data type, with an empty type name standing for none. Other nodes
  // pass their own value with the empty type name, and the document has no typed value.
  HRESULT STDMETHODCALLTYPE get_nodeTypedValue(VARIANT* value) override {
    if (!value) return E_POINTER;
    VariantInit(value);
    pugi::xml_node node = Node();
    switch (node.type()) {
      case pugi::node_element: {
        pugi::xml_attribute attribute = DataTypeAttribute(node);
        return TypedValueFromText(attribute ? attribute.value() : "", NodeText(node), value);
      }
      case pugi::node_document:
        return E_FAIL;
      default:
        return TypedValueFromText("", node.value(), value);
    }
  }

  HRESULT STDMETHODCALLTYPE put_nodeTypedValue(VARIANT given) override {
    VARIANT value;
    VariantInit(&value);
    // Follows a by-reference variant and makes a copy this method owns. From here on all paths
    // must reach the VariantClear near the end, so errors are kept in hr and not returned early.
    if (FAILED(VariantCopyInd(&value, &given))) return E_INVALIDARG;
    pugi::xml_node node = Node();
    std::string text;
    // This value stands for the document node, which neither branch below handles.
    HRESULT hr = E_FAIL;
    if (node.type() == pugi::node_element) {
      pugi::xml_attribute attribute = DataTypeAttribute(node);
      // The conversion comes before the children are removed, so a value that does not fit the
      // type leaves the element's content untouched.
      hr = TextFromTypedValue(attribute ? attribute.value() : "", value, &text);
      if (SUCCEEDED(hr)) {
        node.remove_children();
        // Empty text adds no child, leaving the element with no children at all instead of an
        // empty text node.
        if (!text.empty() && !node.append_child(pugi::node_pcdata).set_value(text.c_str()))
          hr = E_OUTOFMEMORY;
      }
    } else if (node.type() != pugi::node_document) {
      hr = TextFromTypedValue("", value, &text);
      if (SUCCEEDED(hr) && !node.set_value(text.c_str())) hr = E_OUTOFMEMORY;
    }
    VariantClear(&value);
    if (SUCCEEDED(hr)) ++TreeOf()->version;
    return hr;
  }

  using NodeAccess::Node;
  using NodeAccess::Owner;
  using NodeAccess::TreeOf;
  using NodeAccess::TreeShare;
};

// A live view of one parent's children. It holds the owner and the tree, so it stays usable after
// the caller has released the document, and it caches a length and a position that hold for one
// tree version only.
class DomNodeList : public ComObject<IXMLDOMNodeList> {
 public:
  DomNodeList(DomDocument* owner, TreeRef tree, pugi::xml_node parent);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNodeList) {
      *object = static_cast<IXMLDOMNodeList*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE get_length(long* length) override {
    if (!length) return E_POINTER;
    Refresh();
    // A negative length means not counted yet. Counting waits for the first request and is
    // repeated only after the tree's version has changed.
    if (length_ < 0) {
      long n = 0;
      for (pugi::xml_node c = parent_.first_child(); c; c = c.next_sibling())
        if (tree_->Shown(c)) ++n;
      length_ = n;
    }
    *length = length_;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_item(long index, IXMLDOMNode** node) override;

 private:
  ~DomNodeList() override;

  // A change of the tree forgets what was counted.
  void Refresh() {
    // The version counts changes anywhere in the tree, so an edit far from this parent also drops
    // the cache. That costs a new walk but never leaves a cursor on a node that was moved or
    // removed.
    if (version_ == tree_->version) return;
    version_ = tree_->version;
    length_ = -1;
    cursor_ = {};
    cursor_index_ = -1;
  }

  DomDocument* owner_;
  // Must stay declared before version_: members are initialised in this order, and version_ is
  // read through tree_ once the constructor's parameter has been moved from.
  TreeRef tree_;
  pugi::xml_node parent_;
  unsigned version_;
  long length_ = -1;
  // The last item asked for: walking the list in order costs one step each.
  pugi::xml_node cursor_;
  long cursor_index_ = -1;
};

// One class wraps every kind of node except the document. It derives from the element interface,
// but QueryInterface admits to that interface only when the node is an element, so a text or
// comment node refuses it.
class DomNode : public NodeImpl<IXMLDOMElement> {
 public:
  DomNode(DomDocument* owner, TreeRef tree, pugi::xml_node node);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNode ||
        (riid == IID_IXMLDOMElement && node_.type() == pugi::node_element)) {
      *object = static_cast<IXMLDOMElement*>(this);
    } else if (riid == IID_NodeAccess) {
      *object = static_cast<NodeAccess*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE raw_getAttribute(BSTR name, VARIANT* value) override {
    if (!value) return E_POINTER;
    VariantInit(value);
    std::string key;
    if (node_.type() != pugi::node_element || !ToUtf8(name, &key)) return E_FAIL;
    pugi::xml_attribute attribute = node_.attribute(key.c_str());
    // A missing attribute gives VT_NULL and S_FALSE, which keeps it distinct from an attribute
    // whose value is empty.
    if (!attribute) {
      value->vt = VT_NULL;
      return S_FALSE;
    }
    value->vt = VT_BSTR;
    value->bstrVal = ToBstr(attribute.value());
    return value->bstrVal ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE raw_setAttribute(BSTR name, VARIANT given) override {
    std::string key;
    // The name is checked before anything is written, since it would go into the saved markup as
    // it stands.
    if (node_.type() != pugi::node_element || !ToUtf8(name, &key) || !IsXmlName(key)) return E_FAIL;
    VARIANT text;
    VariantInit(&text);
    // Values of other types are turned into text first, so a VT_I4 of 5 is stored as "5". What
    // cannot become a string is refused with the element unchanged.
    if (FAILED(VariantChangeType(&text, &given, 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
    std::string value;
    bool converted = ToUtf8(text.bstrVal, &value);
    VariantClear(&text);
    if (!converted) return E_INVALIDARG;
    pugi::xml_attribute attribute = node_.attribute(key.c_str());
    if (!attribute) attribute = node_.append_attribute(key.c_str());
    if (!attribute.set_value(value.c_str())) return E_OUTOFMEMORY;
    ++tree_->version;
    return S_OK;
  }

  DomDocument* Owner() override { return owner_; }
  Tree* TreeOf() override { return tree_.get(); }
  TreeRef TreeShare() override { return tree_; }
  pugi::xml_node Node() override { return node_; }

 private:
  ~DomNode() override;

  DomDocument* owner_;
  TreeRef tree_;
  pugi::xml_node node_;
};

class DomDocument : public NodeImpl<IXMLDOMDocument2> {
 public:
  // The document owns an empty tree from the start, and each load puts another in its place, so
  // tree_ is never null for the methods here. It is its own owner and takes no reference on
  // itself, which would keep its count from reaching zero.
  DomDocument() : tree_(std::make_shared<Tree>()) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IXMLDOMNode ||
        riid == IID_IXMLDOMDocument || riid == IID_IXMLDOMDocument2) {
      *object = static_cast<IXMLDOMDocument2*>(this);
    } else if (riid == IID_NodeAccess) {
      *object = static_cast<NodeAccess*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_documentElement(IXMLDOMElement** element) override {
    if (!element) return E_POINTER;
    *element = nullptr;
    // The element is searched for on each call and not remembered, as appendChild or a load can
    // change it. With none found the result is null and S_FALSE.
    for (pugi::xml_node c = tree_->root().first_child(); c; c = c.next_sibling()) {
      if (tree_->Shown(c) && c.type() == pugi::node_element)
        return MakeNode(this, tree_, c, IID_IXMLDOMElement, reinterpret_cast<void**>(element));
    }
    return S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE raw_createElement(BSTR name, IXMLDOMElement** element) override {
    if (!element) return E_POINTER;
    *element = nullptr;
    std::string key;
    if (!ToUtf8(name, &key) || !IsXmlName(key)) return E_FAIL;
    // The new element waits under the holder until raw_appendChild moves it to its place; until
    // then it belongs to the tree but is no part of the document's content.
    pugi::xml_node node = tree_->holder.append_child(pugi::node_element);
    if (!node || !node.set_name(key.c_str())) return E_OUTOFMEMORY;
    ++tree_->version;
    return MakeNode(this, tree_, node, IID_IXMLDOMElement, reinterpret_cast<void**>(element));
  }

  HRESULT STDMETHODCALLTYPE raw_createNode(VARIANT given_type, BSTR name, BSTR namespace_uri,
                                           IXMLDOMNode** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    VARIANT type;
    VariantInit(&type);
    if (FAILED(VariantCopyInd(&type, &given_type))) return E_INVALIDARG;
    long kind = NODE_INVALID;
    // A string must match one of these names exactly, in lower case; a numeral in a string is not
    // taken as a number. Any other variant is converted to a long, and if that fails kind stays
    // NODE_INVALID and the switch refuses it.
    if (type.vt == VT_BSTR) {
      std::string text;
      ToUtf8(type.bstrVal, &text);
      kind = text == "element"        ? NODE_ELEMENT
             : text == "text"         ? NODE_TEXT
             : text == "comment"      ? NODE_COMMENT
             : text == "cdatasection" ? NODE_CDATA_SECTION
                                      : NODE_INVALID;
    } else {
      VARIANT number;
      VariantInit(&number);
      if (SUCCEEDED(VariantChangeType(&number, &type, 0, VT_I4))) kind = number.lVal;
    }
    VariantClear(&type);
    pugi::xml_node node;
    switch (kind) {
      case NODE_ELEMENT: {
        std::string key, uri;
        // Name and namespace are both converted before the node is appended, so bad input leaves
        // nothing behind under the holder.
        if (!ToUtf8(name, &key) || !IsXmlName(key) || !ToUtf8(namespace_uri, &uri)) return E_FAIL;
        node = tree_->holder.append_child(pugi::node_element);
        if (!node || !node.set_name(key.c_str())) return E_OUTOFMEMORY;
        if (!uri.empty()) {
          // The namespace is recorded as a declaration on the element itself. The name "a:b" with
          // the URI u gives xmlns:a="u", while plain "b" gives xmlns="u".
          size_t colon = key.find(':');
          std::string declaration = colon == std::string::npos ? "xmlns" : "xmlns:" + key.substr(0, colon);
          node.append_attribute(declaration.c_str()).set_value(uri.c_str());
        }
        break;
      }
      // Text, CDATA and comment nodes ignore the name and namespace arguments and start out empty.
      case NODE_TEXT:
        node = tree_->holder.append_child(pugi::node_pcdata);
        break;
      case NODE_CDATA_SECTION:
        node = tree_->holder.append_child(pugi::node_cdata);
        break;
      case NODE_COMMENT:
        node = tree_->holder.append_child(pugi::node_comment);
        break;
      default:
        return E_INVALIDARG;
    }
    if (!node) return E_OUTOFMEMORY;
    ++tree_->version;
    return MakeNode(this, tree_, node, IID_IXMLDOMNode, reinterpret_cast<void**>(out));
  }

  // Accepts only a string, taken as a file path. Arguments of other types leave the present tree
  // alone, whereas a file that cannot be read or parsed empties the document.
  HRESULT STDMETHODCALLTYPE raw_load(VARIANT given, VARIANT_BOOL* loaded) override {
    if (!loaded) return E_POINTER;
    *loaded = VARIANT_FALSE;
    VARIANT source;
    VariantInit(&source);
    if (FAILED(VariantCopyInd(&source, &given))) return E_INVALIDARG;
    if (source.vt != VT_BSTR) {
      VariantClear(&source);
      return E_INVALIDARG;
    }
    std::string bytes;
    // The path belongs to source, so the file is read before the variant is cleared.
    bool read = ReadWholeFile(source.bstrVal, &bytes);
    VariantClear(&source);
    if (!read || !Parse(std::move(bytes), false)) {
      // A failed load leaves an empty document rather than the earlier content. Node objects from
      // before hold their own share of the old tree and keep working on it.
      tree_ = std::make_shared<Tree>();
      return S_FALSE;
    }
    *loaded = VARIANT_TRUE;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE raw_loadXML(BSTR xml, VARIANT_BOOL* loaded) override {
    if (!loaded) return E_POINTER;
    *loaded = VARIANT_FALSE;
    std::string text;
    if (!ToUtf8(xml, &text)) return E_INVALIDARG;
    // The text came from a wide string and is already UTF-8 here, which the true flag tells
    // PrepareDocumentText; raw_load passes false for bytes as they lie in the file.
    if (!Parse(std::move(text), true)) {
      tree_ = std::make_shared<Tree>();
      return S_FALSE;
    }
    *loaded = VARIANT_TRUE;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE raw_save(VARIANT given) override {
    VARIANT destination;
    VariantInit(&destination);
    if (FAILED(VariantCopyInd(&destination, &given))) return E_INVALIDARG;
    // The destination must be a non-empty path; this is settled before WriteToFile, whose
    // CREATE_ALWAYS would truncate an existing file.
    if (destination.vt != VT_BSTR || SysStringLen(destination.bstrVal) == 0) {
      VariantClear(&destination);
      return E_INVALIDARG;
    }
    HRESULT hr = WriteToFile(destination.bstrVal, *tree_);
    VariantClear(&destination);
    return hr;
  }

  HRESULT STDMETHODCALLTYPE get_async(VARIANT_BOOL* async) override {
    if (!async) return E_POINTER;
    *async = async_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_async(VARIANT_BOOL async) override {
    // Any non-zero value becomes VARIANT_TRUE, so setting 1 reads back as -1.
    async_ = async ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

  DomDocument* Owner() override { return this; }
  Tree* TreeOf() override { return tree_.get(); }
  TreeRef TreeShare() override { return tree_; }
  pugi::xml_node Node() override { return tree_->root(); }

 private:
  static bool ReadWholeFile(BSTR path, std::string* bytes) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    // The limit is inclusive: 536,870,912 bytes are accepted and one more is refused, before any
    // memory is set aside for them.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart <= kMaxDocumentBytes;
    if (ok) {
      bytes->resize(size_t(size.QuadPart));
      size_t done = 0;
      while (ok && done < bytes->size()) {
        DWORD got = 0;
        DWORD want = DWORD(std::min<size_t>(bytes->size() - done, 1u << 30));
        // ReadFile may deliver less than asked, hence the loop. Success with zero bytes means the
        // file ended before its stated size, and counts as failure because the loop would
        // otherwise never finish. An empty file skips the loop and is left for Parse to judge.
        ok = ReadFile(file, bytes->data() + done, want, &got, nullptr) && got > 0;
        done += got;
      }
    }
    CloseHandle(file);
    return ok;
  }

  static HRESULT WriteToFile(BSTR path, const Tree& tree) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    DWORD error = ERROR_SUCCESS;
    // The callback writes each chunk in full, advancing past partial writes, and returns false
    // once a write fails. The error code is kept outside it, since WriteDocument's own result is
    // not used.
    WriteDocument(tree, [&](std::string_view chunk) {
      while (!chunk.empty()) {
        DWORD wrote = 0;
        DWORD want = DWORD(std::min<size_t>(chunk.size(), 1u << 30));
        if (!WriteFile(file, chunk.data(), want, &wrote, nullptr) || wrote == 0) {
          error = GetLastError();
          // A write of zero bytes may leave no error code behind; without this substitute the save
          // would be reported as successful.
          if (error == ERROR_SUCCESS) error = ERROR_WRITE_FAULT;
          return false;
        }
        chunk.remove_prefix(wrote);
      }
      return true;
    });
    // Closing can fail as well, and counts as a failed save, but an earlier write error is the one
    // reported.
    if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
  }

  // Replaces the tree when the text is a well-formed document.
  bool Parse(std::string text, bool unicode_text) {
    // Everything is built in a separate tree that becomes the document's only at the end. On
    // failure this method leaves tree_ alone; it is the callers that then put an empty tree there.
    auto tree = std::make_shared<Tree>();
    // The text is stored in the tree because in-place parsing leaves names and values pointing
    // into this buffer. It must live as long as the nodes and must not be resized after loading,
    // so PrepareDocumentText does its edits first.
    tree->buffer = std::move(text);
    if (!PrepareDocumentText(&tree->buffer, unicode_text)) return false;
    // pugixml's defaults drop comments and processing instructions, so both are asked for. Text
    // made up only of white space is still dropped.
    const unsigned options = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;
    pugi::xml_parse_result result =
        tree->doc.load_buffer_inplace(tree->buffer.data(), tree->buffer.size(), options, pugi::encoding_utf8);
    if (!result) return false;
    // Loading has reset the document and removed the holder the constructor made, so it is put
    // back before the tree is used.
    tree->PlaceHolder();
    if (!CheckParsedTree(*tree)) return false;
    tree_ = std::move(tree);
    return true;
  }

  ~DomDocument() override = default;

  TreeRef tree_;
  // Only stored and read back: raw_load finishes reading and parsing before it returns, whatever
  // this says.
  VARIANT_BOOL async_ = VARIANT_TRUE;
};

// The reference on the owner keeps the document object alive for as long as any node object
// exists, so owner_ can be a plain pointer.
DomNode::DomNode(DomDocument* owner, TreeRef tree, pugi::xml_node node)
    : owner_(owner), tree_(std::move(tree)), node_(node) {
  owner_->AddRef();
}

// The release may be the last one and delete the document, so it comes last and owner_ is not used
// after it.
DomNode::~DomNode() {
  tree_.reset();
  owner_->Release();
}

DomNodeList::DomNodeList(DomDocument* owner, TreeRef tree, pugi::xml_node parent)
    : owner_(owner), tree_(std::move(tree)), parent_(parent), version_(tree_->version) {
  owner_->AddRef();
}

DomNodeList::~DomNodeList() {
  tree_.reset();
  owner_->Release();
}

HRESULT STDMETHODCALLTYPE DomNodeList::get_item(long index, IXMLDOMNode** node) {
  if (!node) return E_POINTER;
  *node = nullptr;
  Refresh();
  if (index < 0) return S_FALSE;
  pugi::xml_node at = cursor_;
  long at_index = cursor_index_;
  // The cursor helps only when the wanted index is at or past it; siblings are walked forward.
  // After item 4, item 5 costs one step, while item 3 starts again from the first child.
  if (!at || at_index > index) {
    at = parent_.first_child();
    while (at && !tree_->Shown(at)) at = at.next_sibling();
    at_index = 0;
  }
  // Indexes count shown children only. With children h, a and b where h is not shown, the start is
  // a as 0, and index 1 steps once to b.
  while (at && at_index < index) {
    do {
      at = at.next_sibling();
    } while (at && !tree_->Shown(at));
    ++at_index;
  }
  // Running off the end gives null and S_FALSE and keeps the old cursor, so a loop that stops at
  // the first null does not spoil it.
  if (!at) return S_FALSE;
  cursor_ = at;
  cursor_index_ = at_index;
  return MakeNode(owner_, tree_, at, IID_IXMLDOMNode, reinterpret_cast<void**>(node));
}

HRESULT MakeNode(DomDocument* owner, const TreeRef& tree, pugi::xml_node node, REFIID riid, void** out) {
  // The document node has no DomNode of its own; the caller gets the document object itself.
  if (node.type() == pugi::node_document) return owner->QueryInterface(riid, out);
  auto* object = new DomNode(owner, tree, node);
  HRESULT hr = object->QueryInterface(riid, out);
  // Drops the reference from new. After a successful query the count goes from 2 to 1 and the
  // caller holds the object; after a failed one it goes from 1 to 0 and the object is deleted.
  object->Release();
  return hr;
}

// The list's initial reference passes to the caller, so no AddRef is needed here.
IXMLDOMNodeList* MakeList(DomDocument* owner, TreeRef tree, pugi::xml_node parent) {
  return new DomNodeList(owner, std::move(tree), parent);
}

// The class object: one per process, registered with the COM layer while
// the module is loaded.
class DocumentFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is a member of a static object and is never deleted through its count, so fixed
  // values are returned. For the same reason QueryInterface hands out the pointer without calling
  // AddRef.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* document = new DomDocument();
    // An interface the document does not support leaves the new object with just its first
    // reference, and the release below then destroys it.
    HRESULT hr = document->QueryInterface(riid, object);
    document->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// Ties the registration to the life of a static object: made when the module's statics are
// constructed, withdrawn when they are destroyed. The destructor body runs before factory goes, so
// COM lets go of the pointer while it is still valid.
struct ClassRegistration {
  ClassRegistration() {
    CoRegisterClassObject(CLSID_DOMDocument, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
  ~ClassRegistration() {
    // The cookie stays zero if registration failed, and then there is nothing to revoke.
    if (cookie) CoRevokeClassObject(cookie);
  }
  DocumentFactory factory;
  DWORD cookie = 0;
};
ClassRegistration registration;

}  // namespace

// The data-type attribute: a "prefix:dt" attribute whose prefix is bound to
// the data-types namespace on the element or an ancestor. A "dt:dt" whose
// prefix nothing binds is one too: it is what put_dataType writes on an
// element that is not (yet) below the declaration.
pugi::xml_attribute DataTypeAttribute(pugi::xml_node element) {
  if (element.type() != pugi::node_element) return {};
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    const char* name = a.name();
    const char* colon = std::strchr(name, ':');
    // The part from the first colon on must be exactly ":dt" and the prefix must not be empty. So
    // "x:dt" passes, while "dt", ":dt" and "a:b:dt" do not.
    if (!colon || colon == name || std::strcmp(colon, ":dt") != 0) continue;
    std::string declaration = "xmlns:" + std::string(name, size_t(colon - name));
    pugi::xml_attribute bound;
    // The nearest declaration wins, as XML namespaces require: the walk stops at the first element
    // that binds the prefix, even to another namespace. An element still under the holder finds
    // only declarations within its own detached branch.
    for (pugi::xml_node up = element; up && up.type() == pugi::node_element && !bound; up = up.parent())
      bound = up.attribute(declaration.c_str());
    // With no binding, "dt:dt" counts and "x:dt" does not. With one, the bound namespace alone
    // decides, so "dt:dt" below a dt bound elsewhere is passed over and the search goes on to the
    // next attribute.
    if (bound ? std::strcmp(bound.value(), kDataTypesNamespace) == 0 : declaration == "xmlns:dt") return a;
  }
  return {};
}

}  // namespace tarn::msxml
