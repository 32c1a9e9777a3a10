// Bad input: load answers VARIANT_FALSE and leaves no document element, or
// loads what is well-formed; nothing outside the file is read, deep or large
// documents cost no stack.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "dom_fixture.h"

namespace msxml_test {
namespace {

// Each UTF-16 code unit becomes two bytes and is never checked, so a surrogate pair or a lone
// surrogate passes through as given. U+00E9 gives E9 00 in little-endian order and 00 E9 in
// big-endian.
std::string Utf16(const std::u16string& text, bool big_endian, bool mark) {
  std::string bytes;
  if (mark) bytes += big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t c : text) {
    char hi = char(c >> 8), lo = char(c & 0xFF);
    // The braced list builds a string of exactly two characters, so the zero high byte of an ASCII
    // character is kept.
    bytes += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return bytes;
}

class BadInput : public Dom {
 protected:
  // Loads the bytes from a file after a good document was loaded, and says
  // whether the new one loaded; a refused one must leave nothing behind.
  bool LoadAfterGood(const std::string& bytes) {
    // A tree has to be in place first, or the checks below could not tell a refused load that
    // clears the document from one that leaves the old tree.
    EXPECT_TRUE(LoadText("<previous><child/></previous>"));
    const std::string path = ScratchFile("input.xml");
    WriteBytes(path, bytes);
    // Starts as true so that a call that never writes its answer does not pass for a refusal.
    VARIANT_BOOL loaded = VARIANT_TRUE;
    HRESULT hr = doc_->raw_load(_variant_t(Wide(path)), &loaded);
    // A refusal is S_FALSE, which is a success code, so badly formed input is not reported as a
    // failed call.
    EXPECT_EQ(hr, loaded ? S_OK : S_FALSE);
    if (loaded) return true;
    // A non-null marker that is never dereferenced: the null check below passes only if the call
    // itself writes null.
    IXMLDOMElement* element = reinterpret_cast<IXMLDOMElement*>(1);
    EXPECT_EQ(doc_->get_documentElement(&element), S_FALSE);
    EXPECT_EQ(element, nullptr);
    EXPECT_EQ(doc_->GetchildNodes()->Getlength(), 0);
    return false;
  }
};

TEST_F(BadInput, DocumentsThatAreNotWellFormedDoNotLoad) {
  // Both truncated cases are cut from this text. It also loads whole after the table, which shows
  // that the cut, not the content, gets them refused.
  const std::string good = "<?xml version=\"1.0\"?><r a=\"1\"><c>t &amp; &#233; &#x10000;</c><!--x--></r>";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"declaration only", "<?xml version=\"1.0\"?>"},
      {"byte-order mark only", "\xEF\xBB\xBF"},
      {"mismatched end tag", "<r><a></b></r>"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"truncated inside the last end tag", good.substr(0, good.size() - 2)},
      {"unclosed comment", "<r><!-- open</r>"},
      {"two document elements", "<a/><b/>"},
      {"text after the document element", "<a/>tail"},
      {"text before the document element", "head<a/>"},
      {"undefined entity", "<r>&nbsp;</r>"},
      {"bare ampersand", "<r>a & b</r>"},
      {"ampersand in an attribute", "<r a=\"x&y\"/>"},
      {"character reference to NUL", "<r>&#0;</r>"},
      {"character reference out of range", "<r>&#x110000;</r>"},
      {"less-than in an attribute", "<r a=\"<\"/>"},
      {"attribute given twice", "<r a=\"1\" a=\"2\"/>"},
      {"attribute given twice, blanks around '='", "<r><c a = '1' b=\"2\" a\t=\"3\"></c></r>"},
      {"attribute given twice among many",
       "<r a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a3=''/>"},
      {"non-ASCII attribute given twice", "<r \xC3\xA9='1' \xC3\xA9='2'/>"},
      {"NUL byte", std::string("<r>a\0b</r>", 10)},
      {"control character", "<r>\x01</r>"},
      {"invalid UTF-8", "<r>\xC3\x28</r>"},
      {"overlong UTF-8", "<r>\xC0\xBC</r>"},
      {"UTF-8 surrogate", "<r>\xED\xA0\x80</r>"},
      {"']]>' in text", "<r>a]]>b</r>"},
      {"'--' in a comment", "<r><!-- a--b --></r>"},
      {"comment ending in '-'", "<r><!-- a ---></r>"},
      {"XML declaration not at the start", "<r><?xml version=\"1.0\"?></r>"},
      {"XML declaration after white space", " <?xml version=\"1.0\"?><r/>"},
      {"XML declaration without a version", "<?xml encoding=\"UTF-8\"?><r/>"},
      {"XML declaration out of order", "<?xml encoding=\"UTF-8\" version=\"1.0\"?><r/>"},
      {"XML declaration in capitals", "<?XML version=\"1.0\"?><r/>"},
      {"instruction without a target", "<r><? x?></r>"},
      {"undeclared element prefix", "<p:r/>"},
      {"undeclared attribute prefix", "<r p:a=\"1\"/>"},
      {"prefix out of its scope", "<r><a xmlns:p=\"urn:p\"/><p:b/></r>"},
      {"name of two colons", "<r xmlns:a=\"urn:a\" a:b:c=\"1\"/>"},
      {"name beginning with a colon", "<r :a=\"1\"/>"},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"EBCDIC-US\"?><r/>"},
      {"UTF-16 named for UTF-8 bytes", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>"},
      {"UTF-16 without mark or declaration", Utf16(u"<r>text</r>", false, false)},
      {"UTF-16 with a lone surrogate", Utf16(u"<r>\xD800</r>", false, true)},
      {"UTF-16 of an odd length", Utf16(u"<r/>", false, true) + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(LoadAfterGood(c.bytes));
  }
  EXPECT_TRUE(LoadAfterGood(good));
  // The references arrive decoded: 233 is U+00E9, C3 A9 in UTF-8, and U+10000 takes the four bytes
  // F0 90 80 80.
  EXPECT_EQ(Narrow(doc_->GetdocumentElement()->GetchildNodes()->Getitem(0)->Gettext()),
            "t & \xC3\xA9 \xF0\x90\x80\x80");
  // Near misses of the refused cases: "]]>" is allowed in an attribute value, a single '-' in a
  // comment, and instructions on either side of the document element.
  const char* well_formed[] = {
      "<?xml version=\"1.0\" encoding='utf-8' standalone=\"yes\" ?><r/>",
      "<r xmlns:p=\"urn:p\"><p:b p:c=\"1\" xml:lang=\"en\"/><!-- a-b --></r>",
      "<r a=\"]]>\">a]]b]</r>",
      "<?style sheet?><r/><!-- after --><?end?>",
  };
  for (const char* text : well_formed) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(LoadAfterGood(text));
  }
  EXPECT_TRUE(LoadAfterGood(
      "<r \xC3\xA9='1' e='2' a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8=''><c a='>'/></r>"));
}

