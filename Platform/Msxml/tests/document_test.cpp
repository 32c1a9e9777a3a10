// Documents as the application uses them: a project tree built, saved, read
// by outside tools and loaded back; a command script walked node by node;
// Windows paths; the class object and reference counts of an apartment.
#include <tarn/paths.h>
#include <windows.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dom_fixture.h"

namespace msxml_test {
namespace {

const std::string kOracle = std::string(MSXML_TEST_DIR) + "/dom_oracle.py";

IXMLDOMNodePtr Typed(IXMLDOMDocument2Ptr& doc, const char* name, const char* type, const _variant_t& value) {
  IXMLDOMNodePtr node = doc->createNode(_variant_t(LONG(NODE_ELEMENT)), name, "");
  node->PutdataType(type);
  node->PutnodeTypedValue(value);
  return node;
}

// A project as the writer builds it: root declaring dt, typed Version and
// Path, Settings, PLInPoint, a BinList of clips with their clip records and a
// PlayList.
void BuildProject(IXMLDOMDocument2Ptr& doc, int clips) {
  IXMLDOMElementPtr root = doc->createElement("ArvennaProject");
  root->setAttribute("xmlns:dt", _variant_t(_bstr_t(kDataTypes)));
  doc->appendChild(root);
  root->appendChild(Typed(doc, "Version", "int", _variant_t(LONG(14393))));
  root->appendChild(Typed(doc, "Path", "string", _variant_t(_bstr_t("D:\\Projects\\Caf\xC3\xA9 & <Co>\\"))));
  root->appendChild(doc->createElement("Settings"));
  root->appendChild(Typed(doc, "PLInPoint", "int", _variant_t(LONG(108000))));
  IXMLDOMNodePtr bin = root->appendChild(doc->createElement("BinList"));
  for (int i = 0; i < clips; ++i) {
    IXMLDOMNodePtr clip = bin->appendChild(doc->createElement("Clip"));
    clip->appendChild(Typed(doc, "Id", "int", _variant_t(LONG(i + 1))));
    std::string name = "D:\\Media\\clip" + std::to_string(i) + ".arv";
    clip->appendChild(Typed(doc, "Name", "string", _variant_t(Wide(name))));
    IXMLDOMNodePtr info = clip->appendChild(doc->createElement("clipinfo"));
    info->appendChild(Typed(doc, "Reel", "string", _variant_t(_bstr_t("TAPE 01"))));
    info->appendChild(Typed(doc, "FrameRate", "float", _variant_t(29.97)));
    info->appendChild(Typed(doc, "Frames", "int", _variant_t(LONG(300 + i))));
    clip->appendChild(Typed(doc, "export_in", "int", _variant_t(LONG(10))));
    clip->appendChild(Typed(doc, "export_out", "int", _variant_t(LONG(290))));
  }
  IXMLDOMNodePtr play = root->appendChild(doc->createElement("PlayList"));
  for (int id : {1, clips, 1}) {
    IXMLDOMNodePtr entry = play->appendChild(doc->createElement("ClipEntry"));
    entry->appendChild(Typed(doc, "Id", "int", _variant_t(LONG(id))));
    entry->appendChild(Typed(doc, "trim_in", "int", _variant_t(LONG(0))));
    entry->appendChild(Typed(doc, "trim_out", "int", _variant_t(LONG(99))));
  }
}

// The listing the oracle makes, from the DOM: elements in document order with
// depth, name, data type and the text of elements that hold only text.
void ListElements(IXMLDOMNode* node, int depth, std::string* out) {
  IXMLDOMNodeListPtr children = node->GetchildNodes();
  for (long i = 0; i < children->Getlength(); ++i) {
    IXMLDOMNodePtr child = children->Getitem(i);
    if (child->GetnodeType() != NODE_ELEMENT) continue;
    _variant_t type = child->GetdataType();
    *out += std::to_string(depth) + " " + Narrow(child->GetnodeName()) + " " +
            (type.vt == VT_BSTR ? Narrow(_bstr_t(type.bstrVal, true)) : "-");
    IXMLDOMNodeListPtr inner = child->GetchildNodes();
    bool only_text = inner->Getlength() > 0;
    for (long k = 0; k < inner->Getlength(); ++k)
      only_text &= inner->Getitem(k)->GetnodeType() != NODE_ELEMENT;
    std::string text = only_text ? Narrow(child->Gettext()) : "";
    *out += text.empty() ? "\n" : " " + text + "\n";
    ListElements(child, depth + 1, out);
  }
}

std::string Listing(IXMLDOMDocument2Ptr& doc) {
  std::string out;
  ListElements(doc, 0, &out);
  return out;
}

using Project = Dom;

TEST_F(Project, SavedTreeIsReadAlikeByOutsideToolsAndLoadsBackEqual) {
  BuildProject(doc_, 3);
  const std::string path = ScratchFile("project.xml");
  doc_->save(_variant_t(Wide(path)));
  const std::string saved = ReadBytes(path);
  const std::string listing = Listing(doc_);

  // One declaration, UTF-8, no white space added between elements.
  EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ArvennaProject xmlns:dt=", 0), 0u)
      << saved;
  const std::string tree = saved.substr(saved.find('\n') + 1);
  EXPECT_EQ(tree.find(">\n<"), std::string::npos);
  EXPECT_EQ(tree.find("> <"), std::string::npos);
  EXPECT_NE(saved.find("<Path dt:dt=\"string\">D:\\Projects\\Caf\xC3\xA9 &amp; &lt;Co&gt;\\</Path>"),
            std::string::npos);

  // Loaded back: the same tree, saved to the same bytes.
  ASSERT_TRUE(LoadFile(path));
  EXPECT_EQ(Listing(doc_), listing);
  EXPECT_EQ(SaveText("again.xml"), saved);

  // Outside readers: xmllint finds it well-formed, minidom finds the same
  // names, data types and values.
  if (!RunCommand("xmllint --version >/dev/null 2>&1")) GTEST_SKIP() << "xmllint missing (libxml2-utils)";
  std::string complaints;
  EXPECT_TRUE(RunCommand("xmllint --noout '" + path + "' 2>&1", &complaints)) << complaints;
  EXPECT_EQ(complaints, "");
  if (!RunCommand("python3 -c pass")) GTEST_SKIP() << "python3 missing";
  std::string oracle;
  ASSERT_TRUE(RunCommand("python3 '" + kOracle + "' list '" + path + "'", &oracle));
  EXPECT_EQ(oracle, listing);

  // An indented copy: the white space between elements is dropped on load,
  // so each child sits at the index the loader walks by.
  const std::string indented = ScratchFile("indented.xml");
  ASSERT_TRUE(RunCommand("python3 '" + kOracle + "' indent '" + path + "' '" + indented + "'"));
  ASSERT_NE(ReadBytes(indented).find("\n  <Version"), std::string::npos);
  ASSERT_TRUE(LoadFile(indented));
  EXPECT_EQ(Listing(doc_), listing);
  IXMLDOMNodeListPtr top = doc_->GetdocumentElement()->GetchildNodes();
  const char* order[] = {"Version", "Path", "Settings", "PLInPoint", "BinList", "PlayList"};
  ASSERT_EQ(top->Getlength(), long(std::size(order)));
  for (long i = 0; i < top->Getlength(); ++i) EXPECT_EQ(Narrow(top->Getitem(i)->GetnodeName()), order[i]);
  EXPECT_EQ(top->Getitem(0)->GetnodeTypedValue().lVal, 14393);
  EXPECT_EQ(top->Getitem(4)->GetchildNodes()->Getlength(), 3);
  EXPECT_EQ(SaveText("deindented.xml"), saved);
}

// Paths are Windows paths: a drive letter and backslashes reach the file the
// Win32 layer maps them to.
TEST_F(Project, WindowsPathsGoThroughTheDriveTable) {
  BuildProject(doc_, 1);
  const std::string posix = ScratchFile("windows path.xml");
  const std::string windows = tarn::paths::ToWindows(posix);
  ASSERT_EQ(windows.substr(0, 3), "C:\\");
  doc_->save(_variant_t(Wide(windows)));
  EXPECT_EQ(ReadBytes(posix).rfind("<?xml", 0), 0u);
  ASSERT_TRUE(LoadFile(windows));
  EXPECT_EQ(Narrow(doc_->GetdocumentElement()->GetnodeName()), "ArvennaProject");
}

using CommandScript = Dom;

// Every child node of the script's element is listed, named as the walk
// sees it: comments, text between elements, CDATA and instructions included.
TEST_F(CommandScript, ChildNodesAreNamedAsTheWalkSeesThem) {
  const std::string path = ScratchFile("script.ssc");
  WriteBytes(path, std::string("<?xml version=\"1.0\"?>\r\n<!-- before -->\r\n<Script xmlns:dt=\"") +
                       kDataTypes +
                       "\">\r\n"
                       "  <!-- capture the reel -->\r\n"
                       "  stray words\r\n"
                       "  <SetPlayFrame><Frame dt:dt=\"int\">10</Frame></SetPlayFrame>\r\n"
                       "  <NoSuchCommand><x/></NoSuchCommand>\r\n"
                       "  <![CDATA[raw <text>]]>\r\n"
                       "  <?note keep?>\r\n"
                       "  <Play/>\r\n"
                       "</Script>\r\n");
  ASSERT_TRUE(LoadFile(path));
  IXMLDOMNodeListPtr children = doc_->GetdocumentElement()->GetchildNodes();
  struct Expected {
    const char* name;
    DOMNodeType type;
    const char* text;
  };
  const Expected expected[] = {
      {"#comment", NODE_COMMENT, " capture the reel "},
      {"#text", NODE_TEXT, "stray words"},
      {"SetPlayFrame", NODE_ELEMENT, "10"},
      {"NoSuchCommand", NODE_ELEMENT, ""},
      {"#cdata-section", NODE_CDATA_SECTION, "raw <text>"},
      {"note", NODE_PROCESSING_INSTRUCTION, "keep"},
      {"Play", NODE_ELEMENT, ""},
  };
  ASSERT_EQ(children->Getlength(), long(std::size(expected)));
  for (long i = 0; i < children->Getlength(); ++i) {
    SCOPED_TRACE(i);
    IXMLDOMNodePtr node = children->Getitem(i);
    EXPECT_EQ(Narrow(node->GetnodeName()), expected[i].name);
    EXPECT_EQ(node->GetnodeType(), expected[i].type);
    std::string text = Narrow(node->Gettext());
    if (expected[i].type == NODE_TEXT) text = text.substr(text.find_first_not_of(" \r\n"));
    if (expected[i].type == NODE_TEXT) text = text.substr(0, text.find_last_not_of(" \r\n") + 1);
    EXPECT_EQ(text, expected[i].text);
    IXMLDOMElementPtr element(node);
    EXPECT_EQ(bool(element), expected[i].type == NODE_ELEMENT);
  }
  // Only elements carry attributes and data types.
  EXPECT_EQ(children->Getitem(0)->GetdataType().vt, VT_NULL);
  _variant_t words = children->Getitem(1)->GetnodeTypedValue();
  ASSERT_EQ(words.vt, VT_BSTR);
  EXPECT_NE(Narrow(_bstr_t(words.bstrVal, true)).find("stray words"), std::string::npos);
  // The list is live: past its end it answers null, not an error.
  EXPECT_FALSE(children->Getitem(7));
  EXPECT_FALSE(children->Getitem(-1));
  doc_->GetdocumentElement()->appendChild(doc_->createElement("Stop"));
  EXPECT_EQ(children->Getlength(), 8);
  EXPECT_EQ(Narrow(children->Getitem(7)->GetnodeName()), "Stop");
  EXPECT_EQ(Narrow(children->Getitem(2)->GetnodeName()), "SetPlayFrame");
}

TEST_F(CommandScript, EmptyScriptElementHasNoChildren) {
  ASSERT_TRUE(LoadText("<Script>\n\t \n</Script>"));
  EXPECT_EQ(doc_->GetdocumentElement()->GetchildNodes()->Getlength(), 0);
}

// Attributes read as text; a missing one is null, not an error.
TEST_F(CommandScript, AttributesReadAsTextOrNull) {
  ASSERT_TRUE(LoadText("<Script version=\"2\" name=\"a &amp; b\"/>"));
  IXMLDOMElementPtr root = doc_->GetdocumentElement();
  _variant_t name = root->getAttribute("name");
  ASSERT_EQ(name.vt, VT_BSTR);
  EXPECT_EQ(Narrow(_bstr_t(name.bstrVal, true)), "a & b");
  VARIANT missing;
  EXPECT_EQ(root->raw_getAttribute(_bstr_t("absent").GetBSTR(), &missing), S_FALSE);
  EXPECT_EQ(missing.vt, VT_NULL);
  root->setAttribute("version", _variant_t(LONG(3)));
  _variant_t version = root->getAttribute("version");
  EXPECT_EQ(Narrow(_bstr_t(version.bstrVal, true)), "3");
  try {
    root->setAttribute("bad name", _variant_t(LONG(1)));
    ADD_FAILURE() << "no _com_error";
  } catch (const _com_error& error) {
    EXPECT_EQ(error.Error(), E_FAIL);
  }
}

using Com = Dom;

// Each node holds its document: releasing the document leaves the element
// usable, and the last release frees both (the leak check sees to that).
TEST_F(Com, ReferenceCountsBalanceAndAnElementKeepsItsDocument) {
  ASSERT_TRUE(LoadText("<r><a>1</a><b>2</b></r>"));
  IXMLDOMDocument2* doc = doc_.Detach();
  EXPECT_EQ(doc->AddRef(), 2u);
  EXPECT_EQ(doc->Release(), 1u);
  IXMLDOMElement* root = nullptr;
  ASSERT_EQ(doc->get_documentElement(&root), S_OK);
  EXPECT_EQ(doc->AddRef(), 3u);  // the element's reference and ours
  EXPECT_EQ(doc->Release(), 2u);
  IXMLDOMNodeList* list = nullptr;
  ASSERT_EQ(root->get_childNodes(&list), S_OK);
  IXMLDOMNode* first = nullptr;
  ASSERT_EQ(list->get_item(0, &first), S_OK);
  EXPECT_EQ(doc->AddRef(), 5u);
  EXPECT_EQ(doc->Release(), 4u);
  // The interfaces of one node share one count.
  IXMLDOMElement* as_element = nullptr;
  ASSERT_EQ(first->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&as_element)), S_OK);
  EXPECT_EQ(first->Release(), 1u);
  EXPECT_EQ(doc->Release(), 3u);  // ours is gone; element, list and node remain
  BSTR text = nullptr;
  ASSERT_EQ(as_element->get_text(&text), S_OK);
  EXPECT_EQ(Narrow(_bstr_t(text, false)), "1");
  EXPECT_EQ(as_element->Release(), 0u);
  EXPECT_EQ(list->Release(), 0u);
  IXMLDOMDocument2* owner = nullptr;
  ASSERT_EQ(root->QueryInterface(IID_IXMLDOMDocument2, reinterpret_cast<void**>(&owner)), E_NOINTERFACE);
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(root->Release(), 0u);  // the document goes with it
}

