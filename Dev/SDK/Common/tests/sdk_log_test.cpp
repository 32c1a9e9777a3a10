// The SDK log: the TARNFELL_LOG switch, the log start, the module-version
// header and whole entries under concurrent writers.
//
// A library's log, once open, stays open for the life of the process. The
// logs opened here belong to the two probe libraries (each links the helpers
// as an SDK library does); this executable's own copy of the helpers is never
// started, so it shows the log switched off.
#include <SdkLog.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/clock.h"
#include "testing/scratch.h"

extern "C" bool SdkProbeA_StartLog(const WCHAR* logFileName);
extern "C" bool SdkProbeA_Print(const char* text);
extern "C" bool SdkProbeA_LogOn();
extern "C" bool SdkProbeB_StartLog(const WCHAR* logFileName);
extern "C" bool SdkProbeB_Print(const char* text);
extern "C" bool SdkProbeB_LogOn();
extern "C" bool SdkProbeA_PrintDialect(__int64 big, LONG small, const char* text);

namespace {

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void SetLogVariable(const std::string* value) {
  if (value) {
    SetEnvironmentVariableW(u"TARNFELL_LOG", Wide(*value).c_str());
  } else {
    SetEnvironmentVariableW(u"TARNFELL_LOG", nullptr);
  }
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Each probe library's log is started once per process, into one folder.
const std::string& LogParent() {
  static const std::string parent = [] {
    std::string p = testing_support::ScratchRoot() + "/logs";
    CreateDirectoryW(Wide(p).c_str(), nullptr);
    return p;
  }();
  return parent;
}
const std::string kProbeALog = "/Log/ProbeALog.txt";
const std::string kProbeBLog = "/Log/ProbeBLog.txt";

void StartProbeLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetLogVariable(&LogParent());
    ASSERT_TRUE(SdkProbeA_StartLog(u"\\ProbeALog.txt"));
    ASSERT_TRUE(SdkProbeB_StartLog(u"\\ProbeBLog.txt"));
    SetLogVariable(nullptr);
  });
}

const char* const kSiblings[] = {"TFFileAdapters.dll", "Pixpack.dll",     "Loomset3.dll",
                                 "Loomset.dll",        "TarnCapture.dll", "TarnSonyRS.dll"};

TEST(SdkLogSwitch, OffUnlessTheVariableNamesAFolder) {
  const std::string empty;
  const std::string tooLong(10240, 'x');  // needs 10241 characters with its end
  struct Case {
    const char* name;
    const std::string* value;
  } const cases[] = {{"unset", nullptr}, {"empty", &empty}, {"too long", &tooLong}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLogVariable(c.value);
    EXPECT_EQ(getEnvVar(), nullptr);
    EXPECT_FALSE(startSdkLog(u"\\OffLog.txt"));
    EXPECT_EQ(sdkLogObject(), nullptr);
    EXPECT_FALSE(logPrint("nothing %d\n", 1));
    EXPECT_FALSE(Exists("Log")) << "no folder beside the tests";
    EXPECT_FALSE(Exists(testing_support::ScratchRoot() + "/Log"));
  }
  SetLogVariable(nullptr);
}

TEST(SdkLogSwitch, LongestValueIsReadWhole) {
  std::string longest(10239, 'y');
  SetLogVariable(&longest);
  WCHAR* value = getEnvVar();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::u16string(value), Wide(longest));
  SetLogVariable(nullptr);
}

// The log starts with four lines for each sibling library; none is loaded in
// this process, so each reports result 1 and empty fields.
TEST(SdkLogStart, CreatesTheFolderAndFileAndWritesTheModuleHeader) {
  StartProbeLogs();
  EXPECT_TRUE(SdkProbeA_LogOn());
  ASSERT_TRUE(Exists(LogParent() + "/Log"));
  std::vector<std::string> lines = ReadLines(LogParent() + kProbeALog);
  ASSERT_GE(lines.size(), 24u);
  const std::regex stamp(R"(tm:-?\d+ (.*))");
  for (int m = 0; m < 6; ++m) {
    const std::string expected[4] = {
        std::string("ModuleInfo::getModuleInfo(") + kSiblings[m] + ") returned 1",
        "full path= ",
        "file version= ",
        "product version= ",
    };
    for (int k = 0; k < 4; ++k) {
      std::smatch match;
      const std::string& line = lines[m * 4 + k];
      ASSERT_TRUE(std::regex_match(line, match, stamp)) << line;
      EXPECT_EQ(match[1].str(), expected[k]);
    }
  }
}

