// The descriptor resources the host checks before it calls a plug-in:
// malformed ones are refused with a reason, never read past their bytes.
#include <string>

#include "test_util.h"

namespace {

using prhost::PluginKind;

// Puts the lowest byte first: 4 becomes 04 00 00 00 and 0xFFFFFFF0 becomes F0 FF FF FF. The braces
// build a string of exactly four characters, zeros included.
std::string Le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// The count is written as given and not compared with `props`, so a case can claim 40 properties
// and supply one. The explicit length 2 keeps the zero byte of the version.
std::string Pipl(uint32_t count, const std::string& props) {
  return std::string("\x01\x00", 2) + Le32(count) + props;
}
// `len` is likewise independent of `data`. The accepted device name states 5 bytes, "Deck" and its
// terminator, but supplies 8, padded to a multiple of four.
std::string Prop(const char* key, uint32_t len, const std::string& data) { return key + Le32(len) + data; }

TEST(Descriptors, MalformedOnesAreRefusedWithAReason) {
  // Without the length the string would end at the first zero and be empty.
  const std::string zero("\0\0", 2);
  const std::string text = zero + std::string("Name\0", 5);
  // Most rows spoil one thing in a layout that is otherwise accepted. The property past the end
  // claims 0xFFFFFFF0 bytes and brings one. The 100000 properties must be refused for their
  // number, with a different reason from the 40 that merely run out of bytes.
  struct Case {
    const char* what;
    PluginKind kind;
    std::string resource;
    std::string text;
    const char* error;  // empty: accepted
    const char* name;
  } cases[] = {
      {"playback", PluginKind::Playback, zero + "_KDSKETD" + std::string("Play\0", 5), "", "", "Play"},
      {"playback, cut short", PluginKind::Playback, zero + "_KDS", "", "too short", ""},
      {"playback, another class", PluginKind::Playback, zero + "_KDSXXXX" + std::string("P\0", 2), "",
       "does not name a playback module", ""},
      {"playback, name without its end", PluginKind::Playback, zero + "_KDSKETDPlay", "", "not terminated",
       ""},
      {"device", PluginKind::DeviceControl,
       Pipl(2, Prop("kind", 4, "DevC") + Prop("name", 5, std::string("Deck\0\0\0\0", 8))), "", "", "Deck"},
      {"device, another kind", PluginKind::DeviceControl, Pipl(1, Prop("kind", 4, "eFKT")), "",
       "not of kind 'DevC'", ""},
      {"device, no name", PluginKind::DeviceControl, Pipl(1, Prop("kind", 4, "DevC")), "", "carries no name",
       ""},
      {"device, a property past the end", PluginKind::DeviceControl, Pipl(1, Prop("name", 0xFFFFFFF0u, "x")),
       "", "runs past the resource", ""},
      {"device, more properties than bytes", PluginKind::DeviceControl, Pipl(40, Prop("kind", 4, "DevC")), "",
       "is cut short", ""},
      {"device, too many properties", PluginKind::DeviceControl, Pipl(100000, ""), "", "too many properties",
       ""},
      {"device, version 2", PluginKind::DeviceControl, std::string("\x02\x00", 2) + Le32(0), "",
       "not version 1", ""},
      {"record", PluginKind::Record, zero + "SDK ", text, "", "Name"},
      {"record, code not text", PluginKind::Record, zero + std::string("\x01\x02\x03\x04", 4), text,
       "code is not text", ""},
      {"record, no text resource", PluginKind::Recorder2, zero + "VDDR", "", "no \"TEXT\" 1000 resource", ""},
      {"record, text without its end", PluginKind::Record, zero + "SDK ", zero + "Name",
       "\"TEXT\" resource is not", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh strings for each case, so a name or reason from the row before cannot satisfy this
    // one.
    std::string name, error;
    // Exactly the case's bytes, so that a read past them is caught.
    std::vector<uint8_t> r(c.resource.begin(), c.resource.end()), t(c.text.begin(), c.text.end());
    // An empty resource is passed as null with size 0, which is how the row without a text
    // resource presents a missing one.
    bool ok = prhost::CheckDescriptor(c.kind, r.empty() ? nullptr : r.data(), r.size(),
                                      t.empty() ? nullptr : t.data(), t.size(), &name, &error);
    EXPECT_EQ(ok, std::string(c.error).empty()) << error;
    if (ok) {
      EXPECT_EQ(name, c.name);
    } else {
      // Compares only part of the message, so its wording around that part may change.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
