// Typed values: the data type attribute decides the variant type an element's
// text reads as, and writing a typed value writes the text back.
#include <cmath>
#include <string>
#include <vector>

#include "dom_fixture.h"

namespace msxml_test {
namespace {

using TypedValue = Dom;

// The container's reading of a parameter element: children in order, each
// with the variant its typed value gives.
TEST_F(TypedValue, ChildrenReadAsTheirDataTypesInDocumentOrder) {
  ASSERT_TRUE(LoadText(std::string("<Cmd xmlns:dt=\"") + kDataTypes +
                       "\">"
                       "<n dt:dt=\"int\">7</n><s>x</s><f dt:dt=\"float\">0.5</f>"
                       "<i dt:dt=\"i4\">-12</i><r dt:dt=\"r8\">2.25</r><b dt:dt=\"boolean\">1</b>"
                       "<n dt:dt=\"int\">8</n><t dt:dt=\"string\">  two words </t></Cmd>"));
  struct Expected {
    const char* name;
    VARTYPE vt;
    double number;     // VT_I4, VT_R8, VT_BOOL
    const char* text;  // VT_BSTR
  };
  const Expected expected[] = {
      {"n", VT_I4, 7, nullptr},   {"s", VT_BSTR, 0, "x"},         {"f", VT_R8, 0.5, nullptr},
      {"i", VT_I4, -12, nullptr}, {"r", VT_R8, 2.25, nullptr},    {"b", VT_BOOL, -1, nullptr},
      {"n", VT_I4, 8, nullptr},   {"t", VT_BSTR, 0, "two words"},
  };
  IXMLDOMNodeListPtr children = doc_->GetdocumentElement()->GetchildNodes();
  ASSERT_EQ(children->Getlength(), long(std::size(expected)));
  for (long i = 0; i < children->Getlength(); ++i) {
    SCOPED_TRACE(i);
    IXMLDOMNodePtr child = children->Getitem(i);
    EXPECT_EQ(Narrow(child->GetnodeName()), expected[i].name);
    _variant_t value = child->GetnodeTypedValue();
    ASSERT_EQ(value.vt, expected[i].vt);
    switch (value.vt) {
      case VT_I4:
        EXPECT_EQ(value.lVal, long(expected[i].number));
        break;
      case VT_R8:
        EXPECT_EQ(value.dblVal, expected[i].number);
        break;
      case VT_BOOL:
        EXPECT_EQ(value.boolVal, VARIANT_TRUE);
        break;
      default:
        EXPECT_EQ(Narrow(_bstr_t(value.bstrVal, true)), expected[i].text);
    }
  }
}

// Text that does not read as its type fails the call (the wrapper raises),
// and every type's range is its variant's.
TEST_F(TypedValue, EdgeCasesOfEachType) {
  struct Case {
    const char* type;
    const char* text;
    VARTYPE vt;  // VT_EMPTY: the read fails with E_FAIL
    double number;
  };
  const Case cases[] = {
      {"int", " 12 ", VT_I4, 12},
      {"int", "2147483647", VT_I4, 2147483647.0},
      {"int", "2147483648", VT_EMPTY, 0},
      {"int", "-2147483648", VT_I4, -2147483648.0},
      {"int", "12ab", VT_EMPTY, 0},
      {"int", "", VT_EMPTY, 0},
      {"int", "1.5", VT_EMPTY, 0},
      {"i1", "-128", VT_I1, -128},
      {"i1", "128", VT_EMPTY, 0},
      {"ui1", "255", VT_UI1, 255},
      {"ui1", "-1", VT_EMPTY, 0},
      {"i8", "-9000000000", VT_I8, -9e9},
      {"ui4", "4294967295", VT_UI4, 4294967295.0},
      {"float", "1e3", VT_R8, 1000},
      {"float", "-0.125", VT_R8, -0.125},
      {"float", "abc", VT_EMPTY, 0},
      {"float", "1e999", VT_EMPTY, 0},
      {"r4", "3.5", VT_R4, 3.5},
      {"r4", "1e39", VT_EMPTY, 0},
      {"boolean", "0", VT_BOOL, 0},
      {"boolean", "true", VT_BOOL, -1},
      {"boolean", "yes", VT_EMPTY, 0},
      {"char", "x", VT_UI2, 'x'},
      {"char", "xy", VT_EMPTY, 0},
      {"date", "2024-02-29", VT_DATE, 45351},
      {"dateTime", "1899-12-30T18:00:00", VT_DATE, 0.75},
      {"time", "06:00:00", VT_DATE, 0.25},
      {"date", "2024-13-01", VT_EMPTY, 0},
      {"no.such.type", "1", VT_EMPTY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " '" + c.text + "'");
    IXMLDOMNodePtr node = Child(std::string("<v dt:dt=\"") + c.type + "\">" + c.text + "</v>");
    ASSERT_TRUE(node);
    VARIANT value;
    HRESULT hr = node->get_nodeTypedValue(&value);
    if (c.vt == VT_EMPTY) {
      EXPECT_EQ(hr, E_FAIL);
      try {
        node->GetnodeTypedValue();
        ADD_FAILURE() << "no _com_error";
      } catch (const _com_error& error) {
        EXPECT_EQ(error.Error(), E_FAIL);
      }
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(value.vt, c.vt);
    double got = value.vt == VT_I4     ? value.lVal
                 : value.vt == VT_I1   ? value.cVal
                 : value.vt == VT_UI1  ? value.bVal
                 : value.vt == VT_I8   ? double(value.llVal)
                 : value.vt == VT_UI4  ? value.ulVal
                 : value.vt == VT_R4   ? value.fltVal
                 : value.vt == VT_BOOL ? value.boolVal
                 : value.vt == VT_UI2  ? value.uiVal
                                       : value.dblVal;
    EXPECT_EQ(got, c.number);
    VariantClear(&value);
  }
}

TEST_F(TypedValue, BinaryTypesReadAsByteArrays) {
  for (const char* fragment : {"<v dt:dt=\"bin.hex\">00ff10</v>", "<v dt:dt=\"bin.base64\">AP8Q</v>"}) {
    SCOPED_TRACE(fragment);
    _variant_t value = Child(fragment)->GetnodeTypedValue();
    ASSERT_EQ(value.vt, VT_ARRAY | VT_UI1);
    unsigned char* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(value.parray, reinterpret_cast<void**>(&data)), S_OK);
    LONG upper = -1;
    SafeArrayGetUBound(value.parray, 1, &upper);
    EXPECT_EQ(std::vector<unsigned char>(data, data + upper + 1),
              (std::vector<unsigned char>{0x00, 0xFF, 0x10}));
    SafeArrayUnaccessData(value.parray);
  }
}

// What the typed-element functions do: a new element, its data type, its
// typed value; read back the same, and written as the data type's text.
TEST_F(TypedValue, WrittenValuesReadBackAndSaveAsText) {
  ASSERT_TRUE(LoadText(std::string("<p xmlns:dt=\"") + kDataTypes + "\"/>"));
  IXMLDOMElementPtr root = doc_->GetdocumentElement();
  struct Case {
    const char* type;
    _variant_t value;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({"int", _variant_t(LONG(-7)), "-7"});
  cases.push_back({"float", _variant_t(0.1), "0.1"});
  cases.push_back({"float", _variant_t(1e300), "1e+300"});
  cases.push_back({"string", _variant_t(_bstr_t("a<b & \"c\"")), "a&lt;b &amp; \"c\""});
  cases.push_back({"int", _variant_t(_bstr_t("42")), "42"});
  _variant_t yes;
  yes.vt = VT_BOOL;
  yes.boolVal = VARIANT_TRUE;
  cases.push_back({"boolean", yes, "1"});
  _variant_t day;
  day.vt = VT_DATE;
  day.date = 45351.5;
  cases.push_back({"dateTime", day, "2024-02-29T12:00:00"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IXMLDOMNodePtr node = doc_->createNode(_variant_t(LONG(NODE_ELEMENT)), "v", "");
    node->PutdataType(c.type);
    node->PutnodeTypedValue(c.value);
    root->appendChild(node);
    _variant_t back = node->GetnodeTypedValue();
    VARIANT expected;
    VariantInit(&expected);
    ASSERT_EQ(VariantChangeType(&expected, &c.value, 0, back.vt), S_OK);
    if (back.vt == VT_BSTR) {
      EXPECT_EQ(Narrow(_bstr_t(back.bstrVal, true)), Narrow(_bstr_t(expected.bstrVal, true)));
    } else {
      EXPECT_EQ(back.llVal, expected.llVal);
    }
    VariantClear(&expected);
    EXPECT_NE(SaveText().find(std::string("<v dt:dt=\"") + c.type + "\">" + c.text + "</v>"),
              std::string::npos);
  }
  // A value that does not convert to the type is refused and the text stays.
  IXMLDOMNodePtr node = root->GetchildNodes()->Getitem(0);
  EXPECT_EQ(node->put_nodeTypedValue(_variant_t(_bstr_t("seven"))), E_FAIL);
  EXPECT_EQ(Narrow(node->Gettext()), "-7");
  EXPECT_EQ(node->put_dataType(_bstr_t("no.such.type").GetBSTR()), E_FAIL);
  // Text that would not read as the new type keeps the old one.
  IXMLDOMNodePtr text = Child("<v>abc</v>");
  EXPECT_EQ(text->put_dataType(_bstr_t("int").GetBSTR()), E_FAIL);
  EXPECT_EQ(text->GetdataType().vt, VT_NULL);
}

// Writing one name twice appends two elements; both are listed, in order.
TEST_F(TypedValue, OneNameWrittenTwiceAppendsTwoElements) {
  ASSERT_TRUE(LoadText(std::string("<p xmlns:dt=\"") + kDataTypes + "\"/>"));
  IXMLDOMElementPtr root = doc_->GetdocumentElement();
  for (LONG value : {1, 2}) {
    IXMLDOMNodePtr node = doc_->createNode(_variant_t(LONG(NODE_ELEMENT)), "Id", "");
    node->PutdataType("int");
    node->PutnodeTypedValue(_variant_t(value));
    root->appendChild(node);
  }
  IXMLDOMNodeListPtr children = root->GetchildNodes();
  ASSERT_EQ(children->Getlength(), 2);
  EXPECT_EQ(children->Getitem(0)->GetnodeTypedValue().lVal, 1);
  EXPECT_EQ(children->Getitem(1)->GetnodeTypedValue().lVal, 2);
  EXPECT_NE(SaveText().find("<Id dt:dt=\"int\">1</Id><Id dt:dt=\"int\">2</Id>"), std::string::npos);
}

// A data type given where nothing declares the prefix: the saved file
// declares it on the element, so other readers find the type.
TEST_F(TypedValue, UndeclaredPrefixIsDeclaredWhenSaved) {
  IXMLDOMElementPtr root = doc_->createElement("Script");
  doc_->appendChild(root);
  IXMLDOMNodePtr node = doc_->createNode(_variant_t(LONG(NODE_ELEMENT)), "Frame", "");
  node->PutdataType("int");
  node->PutnodeTypedValue(_variant_t(LONG(10)));
  root->appendChild(node);
  EXPECT_EQ(Narrow(_bstr_t(node->GetdataType().bstrVal, true)), "int");
  std::string text = SaveText("undeclared.xml");
  EXPECT_NE(text.find("<Frame dt:dt=\"int\" xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">10</Frame>"),
            std::string::npos)
      << text;
  ASSERT_TRUE(LoadFile(ScratchFile("undeclared.xml")));
  EXPECT_EQ(doc_->GetdocumentElement()->GetchildNodes()->Getitem(0)->GetnodeTypedValue().lVal, 10);
  // A prefix bound to another namespace is not the data type.
  IXMLDOMNodePtr other = Child("<v xmlns:dt=\"urn:other\" dt:dt=\"int\">1</v>");
  EXPECT_EQ(other->GetdataType().vt, VT_NULL);
  EXPECT_EQ(other->GetnodeTypedValue().vt, VT_BSTR);
  // Any prefix bound to the data-types namespace is.
  IXMLDOMNodePtr renamed = Child("<v xmlns:t=\"urn:schemas-microsoft-com:datatypes\" t:dt=\"i4\">5</v>");
  EXPECT_EQ(renamed->GetnodeTypedValue().vt, VT_I4);
}

}  // namespace
}  // namespace msxml_test