TEST_F(BadInput, MissingFileDoesNotLoad) {
  EXPECT_TRUE(LoadText("<previous/>"));
  EXPECT_EQ(doc_->load(_variant_t(Wide(ScratchFile("no such file.xml")))), VARIANT_FALSE);
  // A file that cannot be opened also clears the document loaded before it.
  EXPECT_FALSE(doc_->GetdocumentElement());
  EXPECT_EQ(doc_->load(_variant_t(Wide(testing_support::ScratchRoot()))), VARIANT_FALSE);  // a folder
}

// The encodings a well-formed document may come in all load to the same text.
TEST_F(BadInput, EncodingsThatLoad) {
  // U+1F600 lies above U+FFFF, so char16_t holds it as the pair D83D DE00, which Utf16 writes as
  // 3D D8 00 DE in little-endian order.
  const std::u16string text = u"<r>caf\u00E9 \U0001F600</r>";
  // With no mark, the declaration is what makes UTF-16 acceptable; the same form without either is
  // among the refused documents above.
  const std::u16string declared = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>caf\u00E9 \U0001F600</r>";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF-8", "<r>caf\xC3\xA9 \xF0\x9F\x98\x80</r>"},
      {"UTF-8 with a mark", "\xEF\xBB\xBF<r>caf\xC3\xA9 \xF0\x9F\x98\x80</r>"},
      {"UTF-16LE with a mark, no declaration", Utf16(text, false, true)},
      {"UTF-16BE with a mark, no declaration", Utf16(text, true, true)},
      {"UTF-16LE declared, no mark", Utf16(declared, false, false)},
      {"UTF-16BE declared, no mark", Utf16(declared, true, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(LoadAfterGood(c.bytes));
    EXPECT_EQ(Narrow(doc_->GetdocumentElement()->Gettext()), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  }
  // E9 followed by '<' is not valid UTF-8, so this loads only if the declared encoding is used for
  // the conversion.
  ASSERT_TRUE(LoadAfterGood("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xE9</r>"));
  EXPECT_EQ(Narrow(doc_->GetdocumentElement()->Gettext()), "caf\xC3\xA9");
}

// A document type declaration is never processed: the document does not load,
// no entity is expanded and nothing named by one is fetched or read.
TEST_F(BadInput, DocumentTypeDeclarationsFetchNothing) {
  int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  // The port stays zero, so bind picks a free one; getsockname then reads it back for the URLs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections to a listening socket by itself, so an attempt would wait in
  // the queue although nothing here calls accept.
  ASSERT_EQ(listen(server, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::string secret = ScratchFile("secret.txt");
  WriteBytes(secret, "SECRET");

  // The nested entities would grow tenfold at each level: a is 10 characters, b 100, c 1,000, and
  // the ten references in the element 10,000. The last case names nothing external and defines no
  // entity, yet is refused too.
  const std::string cases[] = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "/x\">]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>",
      "<!DOCTYPE r SYSTEM \"" + url + "/r.dtd\"><r/>",
      "<!DOCTYPE r PUBLIC \"-//x//y\" \"" + url + "/p.dtd\"><r/>",
      "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url + "/p\"> %p;]><r/>",
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><r>&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;</r>",
      "<!DOCTYPE r><r/>",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(LoadAfterGood(c));
  }
  // A queued connection makes the listening socket readable. The zero timeout only looks at what
  // has already arrived, and the loads have returned by now.
  pollfd waiting{server, POLLIN, 0};
  EXPECT_EQ(poll(&waiting, 1, 0), 0) << "something connected to " << url;
  close(server);
}

// 50,000 levels of nesting load, read, save and load again without recursion.
TEST_F(BadInput, DeepNestingLoadsWithoutRecursion) {
  const int depth = 50000;
  std::string deep;
  for (int i = 0; i < depth; ++i) deep += "<d>";
  deep += "deep";
  for (int i = 0; i < depth; ++i) deep += "</d>";
  ASSERT_TRUE(LoadAfterGood(deep));
  EXPECT_EQ(Narrow(doc_->GetdocumentElement()->Gettext()), "deep");
  std::string saved = SaveText("deep.xml");
  // The text is 350,004 bytes, several times the 64 KiB at which WriteSubtree hands over a chunk,
  // so this also shows that nothing is lost or repeated between chunks.
  EXPECT_EQ(saved, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + deep + "\n");
  ASSERT_TRUE(LoadFile(ScratchFile("deep.xml")));
  // Unbalanced at that depth still fails cleanly.
  EXPECT_FALSE(LoadAfterGood(deep.substr(0, deep.size() - 4)));
}

// A 20 MB project-shaped file loads whole; its children are walked in order.
TEST_F(BadInput, LargeFileLoads) {
  std::string big = std::string("<p xmlns:dt=\"") + kDataTypes + "\"><BinList>";
  int clips = 0;
  while (big.size() < (20u << 20)) {
    // The counter goes up after use, so the Id of each clip equals its index in the list; the
    // checks below rely on that.
    big += "<Clip><Id dt:dt=\"int\">" + std::to_string(clips++) +
           "</Id><Name dt:dt=\"string\">D:\\Media\\a fairly long clip name for bulk.arv</Name></Clip>\n";
  }
  big += "</BinList></p>";
  ASSERT_TRUE(LoadAfterGood(big));
  IXMLDOMNodeListPtr list = doc_->GetdocumentElement()->GetchildNodes()->Getitem(0)->GetchildNodes();
  // A newline follows every clip, so the count matches only if white space between elements makes
  // no nodes.
  ASSERT_EQ(list->Getlength(), clips);
  // Samples seven or eight clips spread over the list. The step cannot be zero, since 20 MB of
  // these short records holds far more than seven.
  for (long i = 0; i < clips; i += clips / 7)
    EXPECT_EQ(list->Getitem(i)->GetchildNodes()->Getitem(0)->GetnodeTypedValue().lVal, i);
  // The steps above may stop short of the last clip, so it is checked by itself.
  EXPECT_EQ(list->Getitem(clips - 1)->GetchildNodes()->Getitem(0)->GetnodeTypedValue().lVal, clips - 1);
}

}  // namespace
}  // namespace msxml_test
