// Clip descriptions: a DPX or TGA sequence and a WAVE file bound into one
// clip, written and read through the factory, and the refusals when a piece
// is missing.
#include <gtest/gtest.h>
#include <loomset_defs.h>

#include <cstring>
#include <string>
#include <vector>

#include "../src/clipdesc/ARVFileAdapter.h"
#include "../src/tga/TGAAdapter.h"
#include "TFFileAdapters.h"
#include "sequence_test_support.h"
#include "testing/scratch.h"
#include "text_convert.h"

using namespace tffa_test;

namespace {

constexpr int kWidth = 720, kHeight = 576;
constexpr DWORD kImageBytes = kWidth * kHeight * 4;

std::u16string wide(const std::string& s) { return tffa::wideFromNarrow(s.c_str()); }

std::string readText(const std::string& path) {
  const std::vector<unsigned char> bytes = fileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TFFA_FileInfo dpxClipInfo(int channels) {
  TFFA_FileInfo info;
  info.hasVideo = 1;
  info.video_mode = int(VID_FMT_576I_5000);
  info.memory_format = MEM_FMT_DPX;
  info.file_format = 6;
  info.frame_width = kWidth;
  info.frame_height = kHeight;
  info.scaling = 1;
  info.start_frame_index = 100;
  info.hasAudio = channels > 0;
  info.bitsPerSample = 16;
  info.sampleRate = 48000;
  info.channels = channels;
  return info;
}

// Written through the factory as one clip, read back as one clip: the
// description, the media folder, both streams.
TEST(ClipDescription, BindsSequenceAndWaveBothWays) {
  const std::string root = makeFolder(testing_support::ScratchRoot() + "/clips");
  const std::string arv = root + "/take1.arv";
  TFFA_FileInfo info = dpxClipInfo(2);
  CTarnFormatAdapter* writer = CreateWriteFileAdapterW(wide(arv).c_str(), info);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(info.frameHeaderRoom, 2048);
  auto* clip = dynamic_cast<ARVFileAdapter*>(writer);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->mediaFolder(), wide(root + "/take1\\"));
  ASSERT_NE(clip->videoAdapter(), nullptr);
  ASSERT_NE(clip->audioAdapter(), nullptr);
  EXPECT_EQ(clip->videoAdapter()->adapterType(), TFFA_TYPE_DPX);
  EXPECT_EQ(clip->audioAdapter()->adapterType(), TFFA_TYPE_WAVE);

  WCHAR small[8];
  EXPECT_FALSE(clip->GetDescriptionPath(small, 8));  // does not fit: nothing written past the buffer
  WCHAR path[512];
  ASSERT_TRUE(clip->GetDescriptionPath(path, 512));
  EXPECT_EQ(std::u16string(path), wide(root + "/take1\\take1.arv"));

  Buffer frame = alignedBuffer(2048 + kImageBytes);
  std::vector<short> samples(1920 * 2);
  for (int f = 0; f < 2; ++f) {
    std::memset(frame.get() + 2048, 0x30 + f, kImageBytes);
    TFFA_DPXFrameInfo request;
    request.buffer = frame.get();
    request.dataOffset = 2048;
    EXPECT_EQ(clip->WriteVideoFrame(request), 1);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = short(i + f);
    EXPECT_EQ(clip->WriteAudioSamples(0, samples.data(), 0, 1920), 1);
  }
  EXPECT_EQ(clip->CloseWrite(0), 1);
  DeleteFormatAdapter(writer);

  const std::string media = root + "/take1/";
  EXPECT_EQ(
      readText(media + "take1.arv"),
      "Version 22570\r\nname take1.arv\r\nvideo take1.???????.dpx\r\naudio take1.wav\r\nvideo_mode 0\r\n"
      "scaling 1\r\nflip 0\r\nmemory_format 5\r\nfile_format 6\r\nframe_width 720\r\nframe_height 576\r\n"
      "start_frame_index 100\r\npair12 1\r\npair34 0\r\npair56 0\r\npair78 0\r\n");
  EXPECT_EQ(fileSize(media + "take1.0000100.dpx"), wholeSectors(media, 2048 + kImageBytes));
  EXPECT_EQ(fileSize(media + "take1.0000101.dpx"), wholeSectors(media, 2048 + kImageBytes));
  EXPECT_TRUE(fileExists(media + "take1.wav"));
  settleAfterWrite(media + "take1.0000101.dpx");

  // Opened by the description's path in the parent folder: the copy in the
  // clip's own folder wins.
  CTarnFormatAdapter* reader = CreateReadFileAdapterW(wide(arv).c_str(), false);
  ASSERT_NE(reader, nullptr);
  TFFA_FileInfo read;
  ASSERT_EQ(reader->GetFileInfo(read), 1);
  EXPECT_EQ(read.hasVideo, 1);
  EXPECT_EQ(read.frame_width, kWidth);
  EXPECT_EQ(read.memory_format, MEM_FMT_DPX);
  EXPECT_EQ(read.video_mode, int(VID_FMT_576I_5000));
  EXPECT_EQ(read.hasAudio, 1);
  EXPECT_EQ(read.channels, 2);
  EXPECT_EQ(read.sampleRate, 48000);
  EXPECT_EQ(read.sampleCount, 3840);
  EXPECT_EQ(reader->GetFrameCount(), 2);
  EXPECT_EQ(reader->GetAudioSampleCount(), 3840);
  EXPECT_EQ(reader->Seek(1, 1920), 3);
  TFFA_DPXFrameInfo request;
  request.buffer = frame.get();
  ASSERT_EQ(reader->ReadVideoFrame(request), 1);
  EXPECT_EQ(frame[request.dataOffset], 0x31);
  std::vector<short> back(1920 * 2);
  ASSERT_EQ(reader->ReadAudioSamples(0, back.data(), 0, 1920), 1920);  // the WAVE adapter answers the count
  EXPECT_EQ(back[5], 6);
  EXPECT_EQ(reader->CloseRead(), 1);
  DeleteFormatAdapter(reader);
}

struct NamingCase {
  int fileFormat;
  int channels;
  const char* video;
  const char* audio;
  const char* pairs;  // pair12..pair78
};

class ClipDescriptionNames : public ::testing::TestWithParam<NamingCase> {};

// Media names and audio pairs by file format and channel count; formats this
// adapter does not bind get a description and no sub-adapter.
TEST_P(ClipDescriptionNames, RecordsNamesAndPairs) {
  const NamingCase c = GetParam();
  const std::string root = makeFolder(testing_support::ScratchRoot() + "/names" +
                                      std::to_string(c.fileFormat) + "_" + std::to_string(c.channels));
  ARVFileAdapter clip;
  ASSERT_TRUE(clip.SetClipPath(wide(root + "/c.arv").c_str()));
  TFFA_FileInfo info = dpxClipInfo(c.channels);
  info.file_format = c.fileFormat;
  info.hasVideo = c.fileFormat != 10;
  const bool avi = c.fileFormat == 7 || c.fileFormat == 13;
  info.memory_format = c.fileFormat == 12 ? MEM_FMT_BGR
                       : c.fileFormat == 8 ? MEM_FMT_ARGB_PC
                       : avi               ? MEM_FMT_2VUY
                                           : MEM_FMT_DPX;
  EXPECT_EQ(clip.SetFileInfo(info), 1);
  EXPECT_EQ(clip.videoName(), wide(c.video));
  EXPECT_EQ(clip.audioName(), wide(c.audio));
  EXPECT_EQ(clip.videoAdapter() != nullptr, *c.video != 0);
  EXPECT_EQ(clip.audioAdapter() != nullptr, *c.audio != 0 && std::string(c.audio) != c.video);
  const std::string text = readText(root + "/c/c.arv");
  EXPECT_NE(text.find(std::string("video ") + c.video + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(c.pairs), std::string::npos) << text;
  clip.CloseWrite(0);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ClipDescriptionNames,
    ::testing::Values(
        NamingCase{4, 2, "c.???????.dpx", "c.wav", "pair12 1\r\npair34 0\r\npair56 0\r\npair78 0"},
        NamingCase{3, 8, "c.???????.cin", "c.wav", "pair12 1\r\npair34 1\r\npair56 1\r\npair78 1"},
        NamingCase{12, 1, "c.???????.tga", "c.wav", "pair12 0\r\npair34 0\r\npair56 0\r\npair78 0"},
        NamingCase{8, 0, "c.???????.tga", "", "pair12 0\r\npair34 0"},
        NamingCase{10, 6, "", "c.wav", "pair12 1\r\npair34 1\r\npair56 1\r\npair78 0"},
        NamingCase{2, 2, "", "", "pair12 1"},   // QuickTime
        NamingCase{7, 2, "c.avi", "c.avi", "pair12 1"},  // AVI, the sound in the same file
        NamingCase{13, 0, "c.avi", "", "pair12 0"},
        NamingCase{9, 2, "", "", "pair12 1"}),  // MPEG-2
    [](const auto& info) {
      return "format" + std::to_string(info.param.fileFormat) + "_" + std::to_string(info.param.channels);
    });

// A description written by the main application (another version, more
// keys) for a TGA sequence: the clip takes the video mode of the description,
// as a Targa file carries none.
TEST(ClipDescription, ReadsApplicationDescriptionOfTgaClip) {
  const std::string root = makeFolder(testing_support::ScratchRoot() + "/appclip");
  {
    TGAAdapter tga;
    ASSERT_EQ(tga.SetFileName((root + "/shot.0000000.tga").c_str()), 1);
    TFFA_TGAFileInfo info;
    info.hasVideo = 1;
    info.video_mode = int(VID_FMT_1080P_2500);
    info.memory_format = MEM_FMT_BGR;
    ASSERT_EQ(tga.SetFileInfo(info), 1);
    ASSERT_EQ(tga.OpenWrite(0), 1);
    Buffer frame = alignedBuffer(32 + 1920 * 1080 * 3);
    TFFA_VideoFrameInfo request(frame.get(), 32);
    ASSERT_EQ(tga.WriteVideoFrame(request), 1);
    ASSERT_EQ(tga.CloseWrite(0), 1);
  }
  settleAfterWrite(root + "/shot.0000000.tga");
  const std::string text =
      "Version 14393\r\nname shot.arv\r\nvideo shot.???????.tga\r\naudio \r\nvideo_mode 11\r\nin "
      "00:00:00:00\r\n"
      "tracks 1\r\nendclip\r\n";
  writeBytes(root + "/shot.arv", std::vector<unsigned char>(text.begin(), text.end()));
  CTarnFormatAdapter* clip = CreateReadFileAdapterW(wide(root + "/shot.arv").c_str(), false);
  ASSERT_NE(clip, nullptr);
  TFFA_FileInfo info;
  ASSERT_EQ(clip->GetFileInfo(info), 1);
  EXPECT_EQ(info.file_format, 12);
  EXPECT_EQ(info.video_mode, int(VID_FMT_1080P_2500));
  EXPECT_EQ(info.timeScale, 25000.0);
  EXPECT_EQ(info.frameDuration, 1000.0);
  EXPECT_EQ(info.hasAudio, 0);
  EXPECT_EQ(clip->GetFrameCount(), 1);
  DeleteFormatAdapter(clip);
}

// Missing pieces give false, not an empty clip.
TEST(ClipDescription, MissingPiecesAreRefused) {
  const std::string root = makeFolder(testing_support::ScratchRoot() + "/clipdesc_missing");
  auto describe = [&](const std::string& name, const std::string& body) {
    writeBytes(root + "/" + name + ".arv", std::vector<unsigned char>(body.begin(), body.end()));
    ARVFileAdapter clip;
    EXPECT_TRUE(clip.SetClipPath(wide(root + "/" + name + ".arv").c_str()));
    return clip.OpenRead(0);
  };
  EXPECT_EQ(describe("novideo", "Version 22570\r\nvideo novideo.???????.dpx\r\naudio \r\n"), 0);
  EXPECT_EQ(describe("noaudio", "Version 22570\r\nvideo \r\naudio noaudio.wav\r\n"), 0);
  EXPECT_EQ(describe("empty", "Version 22570\r\nname empty.arv\r\n"), 0);
  // Descriptions as their own media, or a ring of two: refused, not opened
  // over and over until the stack runs out.
  EXPECT_EQ(describe("self", "Version 22570\r\nvideo self.arv\r\n"), 0);
  EXPECT_EQ(describe("selfaudio", "Version 22570\r\nvideo \r\naudio selfaudio.arv\r\n"), 0);
  const std::string ringb = "Version 22570\r\nvideo ringa.arv\r\n";
  writeBytes(root + "/ringb.arv", std::vector<unsigned char>(ringb.begin(), ringb.end()));
  EXPECT_EQ(describe("ringa", "Version 22570\r\nvideo ringb.arv\r\n"), 0);
  ARVFileAdapter absent;
  ASSERT_TRUE(absent.SetClipPath(wide(root + "/absent.arv").c_str()));
  EXPECT_EQ(absent.OpenRead(0), 0);

  // The clip's folder cannot be made: a file of that name is in the way.
  writeBytes(root + "/blocked", {1});
  ARVFileAdapter blocked;
  ASSERT_TRUE(blocked.SetClipPath(wide(root + "/blocked.arv").c_str()));
  TFFA_FileInfo info = dpxClipInfo(2);
  EXPECT_EQ(blocked.SetFileInfo(info), 0);
  EXPECT_EQ(blocked.videoAdapter(), nullptr);
  EXPECT_EQ(CreateWriteFileAdapterW(wide(root + "/blocked.arv").c_str(), info), nullptr);

  // A sub-adapter that refuses: DPX without a video mode of the table.
  ARVFileAdapter refused;
  ASSERT_TRUE(refused.SetClipPath(wide(root + "/refused.arv").c_str()));
  info.video_mode = TFFA_NO_VIDEO_MODE;
  EXPECT_EQ(refused.SetFileInfo(info), 0);

  // Names without a folder or an extension.
  ARVFileAdapter bare;
  EXPECT_FALSE(bare.SetClipPath(u"take.arv"));
  EXPECT_EQ(bare.clipName(), u"take");
  EXPECT_EQ(bare.SetFileInfo(info), 0);
  WCHAR path[64];
  EXPECT_FALSE(bare.GetDescriptionPath(path, 64));
  ARVFileAdapter noDot;
  EXPECT_FALSE(noDot.SetClipPath(u"D:\\clips\\take"));
  EXPECT_TRUE(noDot.clipName().empty());
}

// A description that names a description, itself or one naming it back, is
// refused; it once recursed through the factory until the stack overflowed.
TEST(ClipDescription, DescriptionNamingADescriptionIsRefused) {
  const std::string root = makeFolder(testing_support::ScratchRoot() + "/clipdesc_loop");
  auto describe = [&](const std::string& name, const std::string& video, const std::string& audio) {
    const std::string body = "Version 22570\r\nvideo " + video + "\r\naudio " + audio + "\r\n";
    writeBytes(root + "/" + name + ".arv", std::vector<unsigned char>(body.begin(), body.end()));
  };
  describe("self", "self.arv", "");
  describe("selfsound", "", "selfsound.ARV");
  describe("ping", "pong.arv", "");
  describe("pong", "ping.arv", "");
  for (const char* name : {"self", "selfsound", "ping", "pong"}) {
    SCOPED_TRACE(name);
    const std::u16string path = wide(root + "/" + name + ".arv");
    ARVFileAdapter clip;
    ASSERT_TRUE(clip.SetClipPath(path.c_str()));
    EXPECT_EQ(clip.OpenRead(0), 0);
    EXPECT_EQ(clip.videoAdapter(), nullptr);
    EXPECT_EQ(clip.GetFrameCount(), 0);
    EXPECT_EQ(CreateReadFileAdapterW(path.c_str(), false), nullptr);
  }
}

// The media folder is there but the description cannot be written in it: the
// clip is refused rather than captured without its description.
TEST(ClipDescription, UnwritableDescriptionIsRefused) {
  const std::string root = makeFolder(testing_support::ScratchRoot() + "/clipdesc_unwritable");
  makeFolder(root + "/take1");
  makeFolder(root + "/take1/take1.arv");  // a folder where the description goes
  ARVFileAdapter clip;
  ASSERT_TRUE(clip.SetClipPath(wide(root + "/take1.arv").c_str()));
  TFFA_FileInfo info = dpxClipInfo(2);
  EXPECT_EQ(clip.SetFileInfo(info), 0);
  EXPECT_FALSE(clip.CreateMediaFiles(true));
  EXPECT_EQ(clip.videoAdapter(), nullptr);
  EXPECT_EQ(CreateWriteFileAdapterW(wide(root + "/take1.arv").c_str(), info), nullptr);
}

}  // namespace
