// Command scripts translated into queued commands: the fixtures beside this
// test (the well-formed ones checked by xmllint), typed parameters,
// composites, and the files that do not translate.
#include <gtest/gtest.h>
#include <msxml2.h>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "AppLog.h"
#include "Commands.h"
#include "DataContainer.h"
#include "engine_test_support.h"

namespace {

// Runs translateScript over fixture files and compares what it appends to a caller-owned list with
// what it writes to the command log. The fixture opens that log on a scratch drive and starts COM
// before each test, then frees the list, COM and the log in that order. Tests check commands by
// name, number and parameters, and read the log back for what the list cannot show, such as
// skipped elements and failures. The last test uses no script and no fixture: it checks the
// command table and expandCommand by themselves.
const std::string kScripts = std::string(ARV_TEST_TOOLS) + "/../scripts/";

// Owns whatever commands_ holds when a test ends, so a test that deletes commands itself must also
// clear the list, or TearDown deletes them twice.
class ScriptTranslation : public ::testing::Test {
 protected:
  void SetUp() override {
    logRoot_ = engine_test::mapScratchDrive('L', "cmdlog");
    // The log is opened through the mapped drive, while commandLog reads the same file through its
    // host path under logRoot_.
    ASSERT_TRUE(openCommandLog("L:\\cmdlog.txt"));
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
  void TearDown() override {
    for (ArvCommand* c : commands_) delete c;
    CoUninitialize();
    closeCommandLog();
  }
  std::string commandLog() { return engine_test::readFile(logRoot_ + "/cmdlog.txt"); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const ArvCommand* c : commands_) out.push_back(c->info->name);
    return out;
  }
  std::string logRoot_;
  std::list<ArvCommand*> commands_;
};

TEST_F(ScriptTranslation, FixturesAreWellFormedForAnOutsideReader) {
  // Without this check a missing xmllint would also give a non-zero status, and the broken.ssc
  // expectation below would pass with nothing parsed.
  if (std::system("xmllint --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  for (const char* name : {"commands.ssc", "empty.ssc", "doctype.ssc"}) {
    const std::string command = "xmllint --noout --nonet '" + kScripts + name + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
  }
  EXPECT_NE(std::system(("xmllint --noout '" + kScripts + "broken.ssc' 2>/dev/null").c_str()), 0);
}

TEST_F(ScriptTranslation, CommandsParametersAndComposites) {
  ASSERT_TRUE(translateScript(kScripts + "commands.ssc", "", commands_));
  // A composite stays in the list and its parts follow it: BatchCaptureAll at index 2, then its
  // four commands at 3 to 6.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"SelectAll", "ImportMedia", "BatchCaptureAll", "CaptureMode",
                                      "ActivateBin", "SelectAll", "BatchCapture", "SetPlayFrame", "Exit"}));
  auto it = commands_.begin();
  EXPECT_EQ((*it)->number, 1u);
  EXPECT_EQ((*it)->parameters, nullptr);
  const ArvCommand& import = **++it;
  EXPECT_EQ(import.number, CommandTable::instance().importMedia);
  ASSERT_NE(import.parameters, nullptr);
  struct Row {
    const char* name;
    const char* text;
  } rows[] = {
      {"Int", "42"},
      {"Float", "0.5"},
      {"Text", "D:\\Media\\a b.mov"},
      {"Untyped", "plain"},
      {"I4", "-7"},
      {"R8", "1.25"},
      {"Flag", ""},               // another kind of value is an empty text
      {"FileName", "first.mov"},  // the first of two counts
  };
  for (const Row& r : rows) {
    std::string text = "unset";
    import.parameters->getString(r.name, "unset", text);
    if (*r.text == 0) {
      EXPECT_EQ(text, "unset") << r.name;  // an empty text is absent to the text getter
      // Starting from -1 shows that getInt really wrote the 0.
      int value = -1;
      EXPECT_TRUE(import.parameters->getInt(r.name, value)) << r.name;
      EXPECT_EQ(value, 0);
    } else {
      EXPECT_EQ(text, r.text) << r.name;
    }
  }
  // One entry for each row above: the repeated FileName adds no second entry.
  EXPECT_EQ(import.parameters->count(), 8);
  const ArvCommand& playFrame = **std::next(commands_.begin(), 7);
  // A command that takes parameters gets a container even when its element holds none; a null
  // pointer marks one that takes none.
  ASSERT_NE(playFrame.parameters, nullptr);  // empty, so its parameters are missing
  EXPECT_EQ(playFrame.parameters->count(), 0);
  EXPECT_EQ(commands_.back()->parameters, nullptr);  // Exit takes none
  const std::string log = commandLog();
  EXPECT_NE(log.find("Translating script " + kScripts + "commands.ssc...\n"), std::string::npos);
  EXPECT_NE(
      log.find("expand command BatchCaptureAll into: CaptureMode ActivateBin SelectAll BatchCapture \n"),
      std::string::npos)
      << log;
  // Elements that name no command are skipped, each with one line naming
  // it (a misspelt command must not vanish unseen); comments are not
  // elements.
  struct Skipped {
    const char* name;
    size_t lines;
  } skipped[] = {{"NoSuchCommand", 1}, {"selectall", 1}, {"#comment", 0}};
  for (const Skipped& k : skipped) {
    const std::string line = std::string("skipping element ") + k.name + ": not a command\n";
    size_t n = 0;
    // Counts the matches instead of stopping at the first, so a skip logged twice fails as well as
    // one not logged.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, k.lines) << k.name << "\n" << log;
  }
}