TEST(SdkLogStart, EachLibraryKeepsItsOwnLog) {
  StartProbeLogs();
  EXPECT_TRUE(SdkProbeA_Print("only in A\n"));
  EXPECT_TRUE(SdkProbeB_Print("only in B\n"));
  EXPECT_EQ(sdkLogObject(), nullptr) << "this executable's own log stays off";
  EXPECT_FALSE(logPrint("nowhere\n"));

  auto contains = [](const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  std::vector<std::string> a = ReadLines(LogParent() + kProbeALog);
  std::vector<std::string> b = ReadLines(LogParent() + kProbeBLog);
  EXPECT_TRUE(contains(a, "only in A"));
  EXPECT_FALSE(contains(a, "only in B"));
  EXPECT_TRUE(contains(b, "only in B"));
  EXPECT_FALSE(contains(b, "only in A"));
  EXPECT_FALSE(contains(a, "nowhere"));
}

// A second start in the same library keeps the first log and what it holds;
// the variable read is echoed into it.
TEST(SdkLogStart, SecondStartKeepsTheOpenLog) {
  StartProbeLogs();
  ASSERT_TRUE(SdkProbeA_Print("before the second start\n"));
  size_t before = ReadLines(LogParent() + kProbeALog).size();

  SetLogVariable(&LogParent());
  EXPECT_FALSE(SdkProbeA_StartLog(u"\\ProbeALog.txt"));
  SetLogVariable(nullptr);
  ASSERT_TRUE(SdkProbeA_Print("after the second start\n"));

  std::vector<std::string> lines = ReadLines(LogParent() + kProbeALog);
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_NE(lines[0].find("ModuleInfo::getModuleInfo(TFFileAdapters.dll)"), std::string::npos);
  EXPECT_NE(lines[before].find("getEnvVar TARNFELL_LOG = " + LogParent()), std::string::npos)
      << lines[before];
  EXPECT_NE(lines[before + 1].find("after the second start"), std::string::npos);

  // The echo carries at most 199 bytes of the value.
  const std::string longValue = LogParent() + "/" + std::string(300, 'q');
  SetLogVariable(&longValue);
  EXPECT_FALSE(SdkProbeA_StartLog(u"\\ProbeALog.txt"));
  SetLogVariable(nullptr);
  lines = ReadLines(LogParent() + kProbeALog);
  ASSERT_EQ(lines.size(), before + 3);
  const std::string echo = lines.back().substr(lines.back().find(' ') + 1);
  EXPECT_EQ(echo, "getEnvVar TARNFELL_LOG = " + longValue.substr(0, 199));
}

// A log file is held exclusively while its log is open: a second open of the
// same file fails and leaves the first one writing.
TEST(SdkLogStart, OpenLogFileHoldsTheFileExclusively) {
  const std::u16string path = Wide(testing_support::ScratchRoot() + "/exclusive.txt");
  static SdkLog* first = nullptr;  // never freed, like every log object
  first = openLogFile(path.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->timeStamps, 1);
  EXPECT_EQ(openLogFile(path.c_str()), nullptr);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(first->file, "still mine\n", 11, &written, nullptr));
  EXPECT_EQ(ReadLines(testing_support::ScratchRoot() + "/exclusive.txt"),
            std::vector<std::string>{"still mine"});
  EXPECT_EQ(openLogFile(u"/no/such/folder/x.txt"), nullptr);
}

// Entries written by many threads at once come out whole, one per line, each
// with its own stamp, and the stamps never go back.
TEST(SdkLogWriters, ConcurrentEntriesStayWhole) {
  StartProbeLogs();
  size_t before = ReadLines(LogParent() + kProbeBLog).size();
  constexpr int kThreads = 6;
  constexpr int kEntries = 150;
  const std::string payload(3000, 'z');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int e = 0; e < kEntries; ++e) {
        std::string text =
            "writer " + std::to_string(t) + " entry " + std::to_string(e) + " " + payload + " end\n";
        SdkProbeB_Print(text.c_str());
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }

  std::vector<std::string> lines = ReadLines(LogParent() + kProbeBLog);
  ASSERT_EQ(lines.size(), before + kThreads * kEntries);
  std::map<std::pair<int, int>, int> seen;
  long long lastStamp = -1;
  for (size_t i = before; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    long long stampValue = 0;
    int writer = -1, number = -1, consumed = 0;
    ASSERT_EQ(sscanf(line.c_str(), "tm:%lld writer %d entry %d %n", &stampValue, &writer, &number, &consumed),
              3)
        << "line " << i << " does not start an entry";
    EXPECT_EQ(line.substr(static_cast<size_t>(consumed)), payload + " end")
        << "line " << i << " is not one whole entry";
    EXPECT_GE(stampValue, lastStamp);
    lastStamp = stampValue;
    ++seen[{writer, number}];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
}

