// The registry key wrapper and the two containers the application keeps its
// settings, projects and script parameters in: the registry store is private
// to each test process; the XML documents are made in a COM apartment.
#include <gtest/gtest.h>
#include <msxml2.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "RegestryContainer.h"
#include "RegistryRoot.h"
#include "XMLContainer.h"
#include "testing/scratch.h"

namespace {

// The raw default value of HKCU\path, its type and bytes.
struct RawValue {
  // Stays false when the key is missing or has no default value, which sets both apart from an
  // empty value that is stored.
  bool found = false;
  DWORD type = 0;
  std::string bytes;
};

// Reads through the registry API itself rather than through RegistryRoot, so the tests see the
// stored form and not what the wrapper makes of it.
RawValue rawDefault(const std::string& path) {
  RawValue raw;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return raw;
  DWORD size = 0;
  // The first query passes no buffer and only learns the size; the second fetches the bytes into a
  // string of that length.
  if (RegQueryValueExA(key, nullptr, nullptr, &raw.type, nullptr, &size) == ERROR_SUCCESS) {
    raw.bytes.resize(size);
    raw.found = RegQueryValueExA(key, nullptr, nullptr, &raw.type, reinterpret_cast<BYTE*>(raw.bytes.data()),
                                 &size) == ERROR_SUCCESS;
    // The second query reports how many bytes it really wrote, so the string is cut to that.
    raw.bytes.resize(size);
  }
  RegCloseKey(key);
  return raw;
}

// A key counts as existing even without a default value, which rawDefault would report as not
// found.
bool keyExists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Opens a test key in a registry store below the scratch directory. Nothing here deletes keys
// between tests, so a name that one test expects to be missing must not be written by another that
// shares the store.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to be set before the first registry call of the test; the last argument replaces a
    // value inherited from the environment.
    setenv("TARNFELL_REGISTRY", (testing_support::ScratchRoot() + "/registry").c_str(), 1);
    ASSERT_TRUE(root_.open(kPath, HKEY_CURRENT_USER));
  }
  static constexpr const char* kPath = "Software\\Tarnfell\\ArvennaTest";
  RegistryRoot root_;
};

TEST_F(RegistryTest, ValuesAreDefaultValuesOfSubKeysInTheirStoredForms) {
  HKEY k = root_.key();
  ASSERT_TRUE(RegistryRoot::writeString(k, "Name", "abc"));
  ASSERT_TRUE(RegistryRoot::writeInt(k, "Count", -42));
  ASSERT_TRUE(RegistryRoot::writeDouble(k, "Half", 0.5));
  ASSERT_TRUE(RegistryRoot::writeDouble(k, "Third", 1.0 / 3));
  ASSERT_TRUE(RegistryRoot::writeDouble(k, "Big", 1e20));
  const unsigned char block[] = {0, 1, 0xFF, 7};
  ASSERT_TRUE(RegistryRoot::writeBinary(k, "Block", block, sizeof block));
  ASSERT_TRUE(RegistryRoot::writeString(k, "Deep\\Er", "x"));

  struct Row {
    const char* name;
    DWORD type;
    std::string bytes;
  } rows[] = {
      {"Name", REG_SZ, "abc"},  // three letters, three bytes, no terminator
      {"Count", REG_SZ, "-42"},      {"Half", REG_SZ, "0.5"},
      {"Third", REG_SZ, "0.333333"},  // six significant digits
      {"Big", REG_SZ, "1e+20"},      {"Block", REG_BINARY, std::string("\0\1\xFF\7", 4)},
      {"Deep\\Er", REG_SZ, "x"},  // a name with a backslash is a deeper key
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RawValue raw = rawDefault(std::string(kPath) + "\\" + row.name);
    ASSERT_TRUE(raw.found);
    EXPECT_EQ(raw.type, row.type);
    EXPECT_EQ(raw.bytes, row.bytes);
  }
  // Writing "Deep\Er" also creates the key "Deep" on the way.
  EXPECT_TRUE(keyExists(std::string(kPath) + "\\Deep"));

  std::string text;
  EXPECT_TRUE(RegistryRoot::readString(k, "Name", "def", text));
  EXPECT_EQ(text, "abc");
  double d = 0;
  // The default 9 differs from the stored 0.5, so falling back to it would show.
  EXPECT_TRUE(RegistryRoot::readDouble(k, "Half", 9, d));
  EXPECT_EQ(d, 0.5);
}

