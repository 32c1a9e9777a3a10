// The clip reader on a virtual card: clips written by the file adapters
// (QuickTime, AVI, a DPX sequence with a WAVE file) play out in list order,
// every frame once, with their audio; skipping, pausing and resuming keep the
// order; the single-frame read stays inside the clip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TFFileAdapters.h"
#include "playback_test_support.h"
#include "testing/scratch.h"

using namespace playback_test;

namespace {

constexpr int kSamplesPerFrame = 1920;  // 25 frames a second
constexpr int kChannels = 2;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], AlignedFree>;
Buffer AlignedBuffer(size_t bytes) {
  const size_t rounded = (bytes + 4095) / 4096 * 4096 + 4096;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, rounded));
  std::memset(p, 0, rounded);
  return Buffer(p);
}

// The tag in a frame's first 8 bytes: clip and frame number.
uint64_t Tag(int clip, int frame) { return 0x7A6E0000'00000000ull | uint64_t(clip) << 16 | uint64_t(frame); }
int16_t Sample(int clip, int index, int channel) {
  return int16_t((clip * 7919 + index * 3 + channel) & 0x7FFF);
}

enum class Kind { QuickTime, Avi, Dpx };

// A clip on disk, opened for reading.
struct Clip {
  Kind kind;
  int number;
  int frames;
  CTarnFormatAdapter* video = nullptr;
  CTarnFormatAdapter* audio = nullptr;
  DWORD frameBytes = 0;
  DWORD memoryFormat = 0;
  ~Clip() {
    if (audio && audio != video) DeleteFormatAdapter(audio);
    if (video) DeleteFormatAdapter(video);
  }
  ReaderClip Record(DWORD start = 0, DWORD end = ~0u) const {
    ReaderClip r{};
    r.videoAdapter = video;
    r.dpx = kind == Kind::Dpx;
    r.videoBytes = frameBytes;
    r.videoMode = kMode;
    r.memoryFormat = memoryFormat;
    r.startFrame = start;
    r.endFrame = end == ~0u ? DWORD(frames) : end;
    r.audioAdapter = audio;
    r.audioChannelMask = 0x3;
    return r;
  }
};

std::vector<int16_t> ClipAudio(int clip, int firstFrame, int frames) {
  std::vector<int16_t> pcm;
  for (int s = firstFrame * kSamplesPerFrame; s < (firstFrame + frames) * kSamplesPerFrame; ++s)
    for (int c = 0; c < kChannels; ++c) pcm.push_back(Sample(clip, s, c));
  return pcm;
}

bool WriteAudio(CTarnFormatAdapter* writer, int clip, int frame) {
  std::vector<int16_t> pcm = ClipAudio(clip, frame, 1);
  return writer->WriteAudioSamples(0, pcm.data(), 0, kSamplesPerFrame) == 1;
}

std::unique_ptr<Clip> MakeClip(Kind kind, int number, int frames) {
  auto clip = std::make_unique<Clip>();
  clip->kind = kind;
  clip->number = number;
  clip->frames = frames;
  const std::string root = testing_support::ScratchRoot();
  std::string videoPath, audioPath;
  int type = 0, headerRoom = 0;
  const int memoryFormat = kind == Kind::Dpx ? MEM_FMT_DPX : MEM_FMT_V210;
  CTarnFormatAdapter* writer = nullptr;
  CTarnFormatAdapter* audioWriter = nullptr;
  if (kind == Kind::QuickTime) {
    type = TFFA_TYPE_QUICKTIME;
    videoPath = root + "/clip" + std::to_string(number) + ".mov";
    writer = CreateFormatAdapter(type);
    writer->SetFileName(videoPath.c_str());
    TFFA_QuickTimeInfo info;
    info.hasVideo = 1;
    info.video_mode = kMode;
    info.memory_format = memoryFormat;
    info.hasAudio = 1;
    info.bitsPerSample = 16;
    info.sampleRate = 48000;
    info.channels = kChannels;
    if (writer->SetFileInfo(info) != 1) return nullptr;
    headerRoom = info.frameHeaderRoom;
  } else if (kind == Kind::Avi) {
    type = TFFA_TYPE_AVI;
    videoPath = root + "/clip" + std::to_string(number) + ".avi";
    writer = CreateFormatAdapter(type);
    writer->SetFileName(videoPath.c_str());
    TFFA_AVIFileInfo info;
    info.hasVideo = 1;
    info.video_mode = kMode;
    info.memory_format = memoryFormat;
    info.hasAudio = 1;
    info.bitsPerSample = 16;
    info.sampleRate = 48000;
    info.channels = kChannels;
    if (writer->SetFileInfo(info) != 1) return nullptr;
    headerRoom = info.frameHeaderRoom;
  } else {
    type = TFFA_TYPE_DPX;
    const std::string folder = root + "/dpx" + std::to_string(number);
    mkdir(folder.c_str(), 0755);
    videoPath = folder + "/clip.0000000.dpx";
    writer = CreateFormatAdapter(type);
    writer->SetFileName(videoPath.c_str());
    TFFA_DPXFileInfo info;
    info.hasVideo = 1;
    info.video_mode = kMode;
    info.memory_format = memoryFormat;
    if (writer->SetFileInfo(info) != 1) return nullptr;
    headerRoom = info.frameHeaderRoom;
    audioPath = root + "/clip" + std::to_string(number) + ".wav";
    audioWriter = CreateFormatAdapter(TFFA_TYPE_WAVE);
    audioWriter->SetFileName(audioPath.c_str());
    TFFA_WaveFileInfo wave;
    wave.hasAudio = 1;
    wave.bitsPerSample = 16;
    wave.sampleRate = 48000;
    wave.channels = kChannels;
    if (audioWriter->SetFileInfo(wave) != 1 || audioWriter->OpenWrite(0) != 1) return nullptr;
  }
  if (writer->OpenWrite(0) != 1) return nullptr;
  const size_t bytes = size_t(writer->GetFrameSize());
  Buffer buffer = AlignedBuffer(size_t(headerRoom) + bytes);
  for (int f = 0; f < frames; ++f) {
    uint8_t* pixels = buffer.get() + headerRoom;
    for (size_t i = 0; i < bytes; ++i) pixels[i] = uint8_t(i * 13 + f * 5 + number);
    const uint64_t tag = Tag(number, f);
    std::memcpy(pixels, &tag, sizeof tag);
    TFFA_DPXFrameInfo dpx;
    TFFA_VideoFrameInfo plain(buffer.get(), headerRoom);
    dpx.buffer = buffer.get();
    dpx.dataOffset = headerRoom;
    dpx.timeCode = DWORD(f);
    Info& request = kind == Kind::Dpx ? static_cast<Info&>(dpx) : static_cast<Info&>(plain);
    if (writer->WriteVideoFrame(request) != 1) return nullptr;
    if (!WriteAudio(audioWriter ? audioWriter : writer, number, f)) return nullptr;
  }
  if (writer->CloseWrite(0) != 1) return nullptr;
  DeleteFormatAdapter(writer);
  if (audioWriter) {
    if (audioWriter->CloseWrite(0) != 1) return nullptr;
    DeleteFormatAdapter(audioWriter);
  }

  clip->video = CreateFormatAdapter(type);
  if (clip->video->SetFileName(videoPath.c_str()) != 1 || clip->video->OpenRead(0) != 1) return nullptr;
  clip->frameBytes = DWORD(bytes);
  clip->memoryFormat = DWORD(memoryFormat);
  if (audioWriter) {
    clip->audio = CreateFormatAdapter(TFFA_TYPE_WAVE);
    if (clip->audio->SetFileName(audioPath.c_str()) != 1 || clip->audio->OpenRead(0) != 1) return nullptr;
  } else {
    clip->audio = clip->video;
  }
  return clip;
}

class Reader : public CardFixture {
 protected:
  void SetUp() override {
    CardFixture::SetUp();
    Configure();
    m_clips.push_back(MakeClip(Kind::QuickTime, 1, 4));
    m_clips.push_back(MakeClip(Kind::Avi, 2, 3));
    m_clips.push_back(MakeClip(Kind::Dpx, 3, 3));
    for (const auto& clip : m_clips) ASSERT_NE(clip, nullptr);
  }
  void TearDown() override {
    m_bench.SetAutoStep(true);
    TarnPlaybackReaderStop(m_handle);
    TarnPlaybackStop(m_handle);
    TarnPlaybackReaderClear(m_handle);
    CardFixture::TearDown();
    m_clips.clear();
  }
  void AddAll() {
    TarnPlaybackReaderClear(m_handle);
    for (const auto& clip : m_clips) {
      ReaderClip record = clip->Record();
      TarnPlaybackReaderAdd(m_handle, &record);
    }
  }
  std::vector<uint64_t> OnAir() {
    std::vector<uint64_t> tags;
    for (const auto& frame : m_card.Displayed(0)) {
      uint64_t tag = 0;
      if (frame.head.size() >= 8) std::memcpy(&tag, frame.head.data(), 8);
      tags.push_back(tag);
    }
    return tags;
  }
  bool ReaderActive() {
    PlaybackInfo info{};
    TarnPlaybackGetVideoPlaybackInfo(m_handle, &info);
    return info.readerActive != 0;
  }
  // Every frame of the clips (by index into m_clips) from `first` of the first.
  std::vector<uint64_t> Expected(const std::vector<int>& clips, int first = 0) {
    std::vector<uint64_t> tags;
    for (size_t i = 0; i < clips.size(); ++i) {
      const Clip& c = *m_clips[size_t(clips[i])];
      for (int f = i == 0 ? first : 0; f < c.frames; ++f) tags.push_back(Tag(c.number, f));
    }
    return tags;
  }
  std::vector<int16_t> ExpectedAudio(const std::vector<int>& clips, int first = 0) {
    std::vector<int16_t> pcm;
    for (size_t i = 0; i < clips.size(); ++i) {
      const Clip& c = *m_clips[size_t(clips[i])];
      const int from = i == 0 ? first : 0;
      std::vector<int16_t> part = ClipAudio(c.number, from, c.frames - from);
      pcm.insert(pcm.end(), part.begin(), part.end());
    }
    return pcm;
  }
  // Runs the card until `frames` frames went out and the reader ended.
  void PlayOut(size_t frames, size_t samples) {
    RunningClock clock(m_bench);
    EXPECT_TRUE(Eventually([&] { return OnAir().size() >= frames && !ReaderActive(); }));
    EXPECT_TRUE(Eventually([&] { return m_card.PlayedAudio().size() >= samples; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more arrives
    EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
  }

  std::vector<std::unique_ptr<Clip>> m_clips;
};

TEST_F(Reader, ThreeClipsPlayInOrderWithTheirAudio) {
  AddAll();
  ASSERT_TRUE(TarnPlaybackReaderStart(m_handle));
  ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
  const std::vector<uint64_t> expected = Expected({0, 1, 2});
  const std::vector<int16_t> audio = ExpectedAudio({0, 1, 2});
  PlayOut(expected.size(), audio.size());
  EXPECT_EQ(OnAir(), expected) << "every frame once, in list order";
  EXPECT_EQ(m_card.PlayedAudio(), audio);
  PlaybackInfo info{};
  TarnPlaybackGetVideoPlaybackInfo(m_handle, &info);
  EXPECT_EQ(DWORD{info.clipsDone}, 2u) << "the last clip ends the list";
  EXPECT_EQ(DWORD{info.clipFrames}, 3u);
  EXPECT_FALSE(TarnPlaybackReaderStart(m_handle)) << "the pending list is used up";
}

bool HaveFfmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// A sound-only movie that FFmpeg makes of 16-bit stereo samples, stored with
// the given codec ('twos' for pcm_s16be, 'sowt' for pcm_s16le).
bool FfmpegSoundMovie(const std::vector<int16_t>& pcm, const std::string& codec, const std::string& path) {
  const std::string raw = path + ".raw";
  FILE* f = std::fopen(raw.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(pcm.data(), sizeof(int16_t), pcm.size(), f) == pcm.size();
  std::fclose(f);
  if (!written) return false;
  const std::string command = "ffmpeg -v error -y -f s16le -ar 48000 -ac 2 -i '" + raw + "' -c:a " + codec +
                              " '" + path + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Sound stored big-endian plays out as its little-endian twin does: the
// samples on air are the clip's own, whichever byte order the movie keeps.
// The 'twos' movie and its 'sowt' twin give the sound of one clip each, both
// over the pictures of the first clip.
TEST_F(Reader, BigEndianSoundPlaysAsItsLittleEndianTwin) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const Clip& picture = *m_clips[0];
  const std::vector<int16_t> audio = ExpectedAudio({0});
  std::vector<CTarnFormatAdapter*> opened;
  TarnPlaybackReaderClear(m_handle);
  for (const char* codec : {"pcm_s16be", "pcm_s16le"}) {
    const std::string path = testing_support::ScratchRoot() + "/sound_" + codec + ".mov";
    ASSERT_TRUE(FfmpegSoundMovie(audio, codec, path)) << codec;
    CTarnFormatAdapter* sound = CreateFormatAdapter(TFFA_TYPE_QUICKTIME);
    CTarnFormatAdapter* video = CreateFormatAdapter(TFFA_TYPE_QUICKTIME);
    opened.push_back(sound);
    opened.push_back(video);
    ASSERT_EQ(sound->SetFileName(path.c_str()), 1);
    ASSERT_EQ(sound->OpenRead(0), 1) << codec;
    ASSERT_EQ(video->SetFileName((testing_support::ScratchRoot() + "/clip1.mov").c_str()), 1);
    ASSERT_EQ(video->OpenRead(0), 1);
    ReaderClip record = picture.Record();
    record.videoAdapter = video;
    record.audioAdapter = sound;
    TarnPlaybackReaderAdd(m_handle, &record);
  }
  ASSERT_TRUE(TarnPlaybackReaderStart(m_handle));
  ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
  std::vector<int16_t> twice = audio;
  twice.insert(twice.end(), audio.begin(), audio.end());
  PlayOut(2 * size_t(picture.frames), twice.size());
  EXPECT_EQ(m_card.PlayedAudio(), twice) << "the 'twos' clip, then its 'sowt' twin";
  TarnPlaybackReaderStop(m_handle);
  TarnPlaybackReaderClear(m_handle);
  for (CTarnFormatAdapter* adapter : opened) DeleteFormatAdapter(adapter);
}

// After the reader has played 24-bit sound from a record, a caller's own
// frame in that record is still 16-bit sound: a record handed out by
// TarnPlaybackGetFreeAVBuffer plays as its caller filled it. The reader's
// clip (the first clip's sound, made 24-bit by FFmpeg) plays as its 16-bit
// source on this card.
TEST_F(Reader, ACallersRecordAfterWideSoundPlaysItsSixteenBits) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const Clip& picture = *m_clips[0];
  const std::vector<int16_t> audio = ExpectedAudio({0});
  const std::string path = testing_support::ScratchRoot() + "/sound_pcm_s24le.wav";
  ASSERT_TRUE(FfmpegSoundMovie(audio, "pcm_s24le", path));
  CTarnFormatAdapter* sound = CreateFormatAdapter(TFFA_TYPE_WAVE);
  ASSERT_EQ(sound->SetFileName(path.c_str()), 1);
  ASSERT_EQ(sound->OpenRead(0), 1);
  TarnPlaybackReaderClear(m_handle);
  ReaderClip record = picture.Record();
  record.audioAdapter = sound;
  TarnPlaybackReaderAdd(m_handle, &record);
  ASSERT_TRUE(TarnPlaybackReaderStart(m_handle));
  ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
  PlayOut(size_t(picture.frames), audio.size());
  EXPECT_EQ(m_card.PlayedAudio(), audio) << "the 24-bit clip";
  TarnPlaybackReaderStop(m_handle);

  // The caller takes every record of the pool, those that carried the
  // reader's sound among them.
  std::vector<int16_t> own(size_t(kSamplesPerFrame) * kChannels);
  for (size_t i = 0; i < own.size(); ++i) own[i] = int16_t(i * 7 + 3);
  const size_t before = m_card.PlayedAudio().size();
  ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
  RunningClock clock(m_bench);
  for (DWORD n = 0; n < TARNPLAYBACK_POOL_RECORDS; ++n) {
    av_play_buffer* mine = nullptr;
    ASSERT_TRUE(Eventually([&] { return TarnPlaybackGetFreeAVBuffer(m_handle, &mine); }));
    mine->audioChannelMask = 0x3;
    mine->audioSamples = kSamplesPerFrame;
    std::memcpy(mine->pAudioBuffer, own.data(), own.size() * sizeof(int16_t));
    ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(m_handle, mine));
  }
  EXPECT_TRUE(Eventually([&] { return m_card.PlayedAudio().size() >= before + own.size() * TARNPLAYBACK_POOL_RECORDS; }));
  EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
  clock.Halt();
  const std::vector<int16_t> played = m_card.PlayedAudio();
  ASSERT_GE(played.size(), before + own.size() * TARNPLAYBACK_POOL_RECORDS);
  for (DWORD n = 0; n < TARNPLAYBACK_POOL_RECORDS; ++n) {
    const auto from = played.begin() + std::ptrdiff_t(before + n * own.size());
    EXPECT_EQ(std::vector<int16_t>(from, from + std::ptrdiff_t(own.size())), own) << "the caller's frame " << n;
  }
  TarnPlaybackReaderClear(m_handle);
  DeleteFormatAdapter(sound);
}

TEST_F(Reader, SetStartFrameSkipsClips) {
  AddAll();
  TarnPlaybackSetStartFrame(m_handle, 2, 0, 1);
  ASSERT_TRUE(TarnPlaybackReaderStart(m_handle));
  ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
  const std::vector<uint64_t> expected = Expected({1, 2}, 2);
  const std::vector<int16_t> audio = ExpectedAudio({1, 2}, 2);
  PlayOut(expected.size(), audio.size());
  EXPECT_EQ(OnAir(), expected) << "clip 1 skipped, clip 2 from frame 2, clip 3 from 0";
  EXPECT_EQ(m_card.PlayedAudio(), audio);
  PlaybackInfo info{};
  TarnPlaybackGetVideoPlaybackInfo(m_handle, &info);
  EXPECT_EQ(DWORD{info.clipsDone}, 2u) << "the skipped clip and the second";
}

// A list played out to its end and loaded again, as an application does for
// its next play-out on the same handle (clear, add, start), plays from its
// first frame: the end position of the run before is no start position. A
// start position placed after that run still holds.
TEST_F(Reader, ASecondPlayOutStartsWhereItsCallerSays) {
  struct Case {
    const char* name;
    bool place;
    std::vector<int> clips;
    int first;
  };
  const Case cases[] = {{"loaded again", false, {0, 1, 2}, 0},
                        {"placed at 2, one clip skipped", true, {1, 2}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddAll();
    ASSERT_TRUE(TarnPlaybackReaderStart(m_handle));
    ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
    size_t frames = OnAir().size() + Expected({0, 1, 2}).size();
    size_t samples = m_card.PlayedAudio().size() + ExpectedAudio({0, 1, 2}).size();
    PlayOut(frames, samples);
    TarnPlaybackReaderStop(m_handle);

    AddAll();
    if (c.place) TarnPlaybackSetStartFrame(m_handle, DWORD(c.first), 0, 1);
    ASSERT_TRUE(TarnPlaybackReaderStart(m_handle));
    ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
    const std::vector<uint64_t> expected = Expected(c.clips, c.first);
    const std::vector<int16_t> audio = ExpectedAudio(c.clips, c.first);
    const size_t before = frames, samplesBefore = samples;
    PlayOut(before + expected.size(), samplesBefore + audio.size());
    const std::vector<uint64_t> air = OnAir();
    ASSERT_GE(air.size(), before);
    EXPECT_EQ(std::vector<uint64_t>(air.begin() + long(before), air.end()), expected);
    const std::vector<int16_t> played = m_card.PlayedAudio();
    ASSERT_GE(played.size(), samplesBefore);
    EXPECT_EQ(std::vector<int16_t>(played.begin() + long(samplesBefore), played.end()), audio);
    TarnPlaybackReaderStop(m_handle);
  }
}

// A pause holds the reader where it is; Resume goes on from there, so the
// frames on air keep the list's order.
TEST_F(Reader, PauseAndResumeKeepTheOrder) {
  AddAll();
  TarnPlaybackReaderPause(m_handle);  // not active yet: no effect
  ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
  ASSERT_TRUE(TarnPlaybackReaderStart(m_handle));
  // With the clock still, the reader stops three frames ahead of the card.
  ASSERT_TRUE(m_bench.WaitUntilWaiting(3));
  TarnPlaybackReaderPause(m_handle);
  const std::vector<uint64_t> expected = Expected({0, 1, 2});
  {
    RunningClock clock(m_bench);
    ASSERT_TRUE(Eventually([&] { return OnAir().size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<uint64_t> paused = OnAir();
    EXPECT_LT(paused.size(), expected.size()) << "the pause held the reader";
    EXPECT_TRUE(std::equal(paused.begin(), paused.end(), expected.begin()));
    TarnPlaybackReaderResume(m_handle);
    ASSERT_TRUE(Eventually([&] { return OnAir().size() >= expected.size() && !ReaderActive(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
  }
  EXPECT_EQ(OnAir(), expected);
}

// Resume while the reader runs its last clip refills the list, so it plays
// again from the first clip; the lists are shared with the reader thread.
// The card's time moves only until the reader has begun the last clip. The
// reader can be no more than the card's buffers, the queue and a frame for
// each field step ahead of the output, fewer than the last clip holds: it is
// still inside that clip when the test pauses, however late the test thread
// runs.
TEST_F(Reader, ResumeDuringPlaybackReplaysTheList) {
  std::unique_ptr<Clip> last = MakeClip(Kind::QuickTime, 4, 30);
  ASSERT_NE(last, nullptr);
  const std::vector<const Clip*> list = {m_clips[0].get(), m_clips[1].get(), last.get()};
  TarnPlaybackReaderClear(m_handle);
  std::vector<uint64_t> once;
  for (const Clip* clip : list) {
    ReaderClip record = clip->Record();
    TarnPlaybackReaderAdd(m_handle, &record);
    for (int f = 0; f < clip->frames; ++f) once.push_back(Tag(clip->number, f));
  }
  auto clipsDone = [&] {
    PlaybackInfo info{};
    TarnPlaybackGetVideoPlaybackInfo(m_handle, &info);
    return DWORD{info.clipsDone};
  };
  ASSERT_TRUE(TarnPlaybackReaderStart(m_handle));
  ASSERT_EQ(TarnPlaybackStart(m_handle, 0), 0);
  // A step when the reader has gone as far as the still clock lets it.
  for (int steps = 0; steps < 12; ++steps) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (clipsDone() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (clipsDone() >= 2) break;
    m_bench.StepFrames(1);
  }
  ASSERT_EQ(clipsDone(), 2u);
  ASSERT_TRUE(ReaderActive()) << "the reader cannot have read the last clip to its end";
  TarnPlaybackReaderPause(m_handle);
  TarnPlaybackReaderResume(m_handle);

  RunningClock clock(m_bench);
  for (int i = 0; i < 50; ++i) {
    TarnPlaybackReaderPause(m_handle);
    TarnPlaybackReaderResume(m_handle);
  }
  const size_t replayed = once.size() + 7;  // the first two clips again
  ASSERT_TRUE(Eventually([&] { return OnAir().size() >= replayed; }));
  std::vector<uint64_t> expected = once;
  expected.insert(expected.end(), once.begin(), once.begin() + 7);
  std::vector<uint64_t> air = OnAir();
  air.resize(replayed);
  EXPECT_EQ(air, expected);
  TarnPlaybackReaderStop(m_handle);
  EXPECT_EQ(TarnPlaybackStop(m_handle), 0);
}

// The single-frame read shows one frame of the current clip, and only frames
// inside it: also when the clip is a one-frame window of a longer file, whose
// next frame the file holds but the clip does not.
TEST_F(Reader, SingleFrameReadStaysInsideTheClip) {
  struct Case {
    const char* list;
    int64_t position;
    int shownFrame;  // of clip 1's file; -1 none
  };
  const Case cases[] = {{"all", 0, 0},    {"all", 3, 3},    {"all", 4, -1},    {"all", -1, -1},
                        {"all", 100, -1}, {"window", 0, 2}, {"window", 1, -1}, {"window", -1, -1}};
  RunningClock clock(m_bench);
  std::string list;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " " + std::to_string(c.position));
    if (list != c.list) {
      list = c.list;
      if (list == "all") {
        AddAll();
      } else {
        TarnPlaybackReaderClear(m_handle);
        ReaderClip window = m_clips[0]->Record(2, 3);
        TarnPlaybackReaderAdd(m_handle, &window);
      }
    }
    m_bench.ClearCalls();
    const uint64_t pos = uint64_t(c.position);
    TarnPlaybackReaderReadAFrame(m_handle, DWORD(pos), DWORD(pos >> 32));
    if (c.shownFrame >= 0) {
      ASSERT_TRUE(Eventually([&] {
        const auto air = OnAir();
        return !air.empty() && air.back() == Tag(1, c.shownFrame);
      }));
      auto writes = m_bench.Calls("WriteAudioSample");
      ASSERT_FALSE(writes.empty());
      EXPECT_EQ(writes.back().args[1], kSamplesPerFrame);
    } else {
      EXPECT_TRUE(m_bench.Calls("video_playback_allocate").empty()) << "nothing read or sent";
    }
  }
}

}  // namespace