// The class needs an apartment, is found with every server context, and
// refuses aggregation.
TEST_F(Com, ClassObjectIsServedToApartmentsOnly) {
  HRESULT outside = S_OK;
  std::thread([&] {
    IUnknown* object = nullptr;
    outside = CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object));
  }).join();
  EXPECT_EQ(outside, CO_E_NOTINITIALIZED);

  IXMLDOMDocument2Ptr second;
  EXPECT_EQ(second.CreateInstance(__uuidof(DOMDocument)), S_OK);
  IXMLDOMDocumentPtr first(second);
  EXPECT_TRUE(first);
  IUnknown* inner = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, second, CLSCTX_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&inner)),
            CLASS_E_NOAGGREGATION);
  IXMLDOMNodeList* wrong = nullptr;
  EXPECT_EQ(second->QueryInterface(IID_IXMLDOMNodeList, reinterpret_cast<void**>(&wrong)), E_NOINTERFACE);
}

// A failed call through a wrapper raises _com_error with the call's HRESULT;
// answers that are not failures (no document element, past the end) do not.
TEST_F(Com, FailedWrapperCallsRaiseTheirHresult) {
  struct Case {
    const char* what;
    HRESULT expected;
    std::function<void(IXMLDOMDocument2Ptr&)> call;
  };
  const Case cases[] = {
      {"element name with a blank", E_FAIL, [](IXMLDOMDocument2Ptr& d) { d->createElement("two words"); }},
      {"empty element name", E_FAIL, [](IXMLDOMDocument2Ptr& d) { d->createElement(""); }},
      {"unknown node type", E_INVALIDARG,
       [](IXMLDOMDocument2Ptr& d) { d->createNode(_variant_t(LONG(NODE_ENTITY)), "e", ""); }},
      {"save into a missing folder", HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
       [](IXMLDOMDocument2Ptr& d) { d->save(_variant_t(Wide(ScratchFile("no/such/folder/p.xml")))); }},
      {"load from a number", E_INVALIDARG, [](IXMLDOMDocument2Ptr& d) { d->load(_variant_t(LONG(3))); }},
      {"a parent below its child", E_INVALIDARG,
       [](IXMLDOMDocument2Ptr& d) {
         IXMLDOMElementPtr root = d->GetdocumentElement();
         IXMLDOMNodePtr child = root->GetchildNodes()->Getitem(0);
         child->appendChild(root);
       }},
      {"a second document element", E_FAIL,
       [](IXMLDOMDocument2Ptr& d) { d->appendChild(d->createElement("second")); }},
      {"a node of another document", E_INVALIDARG,
       [](IXMLDOMDocument2Ptr& d) {
         IXMLDOMDocument2Ptr other(__uuidof(DOMDocument));
         d->GetdocumentElement()->appendChild(other->createElement("x"));
       }},
      {"a typed value that does not read", E_FAIL,
       [](IXMLDOMDocument2Ptr& d) {
         IXMLDOMNodePtr node = d->GetdocumentElement()->GetchildNodes()->Getitem(0);
         node->PutdataType("int");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(LoadText("<r><a>text</a></r>"));
    try {
      c.call(doc_);
      ADD_FAILURE() << "no _com_error";
    } catch (const _com_error& error) {
      EXPECT_EQ(error.Error(), c.expected);
    }
    // The document is unharmed.
    EXPECT_EQ(SaveText(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><a>text</a></r>\n");
  }
  // No document element is not an error until it is used.
  ASSERT_FALSE(LoadText("not xml"));
  IXMLDOMElementPtr none = doc_->GetdocumentElement();
  EXPECT_FALSE(none);
  try {
    none->GetchildNodes();
    ADD_FAILURE() << "no _com_error";
  } catch (const _com_error& error) {
    EXPECT_EQ(error.Error(), E_POINTER);
  }
}

// A node created, then the document loaded again: the node keeps its own
// tree, and cannot be placed into the new one.
TEST_F(Com, NodesOfAnEarlierLoadStayUsable) {
  ASSERT_TRUE(LoadText("<old><kept>yes</kept></old>"));
  IXMLDOMElementPtr old_root = doc_->GetdocumentElement();
  IXMLDOMElementPtr loose = doc_->createElement("loose");
  ASSERT_TRUE(LoadText("<new/>"));
  EXPECT_EQ(Narrow(old_root->Gettext()), "yes");
  EXPECT_EQ(Narrow(doc_->GetdocumentElement()->GetnodeName()), "new");
  EXPECT_EQ(doc_->GetdocumentElement()->raw_appendChild(loose, nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace msxml_test