TEST_F(RegistryTest, ReadsKeepDefaultsAndConvertLeadingDigits) {
  HKEY k = root_.key();
  ASSERT_TRUE(RegistryRoot::writeString(k, "Mixed", "12ab"));
  ASSERT_TRUE(RegistryRoot::writeString(k, "Letters", "ab12"));
  ASSERT_TRUE(RegistryRoot::writeString(k, "Huge", "99999999999"));
  ASSERT_TRUE(RegistryRoot::writeString(k, "Empty", ""));
  // A key without a default value: its child has one.
  ASSERT_TRUE(RegistryRoot::writeString(k, "Parent\\Child", "c"));

  struct Row {
    const char* name;
    bool read;
    int value;
  } ints[] = {
      {"Mixed", true, 12}, {"Letters", true, 0},  {"Huge", true, INT_MAX},
      {"Empty", true, 0},  {"Missing", false, 5}, {"Parent", false, 5},
  };
  // The result tells whether a value was there, not whether it was a number: "ab12" and the empty
  // text read as 0 with true. Without a value the default 5 comes back with false. 99999999999
  // does not fit an int and stops at INT_MAX.
  for (const Row& row : ints) {
    SCOPED_TRACE(row.name);
    // No row expects -1, so each read has to write its result, even a failing one.
    int out = -1;
    EXPECT_EQ(RegistryRoot::readInt(k, row.name, 5, out), row.read);
    EXPECT_EQ(out, row.value);
  }
  std::string text = "stale";
  EXPECT_FALSE(RegistryRoot::readString(k, "Missing", "fallback", text));
  EXPECT_EQ(text, "fallback");
  EXPECT_FALSE(RegistryRoot::readString(k, "Parent", "fallback", text));
  EXPECT_EQ(text, "fallback");

  // Other software may store the terminator: it ends the text.
  HKEY sub = nullptr;
  // Written through the API because writeString stores no terminator.
  ASSERT_EQ(RegCreateKeyExA(k, "Terminated", 0, nullptr, 0, KEY_WRITE, nullptr, &sub, nullptr),
            ERROR_SUCCESS);
  // The length 3 counts "a", "b" and the terminator.
  ASSERT_EQ(RegSetValueExA(sub, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("ab\0"), 3), ERROR_SUCCESS);
  RegCloseKey(sub);
  EXPECT_TRUE(RegistryRoot::readString(k, "Terminated", "", text));
  EXPECT_EQ(text, "ab");
}

TEST_F(RegistryTest, BinaryReadsOnlyIntoABufferThatHoldsTheBlock) {
  const std::string block(100, 'q');
  ASSERT_TRUE(root_.setBinary("Lut", block.data(), DWORD(block.size())));
  struct Row {
    DWORD capacity;
    bool read;
  } rows[] = {{99, false}, {100, true}, {200, true}, {0, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capacity);
    // The extra byte gives capacity 0 a byte to look at, and the "z" filling shows what the read
    // touched.
    std::vector<char> buffer(row.capacity + 1, 'z');
    DWORD length = 12345;
    EXPECT_EQ(root_.getBinary("Lut", buffer.data(), row.capacity, length), row.read);
    EXPECT_EQ(length, 100u);  // the stored size, either way
    // A refused read leaves the buffer alone instead of filling it with part of the block: at
    // capacity 99 the first byte is still "z".
    EXPECT_EQ(buffer[0], row.read ? 'q' : 'z');
    EXPECT_EQ(buffer[row.capacity], row.capacity > 100 ? 'z' : buffer[row.capacity]);
  }
  DWORD length = 7;
  char one = 0;
  EXPECT_FALSE(root_.getBinary("Missing", &one, 1, length));
  // A missing value sets the length to 0, while a buffer that is too small reports the size it
  // would need.
  EXPECT_EQ(length, 0u);
}

TEST_F(RegistryTest, ShortcutsNeedAnOpenKeyAndCloseEmptiesThePath) {
  EXPECT_EQ(root_.path(), kPath);
  ASSERT_TRUE(root_.setInt("Preroll", 150));
  int out = 0;
  EXPECT_TRUE(root_.getInt("Preroll", 3, out));
  EXPECT_EQ(out, 150);
  root_.close();
  EXPECT_EQ(root_.path(), "");
  out = 9;
  EXPECT_FALSE(root_.setInt("Preroll", 1));
  EXPECT_FALSE(root_.getInt("Preroll", 3, out));
  EXPECT_EQ(out, 9);  // no effect at all when closed
  RegistryRoot other;
  EXPECT_FALSE(other.open("Software\\X", HKEY(ULONG_PTR(0x80000009))));  // no such root
  EXPECT_TRUE(other.open(kPath, HKEY_CURRENT_USER));                     // an existing key opens again
  EXPECT_TRUE(other.getInt("Preroll", 3, out));
  // Still 150: the value outlives the wrapper that wrote it, and the setInt of 1 after the close
  // stored nothing.
  EXPECT_EQ(out, 150);
}