TEST(ModuleInfoLookup, ReadsTheVersionsOfLoadedModules) {
  struct Case {
    const char* module;
    int result;
    const char16_t* fileVersion;
    const char* pathPart;
  } const cases[] = {
      {"SdkCommonProbeA.dll", 0, u"2.3.4.5", "SdkCommonProbeA"},
      {"SdkCommonProbeB.dll", 0, u"3.1.0.7", "SdkCommonProbeB"},
      {"NotLoadedAnywhere.dll", 1, u"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    ModuleInfo info;
    memset(&info, 0x55, sizeof info);  // every field must be cleared first
    EXPECT_EQ(ModuleInfo::getModuleInfo(c.module, &info), c.result);
    EXPECT_EQ(std::u16string(info.fileVersion), std::u16string(c.fileVersion));
    EXPECT_EQ(std::u16string(info.productVersion), std::u16string(c.fileVersion));
    std::u16string path(info.fullPath);
    if (c.pathPart) {
      EXPECT_NE(path.find(Wide(c.pathPart)), std::u16string::npos);
    } else {
      EXPECT_TRUE(path.empty());
    }
  }
}

// A module whose path fills the 256-character field exactly: the path is cut
// to the field with its terminator, nothing is written past the record, and
// the versions are still read from the whole path.
TEST(ModuleInfoLookup, PathOfTheFieldsLengthIsCutToTheField) {
  constexpr size_t kWanted = 256;
  const std::string fileName = "libSdkCommonProbeC.so";
  const std::string root = testing_support::ScratchRoot() + "/";
  // The module path reads in Windows form: a drive letter and colon in front.
  const size_t fill = kWanted - 2 - root.size() - 1 - fileName.size();
  const std::string folder = root + std::string(fill, 'm');
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string copy = folder + "/" + fileName;
  std::filesystem::copy_file(SDK_PROBE_C_PATH, copy);
  HMODULE module = LoadLibraryW(Wide(copy).c_str());
  ASSERT_NE(module, nullptr);

  std::vector<WCHAR> whole(1024, 0);
  ASSERT_EQ(GetModuleFileNameW(module, whole.data(), 1024), kWanted) << "the copy's path is not 256 long";

  struct {
    ModuleInfo info;
    WCHAR guard[8];
  } record;
  memset(&record, 0x55, sizeof record);
  EXPECT_EQ(ModuleInfo::getModuleInfo("SdkCommonProbeC.dll", &record.info), 0);
  EXPECT_EQ(std::u16string(record.info.fullPath), std::u16string(whole.data(), kWanted - 1));
  EXPECT_EQ(std::u16string(record.info.fileVersion), u"4.0.2.1");
  for (WCHAR g : record.guard) {
    ASSERT_EQ(g, 0x5555) << "written past the record";
  }
  FreeLibrary(module);
}

// In virtual time the counter stands where the test puts it: milliseconds are
// truncated, and a far-off counter value does not overflow on the way.
TEST(QpcTime, MillisecondsAreTruncatedAtAnyCounterValue) {
  struct Case {
    int64_t ns;
    __int64 ms;
  } const cases[] = {
      {0, 0},
      {999'999, 0},
      {1'000'000, 1},
      {1'234'567'999, 1234},
      {1'000'000'000'000'000'000, 1'000'000'000'000},  // about 31 years of uptime
  };
  for (const Case& c : cases) {
    tarn::clock::UseVirtual(c.ns);
    EXPECT_EQ(qpcMilliseconds(), c.ms) << c.ns << " ns";
  }
  tarn::clock::UseReal();
}

// An entry carries the counter's milliseconds, and the libraries' formats
// keep their Windows meaning (%I64d for 64 bits, %ld for a 32-bit LONG).
TEST(SdkLogWriters, EntryStampAndWindowsFormats) {
  StartProbeLogs();
  tarn::clock::UseVirtual(7'000'900'000);
  bool written = SdkProbeA_PrintDialect(-5'000'000'000LL, -7, "end");
  tarn::clock::UseReal();
  ASSERT_TRUE(written);
  std::vector<std::string> lines = ReadLines(LogParent() + kProbeALog);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "tm:7000 dialect -5000000000 -7 end");
}

// Milliseconds of the performance counter, truncated: bracketed by the counter
// read just before and just after.
TEST(QpcTime, MillisecondsFollowTheCounter) {
  LARGE_INTEGER frequency, before, after;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  ASSERT_GT(frequency.QuadPart, 0);
  for (int i = 0; i < 100; ++i) {
    QueryPerformanceCounter(&before);
    __int64 ms = qpcMilliseconds();
    QueryPerformanceCounter(&after);
    long double low = static_cast<long double>(before.QuadPart) * 1000.0L / frequency.QuadPart;
    long double high = static_cast<long double>(after.QuadPart) * 1000.0L / frequency.QuadPart;
    ASSERT_GE(ms, static_cast<__int64>(low));
    ASSERT_LE(ms, static_cast<__int64>(high));
  }
}

}  // namespace
