// INF files: what a well-formed file reads as (quoting, continuation,
// comments, strings, directory ids, decorated model sections), and the
// SetupAPI code each kind of bad file is refused with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tarn/inf_file.h"
#include "testing/scratch.h"

namespace {

using tarn::setup::InfFile;
using tarn::setup::InfPackage;

// The baseline both tests share: the first checks what it reads as, and the second damages it one
// spot at a time, so phrases here double as search keys for Replace. Some entries are traps:
// [Models] must lose to [Models.NTamd64], the backslash carries the ID list onto the next line,
// and %Mfg% is used long before [Strings] defines it.
const char* kGood =
    "; a comment line\r\n"
    "[Version]\r\n"
    "Signature = \"$Windows NT$\" ; trailing comment\r\n"
    "Provider = %Mfg%\r\n"
    "Class = Media\r\n"
    "\r\n"
    "[Manufacturer]\r\n"
    "%Mfg% = Models, NTamd64\r\n"
    "[Models]\r\n"
    "%Plain% = Wrong, PCI\\VEN_1111\r\n"
    "[Models.NTamd64]\r\n"
    "%Card% = Install, PCI\\VEN_10B5&DEV_9056&SUBSYS_0210ABCD, \\\r\n"
    "   PCI\\VEN_1172&DEV_0007&SUBSYS_0009ABCD\r\n"
    "[Install.NTamd64]\r\n"
    "CopyFiles = Files\r\n"
    "[Install.NTamd64.Services]\r\n"
    "AddService = TarnDriverMT, 2, Service\r\n"
    "[Files]\r\n"
    "driver.sys\r\n"
    "[DestinationDirs]\r\n"
    "DefaultDestDir = 12\r\n"
    "[Service]\r\n"
    "ServiceType = 1\r\n"
    "StartType = 3\r\n"
    "ErrorControl = 0x1\r\n"
    "ServiceBinary = %12%\\driver.sys\r\n"
    "DisplayName = \"A \"\"quoted\"\" name; not a comment, 100%%\"\r\n"
    "[Strings]\r\n"
    "Mfg = \"Tarnfell\"\r\n"
    "Card = \"Tarnfell SDI card\"\r\n"
    "Plain = \"Never chosen\"\r\n";

// Builds a fresh package folder and returns its path. Clearing it first matters: a driver.sys left
// by an earlier run would hide the missing-file case.
std::string Package(const std::string& name, const std::string& inf, bool with_driver = true) {
  const std::string folder = testing_support::ScratchRoot() + "/inf_" + name;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // Binary mode keeps the bytes exactly as given, including \r\n and any NUL. The temporary stream
  // closes at the end of the statement, so the file is complete before anyone reads it.
  std::ofstream(folder + "/x.inf", std::ios::binary) << inf;
  if (with_driver) std::ofstream(folder + "/driver.sys") << "driver";
  return folder;
}

TEST(InfFile, AWellFormedPackageReadsAsWritten) {
  InfFile inf;
  int line = -1;
  ASSERT_EQ(inf.Parse(kGood, &line), 0u) << "line " << line;
  // The lookup is spelled in other cases than the file's "Version" and "Provider", and the value
  // comes back with %Mfg% already replaced.
  EXPECT_EQ(inf.Value("version", "PROVIDER"), "Tarnfell");
  InfPackage p;
  ASSERT_EQ(tarn::setup::ReadPackage(inf, Package("good", kGood), &p, &line), 0u) << "line " << line;
  EXPECT_EQ(p.provider, "Tarnfell");
  ASSERT_EQ(p.models.size(), 1u) << "the decorated model section, not the plain one";
  const auto& m = p.models[0];
  EXPECT_EQ(m.description, "Tarnfell SDI card");
  // The model line says only "Install"; the decorated section is the one resolved.
  EXPECT_EQ(m.install_section, "Install.NTamd64");
  EXPECT_EQ(m.hardware_ids, (std::vector<std::string>{"PCI\\VEN_10B5&DEV_9056&SUBSYS_0210ABCD",
                                                      "PCI\\VEN_1172&DEV_0007&SUBSYS_0009ABCD"}));
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].name, "driver.sys");
  // Directory ID 12 from DefaultDestDir, as a path without the \SystemRoot prefix that the service
  // binary below carries.
  EXPECT_EQ(m.files[0].destination, "System32\\drivers");
  ASSERT_EQ(m.services.size(), 1u);
  EXPECT_EQ(m.services[0].name, "TarnDriverMT");
  EXPECT_EQ(m.services[0].flags, 2u);
  EXPECT_EQ(m.services[0].error_control, 1u);
  EXPECT_EQ(m.services[0].binary, "\\SystemRoot\\System32\\drivers\\driver.sys");
  // Inside quotes a doubled quote gives one quote, the semicolon starts no comment, and %% gives a
  // single percent sign.
  EXPECT_EQ(m.services[0].display_name, "A \"quoted\" name; not a comment, 100%");
  // Matches in lower case, and by the second ID, which stands on the continued line.
  EXPECT_NE(p.ModelFor("pci\\ven_1172&dev_0007&subsys_0009abcd"), nullptr);
  EXPECT_EQ(p.ModelFor("PCI\\VEN_1111"), nullptr);
  // The same text in UTF-16 with its byte-order mark.
  std::string wide = "\xFF\xFE";
  // Each character is followed by a zero byte, so "[" becomes 5B 00, little-endian as the mark
  // says. This holds only while kGood is plain ASCII.
  for (const char* c = kGood; *c; ++c) wide += *c, wide += '\0';
  InfFile w;
  EXPECT_EQ(w.Parse(wide), 0u);
  EXPECT_EQ(w.Value("Strings", "Card"), "Tarnfell SDI card");
}