TEST_F(RegistryTest, RegistryContainerSharesOneNameSpaceForValuesAndChildren) {
  const std::string path = std::string(kPath) + "\\Settings";
  RegestryContainer c(path);
  ASSERT_TRUE(c.opened());
  EXPECT_TRUE(c.setString("Folder", "C:\\Media"));
  EXPECT_TRUE(c.setInt("Mode", 7));
  EXPECT_TRUE(c.setDouble("Gamma", 2.2));
  EXPECT_EQ(c.count(), 0);  // setters do not fill the map
  // The caller owns the child. Its name is already used by a value, which works because a value is
  // the default value of a key, and that key can have sub-keys as well.
  std::unique_ptr<DataContainer> child(c.createChild("Mode"));
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->setInt("Inner", 1));
  // A sub-key without a default value is skipped, the next still read.
  ASSERT_TRUE(RegistryRoot::writeString(root_.key(), "Settings\\Bare\\Leaf", "l"));

  ASSERT_TRUE(c.load());
  // Folder, Mode and Gamma are counted. Bare has no default value, and Inner lies one level
  // deeper, under Mode, where only the child's own load finds it.
  EXPECT_EQ(c.count(), 3);
  std::string text;
  EXPECT_TRUE(c.getString("Folder", text));
  EXPECT_EQ(text, "C:\\Media");
  int mode = 0;
  EXPECT_TRUE(c.getInt("Mode", mode));  // the value and the child are one key
  EXPECT_EQ(mode, 7);
  double gamma = 0;
  EXPECT_TRUE(c.getDouble("Gamma", gamma));
  EXPECT_DOUBLE_EQ(gamma, 2.2);
  EXPECT_FALSE(c.getString("Bare", text));
  ASSERT_TRUE(child->load());
  EXPECT_EQ(child->count(), 1);

  c.deleteTree();
  // deleteTree empties the container's key but leaves the key itself, so the container can be
  // opened and loaded again.
  EXPECT_TRUE(keyExists(path));
  EXPECT_FALSE(keyExists(path + "\\Mode"));
  EXPECT_FALSE(keyExists(path + "\\Bare"));
  RegestryContainer again(path);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.count(), 0);
}

TEST_F(RegistryTest, RegistryContainerThatDidNotOpenStoresNothing) {
  // A path the registry refuses: an empty component.
  RegestryContainer c("Software\\\\Empty");
  ASSERT_FALSE(c.opened());
  EXPECT_FALSE(c.setInt("A", 1));
  EXPECT_FALSE(c.load());
  EXPECT_EQ(c.count(), 0);
  // On a container that did not open, this call only has to return.
  c.deleteTree();
}

// Gives each test its own XML document in a COM apartment. Containers work on an element of that
// document, so loadRoot comes first and its result is passed on together with doc_.
class XmlContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // S_OK means that this thread was not yet initialized; a repeated call would give S_FALSE.
    // Each SetUp therefore depends on the CoUninitialize of the test before it.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(doc_.CreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER), S_OK);
  }
  void TearDown() override {
    // The document has to go before COM does; otherwise the smart pointer would release it after
    // CoUninitialize.
    doc_.Release();
    CoUninitialize();
  }
  IXMLDOMElementPtr loadRoot(const char* xml) {
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(doc_->loadXML(_bstr_t(xml)), VARIANT_TRUE) << xml;
    return doc_->GetdocumentElement();
  }
  IXMLDOMDocument2Ptr doc_;
};