TEST_F(ScriptTranslation, FilesThatDoNotTranslate) {
  struct Case {
    std::string path;
    bool translated;
  } cases[] = {
      {kScripts + "empty.ssc", true},
      {kScripts + "broken.ssc", false},
      {kScripts + "missing.ssc", false},
      {kScripts + "doctype.ssc", false},  // nothing outside the file is read
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The size stays 1 in each case: a failed file must leave this command alone, and empty.ssc
    // succeeds but adds nothing.
    commands_.push_back(new ArvCommand(CommandTable::instance().find("Exit")));  // kept on failure
    EXPECT_EQ(translateScript(c.path, "", commands_), c.translated);
    EXPECT_EQ(commands_.size(), 1u);
    for (ArvCommand* command : commands_) delete command;
    commands_.clear();
    // The log keeps growing over the cases, so the match runs to the newline after the path. For
    // the empty path it needs the newline directly after the prefix, which the earlier failures do
    // not have.
    const bool failedLine =
        commandLog().find("Failed to translate script " + c.path + "\n") != std::string::npos;
    EXPECT_EQ(failedLine, !c.translated);
  }
  EXPECT_EQ(commandLog().find("outside text"), std::string::npos);
}

TEST_F(ScriptTranslation, DotRelativePathsAreReadFromTheProgramFolder) {
  ASSERT_TRUE(translateScript(".\\commands.ssc", kScripts, commands_));
  EXPECT_EQ(commands_.size(), 9u);
  EXPECT_NE(commandLog().find("Translating script .\\commands.ssc...\n"), std::string::npos);
  for (ArvCommand* c : commands_) delete c;
  commands_.clear();
  // The same script name fails with another folder, which shows that the second argument decides
  // where it is read.
  EXPECT_FALSE(translateScript(".\\commands.ssc", "/nowhere/", commands_));
}

TEST(CommandTable, NumbersFollowTheTableOrder) {
  CommandTable& table = CommandTable::instance();
  struct Row {
    const char* name;
    UINT32 number;
    DWORD flags;
    UINT32 windowCommand;
  } rows[] = {{"SelectAll", 1, 1, 33304}, {"BatchCapture", 10, 5, 32918}, {"ClearSelection", 14, 0, 0},
              {"ImportMedia", 17, 2, 0},  {"BatchCaptureAll", 18, 8, 0},  {"PrintClipsAll", 19, 8, 0},
              {"SetProject", 20, 2, 0},   {"MessageBox", 28, 2, 0}};
  for (const Row& r : rows) {
    const CommandInfo* info = table.find(r.name);
    ASSERT_NE(info, nullptr) << r.name;
    EXPECT_EQ(info->number, r.number) << r.name;
    EXPECT_EQ(info->flags, r.flags) << r.name;
    EXPECT_EQ(info->windowCommand, r.windowCommand) << r.name;
  }
  EXPECT_EQ(table.find("selectall"), nullptr);
  // Numbers start at 1 with SelectAll, which leaves 0 to mean an unknown name.
  EXPECT_EQ(table.numberOf("Nothing"), 0u);
  EXPECT_EQ(table.printClipsAll, 19u);
  ArvCommand print(table.find("PrintClipsAll"));
  std::list<ArvCommand*> out;
  // Only the parts go into out, not the composite itself. They belong to the caller, which deletes
  // them below, while print lives on the stack.
  expandCommand(print, out);
  std::vector<std::string> got;
  for (ArvCommand* c : out) {
    got.push_back(c->info->name);
    delete c;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"PlaybackMode", "ActivateBin", "SelectAll", "PrintClips"}));
}

}  // namespace