// Changes the first occurrence only. A missing phrase fails the test, since otherwise an edit to
// kGood could leave a "bad" case holding good text.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(InfFile, BadFilesAreRefusedWithTheirCode) {
  const std::string good = kGood;
  // The "not text" entry passes its length, 12, because the string would otherwise end at the
  // embedded NUL after nine characters.
  struct Case {
    const char* what;
    std::string text;
    DWORD code;
    // False only for the case whose INF is good but whose driver.sys is absent.
    bool with_driver = true;
  } cases[] = {
      {"empty", "", ERROR_WRONG_INF_STYLE},
      {"not text", std::string("[Version]\0\x01\x02", 12) + "\xff", ERROR_WRONG_INF_STYLE},
      {"no [Version]", Replace(good, "[Version]", "[Other]"), ERROR_WRONG_INF_STYLE},
      {"wrong signature", Replace(good, "$Windows NT$", "$Windows 3$"), ERROR_WRONG_INF_STYLE},
      {"a line before any section", "Key = 1\r\n" + good, ERROR_EXPECTED_SECTION_NAME},
      {"a section line without its bracket", Replace(good, "[Files]", "[Files"), ERROR_BAD_SECTION_NAME_LINE},
      {"a section name too long", good + "[" + std::string(300, 's') + "]\r\n", ERROR_SECTION_NAME_TOO_LONG},
      {"an open quote", Replace(good, "\"Tarnfell SDI card\"", "\"Tarnfell SDI card"), ERROR_GENERAL_SYNTAX},
      {"an undefined string", Replace(good, "%Card%", "%NoSuchString%"), ERROR_GENERAL_SYNTAX},
      {"a 100,000-character line", good + "Long = " + std::string(100000, 'x') + "\r\n", ERROR_GENERAL_SYNTAX},
      {"a model line naming a missing section", Replace(good, "= Install,", "= Missing,"), ERROR_SECTION_NOT_FOUND},
      {"the decorated model section missing", Replace(good, "[Models.NTamd64]", "[Models.NTx86]"),
       ERROR_SECTION_NOT_FOUND},
      {"AddService without a binary", Replace(good, "ServiceBinary = %12%\\driver.sys\r\n", ""), ERROR_LINE_NOT_FOUND},
      {"no service", Replace(good, "AddService = TarnDriverMT, 2, Service", ""), ERROR_NO_ASSOCIATED_SERVICE},
      {"a file the package lacks", good, ERROR_FILE_NOT_FOUND, false},
      {"a file name leading out of the package", Replace(good, "[Files]\r\ndriver.sys", "[Files]\r\n..\\driver.sys"),
       ERROR_INVALID_NAME},
      {"a destination leading out of the driver folder", Replace(good, "DefaultDestDir = 12", "DefaultDestDir = 12,..\\.."),
       ERROR_INVALID_NAME},
      {"a destination folder id outside the system", Replace(good, "DefaultDestDir = 12", "DefaultDestDir = -1,C:\\x"),
       ERROR_INVALID_NAME},
      {"a service binary outside the driver folder", Replace(good, "%12%\\driver.sys", "%11%\\..\\driver.sys"),
       ERROR_INVALID_NAME},
      {"a service name with a folder in it", Replace(good, "AddService = TarnDriverMT", "AddService = ..\\Evil"),
       ERROR_INVALID_NAME},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InfFile inf;
    // Either stage may refuse the text; ReadPackage runs only when Parse returned 0, and the table
    // doesn't say which stage is expected.
    DWORD code = inf.Parse(c.text);
    if (code == 0) {
      InfPackage p;
      code = tarn::setup::ReadPackage(inf, Package("bad" + std::to_string(n), c.text, c.with_driver), &p);
      // A refused package must leave no half-read models behind for a caller to install.
      if (code) {
        EXPECT_TRUE(p.models.empty());
      }
    }
    // Counts cases that stopped at Parse too, so a folder number is the table position: the
    // fifteenth case uses "bad14".
    ++n;
    EXPECT_EQ(code, c.code) << std::hex << code;
  }
}

}  // namespace