TEST_F(XmlContainerTest, LoadTakesTheKindOfEachTypedValueAndTheFirstOfANameCounts) {
  IXMLDOMElementPtr root = loadRoot(
      "<Cmd xmlns:dt='urn:schemas-microsoft-com:datatypes'>"
      "<Seven dt:dt='int'>7</Seven><Letter>q</Letter><Half dt:dt='float'>0.5</Half>"
      "<Four dt:dt='i4'>4</Four><Real dt:dt='r8'>1.25</Real><Flag dt:dt='boolean'>1</Flag>"
      "<Text dt:dt='string'>a b</Text><!-- note --><Seven dt:dt='int'>8</Seven>"
      "<Third dt:dt='float'>0.333333333</Third><Bad dt:dt='int'>x1</Bad><After>kept</After></Cmd>");
  XMLContainer c(root, doc_);
  ASSERT_TRUE(c.load());
  struct Row {
    const char* name;
    const char* text;
  } rows[] = {
      {"Seven", "7"}, {"Letter", "q"}, {"Half", "0.5"},       {"Four", "4"}, {"Real", "1.25"},
      {"Flag", ""},   {"Text", "a b"}, {"Third", "0.333333"}, {"Bad", ""},   {"After", "kept"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The boolean and the unreadable int have to come back as empty text, so a read that left
    // "unset" in place would fail.
    std::string text = "unset";
    c.getString(row.name, text);
    EXPECT_EQ(text, row.text);
  }
  // Eleven elements make ten entries: the second Seven is dropped and the XML comment is not
  // counted. Flag and Bad count although their text is empty.
  EXPECT_EQ(c.count(), 10);
}

TEST_F(XmlContainerTest, SettersAppendTypedElementsThatReadBack) {
  IXMLDOMElementPtr root = loadRoot("<Project xmlns:dt='urn:schemas-microsoft-com:datatypes'/>");
  XMLContainer c(root, doc_);
  EXPECT_TRUE(c.setInt("Width", 1920));
  EXPECT_TRUE(c.setInt("Width", 720));  // appended again, not replaced
  EXPECT_TRUE(c.setDouble("Rate", 29.97));
  EXPECT_TRUE(c.setString("Name", "Reel <1> & \"2\""));
  // The setters write to the document only; the container's own map stays empty until load.
  EXPECT_EQ(c.count(), 0);
  std::unique_ptr<DataContainer> child(c.createChild("Clip"));
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->setInt("Id", 3));
  // Two Widths, Rate, Name and Clip. Id went into Clip, not into the root.
  EXPECT_EQ(root->GetchildNodes()->Getlength(), 5);

  ASSERT_TRUE(c.load());
  int width = 0;
  EXPECT_TRUE(c.getInt("Width", width));
  // Of the two Width elements the first one counts, so setting a name again does not change what a
  // load returns.
  EXPECT_EQ(width, 1920);
  double rate = 0;
  EXPECT_TRUE(c.getDouble("Rate", rate));
  EXPECT_DOUBLE_EQ(rate, 29.97);
  std::string name;
  EXPECT_TRUE(c.getString("Name", name));
  EXPECT_EQ(name, "Reel <1> & \"2\"");

  IXMLDOMNodePtr first = root->GetchildNodes()->Getitem(0);
  int i = 0;
  EXPECT_TRUE(readTypedInt(first, i));
  EXPECT_EQ(i, 1920);
  std::string s;
  // The typed readers go by the element's data type: an int is refused as a string even though its
  // content is text.
  EXPECT_FALSE(readTypedString(first, s));
  // The flag true makes _bstr_t copy the string, because the temporary variant frees its own.
  EXPECT_EQ(_bstr_t(first->GetdataType().bstrVal, true).narrow(), "int");
  // Index 3 is Name, after the two Widths and Rate.
  IXMLDOMNodePtr named = root->GetchildNodes()->Getitem(3);
  EXPECT_TRUE(readTypedString(named, s));
  EXPECT_FALSE(readTypedInt(named, i));

  // The saved file keeps the types and reads back the same.
  const std::string path = testing_support::ScratchRoot() + "/typed.xml";
  ASSERT_EQ(doc_->save(_variant_t(_bstr_t(path.c_str()))), S_OK);
  // A second document makes sure that the values come from the file and not from the tree still in
  // memory.
  IXMLDOMDocument2Ptr again;
  ASSERT_EQ(again.CreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER), S_OK);
  ASSERT_EQ(again->load(_variant_t(_bstr_t(path.c_str()))), VARIANT_TRUE);
  XMLContainer reread(again->GetdocumentElement(), again);
  ASSERT_TRUE(reread.load());
  EXPECT_TRUE(reread.getDouble("Rate", rate));
  EXPECT_DOUBLE_EQ(rate, 29.97);
  EXPECT_TRUE(reread.getString("Name", name));
  EXPECT_EQ(name, "Reel <1> & \"2\"");
}

TEST_F(XmlContainerTest, ContainerWithoutElementFailsCleanly) {
  XMLContainer c(nullptr, doc_);
  EXPECT_FALSE(c.setInt("A", 1));
  EXPECT_FALSE(c.load());
  EXPECT_EQ(c.createChild("B"), nullptr);
  // With a valid element and document, only the names can make the next two calls fail.
  IXMLDOMElementPtr root = loadRoot("<R/>");
  XMLContainer bad(root, doc_);
  EXPECT_FALSE(bad.setInt("not a name", 1));  // the DOM refuses the name
  EXPECT_EQ(bad.createChild("<"), nullptr);
}

}  // namespace
