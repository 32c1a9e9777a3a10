// The path-based factories, driven through a recording adapter put in the
// place of a table row's factory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TFFileAdapters.h"
#include "clip_path_adapter.h"
#include "format_table.h"

namespace {

// What the last spy saw, and how the next one answers.
struct SpyScript {
  // Field order matters here: ReadAdapters fills this struct by position, so {1, 1, 0, 1, true, 0}
  // makes OpenRead the step that fails. The defaults let every step succeed.
  int setFileInfo = 1;
  int openWrite = 1;
  int openRead = 1;
  int getFileInfo = 1;
  bool reportsVideo = true;
  int headerRoom = 2048;
};
struct SpyLog {
  std::string name;
  std::u16string clipPath;
  std::vector<std::string> calls;
  // Stays 0 until a record arrives, which is how ReadAdapters sees that a failed open is not
  // followed by GetFileInfo.
  int infoKind = 0;
  TFFA_FileInfo info;  // the fields of the record SetFileInfo got
  bool sharedRead = false;
  int deleted = 0;
};
// The factory builds the adapter itself and may delete it before the test can look, so both the
// answers and the log live outside the spy. Calls pile up in the log until a test assigns a fresh
// SpyLog.
SpyScript script;
SpyLog seen;

// The base is a parameter so that the same recording serves plain adapters and, through ClipSpy,
// those named by SetClipPath.
template <typename Base>
class Spy : public Base {
 public:
  // Counting deletions lets the failure tests check that a factory returning null has freed the
  // adapter it made, exactly once.
  ~Spy() override { ++seen.deleted; }
  int SetFileName(const char* path) override {
    seen.calls.push_back("SetFileName");
    seen.name = path;
    return CTarnFormatAdapter::SetFileName(path);
  }
  int OpenWrite(int) override {
    seen.calls.push_back("OpenWrite");
    return script.openWrite;
  }
  // Copies field by field, so the log does not depend on how long the caller's record lives.
  int SetFileInfo(Info& info) override {
    seen.calls.push_back("SetFileInfo");
    seen.infoKind = info.kind;
    // The cast is unchecked and holds only while the factories pass a TFFA_FileInfo or a type
    // derived from it.
    auto& r = static_cast<TFFA_FileInfo&>(info);
    seen.info.hasVideo = r.hasVideo;
    seen.info.frame_width = r.frame_width;
    seen.info.video_mode = r.video_mode;
    seen.info.memory_format = r.memory_format;
    seen.info.frameBytes = r.frameBytes;
    seen.info.timeCodeMode = r.timeCodeMode;
    seen.info.hasAudio = r.hasAudio;
    seen.info.sampleRate = r.sampleRate;
    seen.info.samplesPerChunk = r.samplesPerChunk;
    seen.info.expectedFrames = r.expectedFrames;
    seen.info.scaling = r.scaling;
    seen.info.start_frame_index = r.start_frame_index;
    // The kind must be tested before this cast, since only the QuickTime record has a timeCode. A
    // track flag of 1 with mode 3 gives 1 * 100 + 3 = 103.
    if (info.kind == kInfoQuickTime) {
      auto& qt = static_cast<TFFA_QuickTimeInfo&>(info);
      seen.info.quickTimeMarker = qt.timeCode.hasTimeCodeTrack * 100 + qt.timeCode.start.mode;
    }
    // Written before the scripted result is returned, so the caller's record gets the value even
    // when SetFileInfo refuses.
    r.frameHeaderRoom = script.headerRoom;
    return script.setFileInfo;
  }
  int OpenRead(int) override {
    seen.calls.push_back("OpenRead");
    // Sampled inside OpenRead, which shows that the sharing flag was set before the open. The
    // this-> is needed because the base depends on the template parameter.
    seen.sharedRead = this->sharedRead();
    return script.openRead;
  }
  int GetFileInfo(Info& info) override {
    seen.calls.push_back("GetFileInfo");
    seen.infoKind = info.kind;
    // Only hasVideo is answered; hasAudio keeps what the caller put there, so the "no streams"
    // case relies on it starting out as zero.
    static_cast<TFFA_FileInfo&>(info).hasVideo = script.reportsVideo ? 1 : 0;
    return script.getFileInfo;
  }
};

class ClipSpy : public Spy<ClipPathAdapter> {
 public:
  bool SetClipPath(const WCHAR* path) override {
    seen.calls.push_back("SetClipPath");
    seen.clipPath = path;
    return true;
  }
};

CTarnFormatAdapter* makeSpy() { return new Spy<CTarnFormatAdapter>(); }
CTarnFormatAdapter* makeClipSpy() { return new ClipSpy(); }

class FactoryPaths : public testing::Test {
 protected:
  void SetUp() override {
    script = SpyScript();
    seen = SpyLog();
    // These are table rows, not adapter types: row 4 is Cineon with type 5, and row 5 is DPX with
    // type 4. Row 10 gets the clip spy because its factory result is named through SetClipPath.
    for (int row : {1, 2, 4, 5, 6, 7, 10}) replaceFactoryRow(row, row == 10 ? makeClipSpy : makeSpy);
  }
  // gtest runs this even after an ASSERT has ended the test early, so each replaced row still gets
  // its null call.
  void TearDown() override {
    for (auto& [row, f] : saved) tffa::replaceFactoryForTesting(row, nullptr);
  }
  void replaceFactoryRow(int row, tffa::AdapterFactory f) {
    tffa::replaceFactoryForTesting(row, f);
    saved.emplace_back(row, f);
  }
  // Holds the spy factory put in each row, not the one it displaced; TearDown uses just the row
  // number.
  std::vector<std::pair<int, tffa::AdapterFactory>> saved;
};

using Calls = std::vector<std::string>;

TEST_F(FactoryPaths, WriteAdapterFromADescription) {
  TFFA_FileInfo info;
  info.hasVideo = 1;
  info.frame_width = 2048;
  info.video_mode = 19;
  info.memory_format = 5;
  info.frameBytes = 12345;
  info.timeCodeMode = 4;
  info.hasAudio = 1;
  info.sampleRate = 48000;
  info.samplesPerChunk = 1600;
  info.expectedFrames = 500;  // not copied
  info.scaling = 7;
  info.start_frame_index = 86400;
  CTarnFormatAdapter* a = CreateWriteFileAdapterW(u"D:\\shots\\take_0000123.DPX", info);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(seen.name, "D:\\shots\\take_0000123.dpx");  // writing keeps the digits
  EXPECT_EQ(seen.calls, (Calls{"SetFileName", "SetFileInfo", "OpenWrite"}));
  EXPECT_EQ(seen.infoKind, kInfoDPX);
  EXPECT_EQ(seen.info.frame_width, 2048);
  EXPECT_EQ(seen.info.video_mode, 19);
  EXPECT_EQ(seen.info.memory_format, 5);
  EXPECT_EQ(seen.info.frameBytes, 12345);
  // The caller asked for mode 4, but the DPX record arrives with 0. WriteAdapterRecordPerType
  // shows the mode reaching the QuickTime record's time code.
  EXPECT_EQ(seen.info.timeCodeMode, 0);
  EXPECT_EQ(seen.info.sampleRate, 48000);
  EXPECT_EQ(seen.info.samplesPerChunk, 1600);
  EXPECT_EQ(seen.info.expectedFrames, 0);
  EXPECT_EQ(seen.info.scaling, 7);
  EXPECT_EQ(seen.info.start_frame_index, 86400);
  EXPECT_EQ(info.frameHeaderRoom, 2048);  // the writer's answer comes back
  DeleteFormatAdapter(a);
  EXPECT_EQ(seen.deleted, 1);
}

TEST_F(FactoryPaths, WriteAdapterRecordPerType) {
  const struct {
    const char16_t* path;
    int kind;
    int timeCodeMark;  // has-track flag x 100 + mode, QuickTime only
    Calls calls;
  } cases[] = {
      {u"C:\\a.mov", kInfoQuickTime, 103, {"SetFileName", "SetFileInfo", "OpenWrite"}},
      {u"C:\\a.wav", kInfoFile, 0, {"SetFileName", "SetFileInfo", "OpenWrite"}},
      {u"C:\\a.avi", kInfoAVI, 0, {"SetFileName", "SetFileInfo", "OpenWrite"}},
      {u"C:\\a.cin", kInfoCineon, 0, {"SetFileName", "SetFileInfo", "OpenWrite"}},
      {u"C:\\a.arv", kInfoFile, 0, {"SetClipPath", "SetFileInfo"}},  // never opened here
  };
  for (const auto& c : cases) {
    // Each path is exactly 8 characters long, as in C:\a.mov, so a longer one added to the table
    // would be cut in the trace.
    SCOPED_TRACE(std::string(c.path, c.path + 8));
    seen = SpyLog();
    TFFA_FileInfo info;
    info.hasVideo = 1;
    info.timeCodeMode = 3;
    CTarnFormatAdapter* a = CreateWriteFileAdapterW(c.path, info);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(seen.calls, c.calls);
    EXPECT_EQ(seen.infoKind, c.kind);
    if (c.kind == kInfoQuickTime) {
      EXPECT_EQ(seen.info.quickTimeMarker, c.timeCodeMark);
    }
    DeleteFormatAdapter(a);
  }
  // The log still holds the last case, so the .arv row must stay at the end of the table.
  EXPECT_EQ(seen.clipPath, u"C:\\a.arv");
}

TEST_F(FactoryPaths, WriteAdapterFailures) {
  // Neither stream: named, not set up, not opened.
  TFFA_FileInfo none;
  CTarnFormatAdapter* a = CreateWriteFileAdapterW(u"C:\\a.mov", none);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(seen.calls, (Calls{"SetFileName"}));
  DeleteFormatAdapter(a);

  TFFA_FileInfo info;
  // One stream is enough to get past the "neither stream" exit above, so the scripted refusals are
  // reached.
  info.hasAudio = 1;
  const struct {
    const char* what;
    int setFileInfo, openWrite;
    Calls calls;
  } cases[] = {
      {"SetFileInfo refuses", 0, 1, {"SetFileName", "SetFileInfo"}},
      {"OpenWrite refuses", 1, 0, {"SetFileName", "SetFileInfo", "OpenWrite"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seen = SpyLog();
    script.setFileInfo = c.setFileInfo;
    script.openWrite = c.openWrite;
    // A value the spy never writes, so finding 2048 afterwards proves the answer was copied back
    // although the factory returned null.
    info.frameHeaderRoom = -1;
    EXPECT_EQ(CreateWriteFileAdapterW(u"C:\\a.avi", info), nullptr);
    EXPECT_EQ(seen.calls, c.calls);
    EXPECT_EQ(seen.deleted, 1);
    EXPECT_EQ(info.frameHeaderRoom, 2048);
  }
}

TEST_F(FactoryPaths, ReadAdapters) {
  const struct {
    const char* what;
    SpyScript script;
    bool made;
  } cases[] = {
      {"opens", SpyScript(), true},
      {"open fails", {1, 1, 0, 1, true, 0}, false},
      {"description fails", {1, 1, 1, 0, true, 0}, false},
      {"no streams", {1, 1, 1, 1, false, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = c.script;
    seen = SpyLog();
    CTarnFormatAdapter* a = CreateReadFileAdapterW(u"D:\\s\\frame_0086400.tga", true);
    EXPECT_EQ(a != nullptr, c.made);
    // Naming comes before opening, so the seven digits are masked in the failing cases as well.
    EXPECT_EQ(seen.name, "D:\\s\\frame_???????.tga");
    EXPECT_TRUE(seen.sharedRead);
    EXPECT_EQ(seen.infoKind, c.script.openRead ? kInfoTGA : 0);
    // For the failing cases this passes null, and the single deletion counted below was made by
    // the factory.
    DeleteFormatAdapter(a);
    EXPECT_EQ(seen.deleted, 1);
  }
  // The narrow form masks any run of digits and needs no good description.
  script = SpyScript();
  seen = SpyLog();
  CTarnFormatAdapter* a = CreateFileAdapter("D:\\s\\shot0042.cin", false, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(seen.name, "D:\\s\\shot????.cin");
  EXPECT_EQ(seen.calls, (Calls{"SetFileName", "OpenRead", "GetFileInfo"}));
  EXPECT_FALSE(seen.sharedRead);
  DeleteFormatAdapter(a);
  seen = SpyLog();
  // The second argument chooses writing: the digits of clip01 stay and the spy sees OpenWrite
  // without any SetFileInfo.
  a = CreateFileAdapter("D:\\s\\clip01.mov", true, false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(seen.name, "D:\\s\\clip01.mov");
  EXPECT_EQ(seen.calls, (Calls{"SetFileName", "OpenWrite"}));
  DeleteFormatAdapter(a);
  script.openWrite = 0;
  EXPECT_EQ(CreateFileAdapter("D:\\s\\clip01.mov", true, false), nullptr);
  // A clip description reads through its own naming operation.
  script = SpyScript();
  seen = SpyLog();
  a = CreateReadFileAdapterW(u"D:\\s\\clip.arv", false);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(seen.clipPath, u"D:\\s\\clip.arv");
  EXPECT_EQ(seen.infoKind, kInfoFile);
  DeleteFormatAdapter(a);
}

}  // namespace
