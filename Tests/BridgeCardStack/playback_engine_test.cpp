// The playback engine on each card family through the whole stack: a frame
// whose transfer the card aborts is not played (nothing stale of the card's
// buffer goes on air); it is sent again first, and the frames go on air in
// order. On the layer's paced clock a clip read slowly by a busy host holds
// the card's time back instead of running the output dry.
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Loomset3.h"
#include "TFFileAdapters.h"
#include "TFFormatAdapter.h"
#include "TarnPlayback.h"
#include "stack_fixture.h"
#include "testing/outside_tools.h"

namespace {

class EngineOnStack : public stack::BootedBench {
 protected:
  explicit EngineOnStack(std::string bench, bool virtualTime = false)
      : BootedBench(std::move(bench), virtualTime) {}
  void SetUp() override {
    BootedBench::SetUp();
    // The first open boots the bench.
    ASSERT_NO_FATAL_FAILURE(AttachCard(&probe_));
    handle_ = TarnPlaybackCreate();
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(TarnPlaybackConfig(handle_, 1, 0, VID_FMT_576I_5000, MEM_FMT_V210, UPD_FMT_FRAME), 0);
  }
  void TearDown() override {
    if (handle_) TarnPlaybackDestroy(handle_);
    if (probe_) {
      probe_->device_detach();
      LoomsetDestroy(probe_);
    }
    BootedBench::TearDown();
  }
  av_play_buffer* Take(uint32_t tag) {
    av_play_buffer* record = nullptr;
    EXPECT_TRUE(TarnPlaybackGetFreeAVBuffer(handle_, &record));
    if (record) {
      std::memcpy(record->pVideoBuffer + record->videoOffset, &tag, sizeof tag);
      record->audioSamples = 0;
    }
    return record;
  }

  // The card of either family: its DMA records, its fault and the tagged
  // frames of the output in the order they went on air.
  template <typename Card, typename Tagged>
  void AbortedTransferIsSentAgain(Card& card, Tagged taggedOnAir) {
    const size_t transfersBefore = card.DmaTransfers().size();
    card.ArmFault(tarnhw::CardFault::DmaError);
    av_play_buffer* first = Take(0xF00D);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(handle_, first));
    // The aborted transfer was the frame's: the engine kept it back.
    auto transfers = card.DmaTransfers();
    ASSERT_GT(transfers.size(), transfersBefore);
    EXPECT_EQ(transfers[transfersBefore].reason, "injected DMA error");
    av_play_buffer played{};
    EXPECT_EQ(TarnPlaybackGetAVFrame(handle_, &played), 1) << "nothing was played";

    av_play_buffer* second = Take(0xBEEF);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(handle_, second));
    const size_t airBefore = card.OnAir().size();
    ASSERT_EQ(TarnPlaybackStart(handle_, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // 20 fields
    TarnPlaybackStop(handle_);
    // On air: the retried frame, then the next, each from its own transfer.
    std::vector<uint32_t> tags;
    const auto air = card.OnAir();
    for (size_t i = airBefore; i < air.size(); ++i) {
      uint32_t tag = 0;
      if (!taggedOnAir(air[i], &tag) || (tag != 0xF00D && tag != 0xBEEF)) continue;
      if (tags.empty() || tags.back() != tag) tags.push_back(tag);
    }
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags[0], 0xF00Du);
    EXPECT_EQ(tags[1], 0xBEEFu);
    transfers = card.DmaTransfers();
    size_t failed = 0;
    for (size_t i = transfersBefore; i < transfers.size(); ++i) failed += transfers[i].error;
    EXPECT_EQ(failed, 1u) << "only the armed transfer failed";
  }

  CLoomset4* probe_ = nullptr;
  TarnPlaybackHandle handle_ = nullptr;
};

class PlaybackEngineStack : public EngineOnStack {
 protected:
  PlaybackEngineStack() : EngineOnStack("card bridge 0x210 sdia=576i50\n") {}
};

class QuillPlaybackEngineStack : public EngineOnStack {
 protected:
  QuillPlaybackEngineStack() : EngineOnStack("card quill 9 sdia=576i50 output=576i50\n") {}
};

TEST_F(PlaybackEngineStack, AFrameWhoseTransferTheCardAbortsIsSentAgainAndNothingStaleGoesOnAir) {
  AbortedTransferIsSentAgain(*Booted()->Bridge(0), [](const tarnhw::OnAirField& field, uint32_t* tag) {
    if (field.channel != 0 || !field.videoOn) return false;
    std::memcpy(tag, field.head.data(), sizeof *tag);
    return true;
  });
}

TEST_F(QuillPlaybackEngineStack, AFrameWhoseTransferTheCardAbortsIsSentAgainAndNothingStaleGoesOnAir) {
  AbortedTransferIsSentAgain(*Booted()->Quill(0), [](const tarnhw::QuillOnAirField& field, uint32_t* tag) {
    if (field.black) return false;
    std::memcpy(tag, field.head.data(), sizeof *tag);
    return true;
  });
}

// Sound files of every width and byte order the file adapters read, as
// ffmpeg writes them. ffmpeg stores signed 8-bit sound as 'sowt' only; its
// 'twos' twin (the same bytes: a byte has no order) gets the tag afterwards.
struct SoundFile {
  const char* name;
  const char* codec;
  const char* extension;
  int adapter;
  const char* retag = nullptr;  // the sound description's format, when not ffmpeg's
};
constexpr SoundFile kSoundFiles[] = {
    {"QuickTime 'twos', 16-bit big-endian", "pcm_s16be", "mov", TFFA_TYPE_QUICKTIME},
    {"QuickTime 'sowt', 16-bit little-endian", "pcm_s16le", "mov", TFFA_TYPE_QUICKTIME},
    {"QuickTime 'in24' big-endian", "pcm_s24be", "mov", TFFA_TYPE_QUICKTIME},
    {"QuickTime 'in24' little-endian", "pcm_s24le", "mov", TFFA_TYPE_QUICKTIME},
    {"QuickTime 'in32' big-endian", "pcm_s32be", "mov", TFFA_TYPE_QUICKTIME},
    {"QuickTime 'in32' little-endian", "pcm_s32le", "mov", TFFA_TYPE_QUICKTIME},
    {"WAVE 16-bit", "pcm_s16le", "wav", TFFA_TYPE_WAVE},
    {"WAVE 24-bit", "pcm_s24le", "wav", TFFA_TYPE_WAVE},
    {"WAVE 32-bit", "pcm_s32le", "wav", TFFA_TYPE_WAVE},
    {"QuickTime 'raw ', 8-bit unsigned", "pcm_u8", "mov", TFFA_TYPE_QUICKTIME},
    {"QuickTime 'sowt', 8-bit signed", "pcm_s8", "mov", TFFA_TYPE_QUICKTIME},
    {"QuickTime 'twos', 8-bit signed", "pcm_s8", "mov", TFFA_TYPE_QUICKTIME, "twos"},
    {"WAVE 8-bit", "pcm_u8", "wav", TFFA_TYPE_WAVE},
};
constexpr uint32_t kSoundFrames = 4;  // 576i50 frames of 1920 samples

// Puts `to` in place of the sound description's format `from` (the first
// after the 'stsd' atom's name).
bool Retag(const std::string& path, const char* from, const char* to) {
  FILE* io = std::fopen(path.c_str(), "r+b");
  if (!io) return false;
  std::vector<char> bytes;
  char block[4096];
  for (size_t n; (n = std::fread(block, 1, sizeof block, io)) > 0;) bytes.insert(bytes.end(), block, block + n);
  const std::string text(bytes.begin(), bytes.end());
  const size_t stsd = text.find("stsd");
  const size_t at = stsd == std::string::npos ? std::string::npos : text.find(from, stsd);
  const bool done = at != std::string::npos && std::fseek(io, long(at), SEEK_SET) == 0 &&
                    std::fwrite(to, 1, 4, io) == 4;
  return std::fclose(io) == 0 && done;
}

// Makes the file: two tones of different levels, so that the two channels
// and every byte of a sample differ; and ffmpeg's decode of it, as the 24-bit
// samples a card plays (interleaved).
bool MakeSoundFile(const SoundFile& f, const std::string& path, std::vector<int32_t>* decoded) {
  using testing_support::RunTool;
  using testing_support::ShellQuoted;
  const std::string made = RunTool(
      std::string("ffmpeg -v error -y -f lavfi -i 'aevalsrc=exprs=0.9*sin(2*PI*997*t)|0.6*sin(2*PI*1511*t+0.5)") +
      ":s=48000:d=0.16' -c:a " + f.codec + " " + ShellQuoted(path)).output;
  if (f.retag && !Retag(path, "sowt", f.retag)) return false;
  const std::string raw = path + ".s32";
  if (RunTool("ffmpeg -v error -y -i " + ShellQuoted(path) + " -f s32le -c:a pcm_s32le " + ShellQuoted(raw))
          .status != 0)
    return false;
  FILE* in = std::fopen(raw.c_str(), "rb");
  if (!in) return false;
  int32_t word;
  decoded->clear();
  while (std::fread(&word, sizeof word, 1, in) == 1) decoded->push_back(word >> 8);
  std::fclose(in);
  return decoded->size() == size_t(kSoundFrames) * 1920 * 2 && made.empty();
}

// What of `expected` (interleaved, files one after another) did not go on air
// as it is, in `played` (what the card played so far, interleaved) aligned on
// the first place the first file's first sound went on air; empty when all of
// it did.
std::string FirstDifference(const std::vector<int32_t>& played, const std::vector<int32_t>& expected) {
  constexpr size_t kHead = 8;
  size_t first = 0;
  while (first + 1 < expected.size() && expected[first] == 0 && expected[first + 1] == 0) first += 2;
  if (first + kHead > expected.size()) return "no sound in the files";
  size_t start = SIZE_MAX;
  if (played.size() >= kHead)
    for (size_t j = first; j + kHead <= played.size(); j += 2)
      if (std::equal(expected.begin() + std::ptrdiff_t(first), expected.begin() + std::ptrdiff_t(first + kHead),
                     played.begin() + std::ptrdiff_t(j))) {
        start = j - first;
        break;
      }
  if (start == SIZE_MAX) return "the first file's first samples never went on air";
  const size_t perFile = size_t(kSoundFrames) * 1920 * 2;
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string where = std::string(kSoundFiles[i / perFile].name) + ", sample " +
                              std::to_string(i % perFile / 2) + " channel " + std::to_string(i % 2);
    if (start + i >= played.size()) return where + ": not on air yet";
    if (played[start + i] != expected[i]) {
      std::string text = where + ": on air";
      for (size_t k = i; k < i + 6 && start + k < played.size(); ++k) text += " " + std::to_string(played[start + k]);
      text += ", decoded";
      for (size_t k = i; k < i + 6 && k < expected.size(); ++k) text += " " + std::to_string(expected[k]);
      return text;
    }
  }
  return "";
}

// A clip whose frames carry their number in their first bytes; one of them
// takes the host a while to read (a busy machine, a slow disk), outside the
// layer's waits, as a file read is.
class SlowFrameClip : public CTarnFormatAdapter {
 public:
  SlowFrameClip(uint32_t frameBytes, uint32_t slowFrame, std::chrono::milliseconds slowFor)
      : frameBytes_(frameBytes), slowFrame_(slowFrame), slowFor_(slowFor) {}
  int Seek(INT64 frame, INT64) override {
    if (frame >= 0) next_ = uint32_t(frame);
    return 1;
  }
  int GetFrameBufferSize() override { return int(frameBytes_); }
  int ReadVideoFrame(Info& info) override {
    auto& request = static_cast<TFFA_VideoFrameInfo&>(info);
    if (next_ == slowFrame_) std::this_thread::sleep_for(slowFor_);
    const uint32_t tag = kTagBase + next_++;
    std::memcpy(request.buffer, &tag, sizeof tag);
    request.dataOffset = 0;
    return 1;
  }
  static constexpr uint32_t kTagBase = 0x51C0000;

 private:
  uint32_t frameBytes_, slowFrame_;
  std::chrono::milliseconds slowFor_;
  uint32_t next_ = 0;
};

// Every sound file, one clip each, through the engine's clip reader onto the
// card's first two channels: on air are ffmpeg's decoded samples at the
// card's 24 bits, file after file.
void EverySoundFilePlaysAsDecoded(TarnPlaybackHandle handle,
                                  const std::function<std::vector<int32_t>()>& played) {
  std::vector<int32_t> expected;
  std::vector<CTarnFormatAdapter*> sounds;
  std::vector<std::unique_ptr<SlowFrameClip>> pictures;
  for (const SoundFile& f : kSoundFiles) {
    SCOPED_TRACE(f.name);
    const std::string path = testing_support::ScratchRoot() + "/sound_" + f.codec + (f.retag ? f.retag : "") +
                             "." + f.extension;
    std::vector<int32_t> decoded;
    ASSERT_TRUE(MakeSoundFile(f, path, &decoded));
    expected.insert(expected.end(), decoded.begin(), decoded.end());
    CTarnFormatAdapter* sound = CreateFormatAdapter(f.adapter);
    ASSERT_NE(sound, nullptr);
    sounds.push_back(sound);
    ASSERT_EQ(sound->SetFileName(path.c_str()), 1);
    ASSERT_EQ(sound->OpenRead(0), 1);
    pictures.push_back(std::make_unique<SlowFrameClip>(720 * 576 * 8 / 3, ~0u, std::chrono::milliseconds(0)));
    ReaderClip record{};
    record.videoAdapter = pictures.back().get();
    record.videoBytes = 720 * 576 * 8 / 3;
    record.videoMode = VID_FMT_576I_5000;
    record.memoryFormat = MEM_FMT_V210;
    record.endFrame = kSoundFrames;
    record.audioAdapter = sound;
    record.audioChannelMask = 0x3;
    TarnPlaybackReaderAdd(handle, &record);
  }
  ASSERT_TRUE(TarnPlaybackReaderStart(handle));
  ASSERT_EQ(TarnPlaybackStart(handle, 0), 0);
  // Real time, bounded: until all of it is out as decoded, or it went wrong.
  std::string difference = FirstDifference(played(), expected);
  for (int i = 0; i < 1000 && (difference.find("not on air yet") != std::string::npos ||
                               difference.find("never went on air") != std::string::npos);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    difference = FirstDifference(played(), expected);
  }
  TarnPlaybackReaderStop(handle);
  TarnPlaybackStop(handle);
  EXPECT_EQ(difference, "");
  TarnPlaybackReaderClear(handle);
  for (CTarnFormatAdapter* sound : sounds) {
    sound->CloseRead();
    DeleteFormatAdapter(sound);
  }
}

std::vector<int32_t> Interleaved(const std::vector<int32_t>& left, const std::vector<int32_t>& right) {
  std::vector<int32_t> both;
  for (size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    both.push_back(left[i]);
    both.push_back(right[i]);
  }
  return both;
}

// On the layer's paced clock: a host slowed down (a sanitizer, a loaded
// machine) holds the card's time back rather than leaving gaps in the sound.
class PacedSoundOnBridgeStack : public EngineOnStack {
 protected:
  PacedSoundOnBridgeStack() : EngineOnStack("card bridge 0x210 sdia=576i50\n", true) {}
};

class PacedSoundOnQuillStack : public EngineOnStack {
 protected:
  PacedSoundOnQuillStack() : EngineOnStack("card quill 9 sdia=576i50 output=576i50\n", true) {}
};

TEST_F(PacedSoundOnBridgeStack, SoundOfEveryWidthAndByteOrderPlaysAsFfmpegDecodesIt) {
  if (!testing_support::HaveTool("ffmpeg", "-version", "ffmpeg version")) GTEST_SKIP() << "ffmpeg not installed";
  tarnhw::BridgeCard& card = *Booted()->Bridge(0);
  EverySoundFilePlaysAsDecoded(handle_, [&card] {
    const std::vector<uint32_t> words = card.AudioOutputWords();
    return Interleaved(tarnhw::PlayedOutputSamples(words, 0), tarnhw::PlayedOutputSamples(words, 1));
  });
}

TEST_F(PacedSoundOnQuillStack, SoundOfEveryWidthAndByteOrderPlaysAsFfmpegDecodesIt) {
  if (!testing_support::HaveTool("ffmpeg", "-version", "ffmpeg version")) GTEST_SKIP() << "ffmpeg not installed";
  tarnhw::QuillCard& card = *Booted()->Quill(0);
  EverySoundFilePlaysAsDecoded(handle_, [&card] {
    const std::vector<tarnhw::QuillOutputHancFrame> frames = card.OutputHanc();
    return Interleaved(tarnhw::PlayedQuillSamples(frames, 0), tarnhw::PlayedQuillSamples(frames, 1));
  });
}

class PacedPlaybackEngineStack : public EngineOnStack {
 protected:
  PacedPlaybackEngineStack() : EngineOnStack("card bridge 0x210 sdia=576i50\n", true) {}
};

// The reader takes a second of real time over one frame, several times what
// the card's queued frames last. On a real machine that is a slow disk, and
// the card shows its last frame again; on the paced clock the engine's
// threads keep pace, so the card's time waits for the read: every frame goes
// on air once, in order, and the engine counts no drop.
TEST_F(PacedPlaybackEngineStack, AFrameReadSlowlyHoldsTheCardBackInsteadOfRunningItDry) {
  constexpr uint32_t kFrames = 40, kSlowFrame = 20;
  tarnhw::BridgeCard& card = *Booted()->Bridge(0);
  SlowFrameClip clip(720 * 576 * 8 / 3, kSlowFrame, std::chrono::seconds(1));
  ReaderClip record{};
  record.videoAdapter = &clip;
  record.videoBytes = 720 * 576 * 8 / 3;
  record.videoMode = VID_FMT_576I_5000;
  record.memoryFormat = MEM_FMT_V210;
  record.endFrame = kFrames;
  TarnPlaybackReaderAdd(handle_, &record);
  const size_t airBefore = card.OnAir().size();
  ASSERT_TRUE(TarnPlaybackReaderStart(handle_));
  ASSERT_EQ(TarnPlaybackStart(handle_, 0), 0);
  // Until the last frame has gone on air (real time, bounded).
  auto lastOnAir = [&] {
    const auto air = card.OnAir();
    for (size_t i = air.size(); i > airBefore; --i) {
      uint32_t tag = 0;
      std::memcpy(&tag, air[i - 1].head.data(), sizeof tag);
      if (air[i - 1].channel == 0 && air[i - 1].videoOn && tag == SlowFrameClip::kTagBase + kFrames - 1) return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !lastOnAir(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(lastOnAir());
  PlaybackInfo info{};
  TarnPlaybackGetVideoPlaybackInfo(handle_, &info);
  const DWORD status = info.status;  // the record is packed
  EXPECT_EQ(status, 0u) << "the engine counted a drop";
  TarnPlaybackReaderStop(handle_);
  TarnPlaybackStop(handle_);
  // Each frame of the clip on air for one frame (its two fields), in order.
  std::vector<uint32_t> frames;
  const auto air = card.OnAir();
  for (size_t i = airBefore; i < air.size(); ++i) {
    if (air[i].channel != 0 || !air[i].videoOn || air[i].secondField) continue;
    uint32_t tag = 0;
    std::memcpy(&tag, air[i].head.data(), sizeof tag);
    if (tag - SlowFrameClip::kTagBase < kFrames) frames.push_back(tag - SlowFrameClip::kTagBase);
  }
  ASSERT_FALSE(frames.empty());
  // The first frame may be on air from before the start (the card shows a
  // buffer presented while it waits); from the second on, one frame each.
  size_t k = 0;
  while (k + 1 < frames.size() && frames[k + 1] == 0) ++k;
  for (uint32_t expected = 0; k < frames.size(); ++k, ++expected) {
    ASSERT_EQ(frames[k], expected) << "frame " << k << " of the output after the start";
    if (expected + 1 == kFrames) break;
  }
}

class PacedQuillPlaybackEngineStack : public EngineOnStack {
 protected:
  PacedQuillPlaybackEngineStack() : EngineOnStack("card quill 9 sdia=576i50 output=576i50\n", true) {}
};

// A play-out whose start field is the deck's start point: the host that
// starts it late (the start field passed while it was held off) must not
// put the clip on air behind the deck, where every frame would land on
// tape a place late. Started with a start field 1, 5 or 30 frames past, the
// engine refuses the start, says why, and nothing of the clip goes on air.
template <typename Card, typename Tagged>
void LateStartIsRefused(Card& card, TarnPlaybackHandle handle, CLoomset4* device, Tagged taggedOnAir) {
  constexpr uint32_t kFrames = 12, kBytes = 720 * 576 * 8 / 3;
  for (const uint32_t late : {1u, 5u, 30u}) {
    SCOPED_TRACE(std::to_string(late) + " frames late");
    SlowFrameClip clip(kBytes, kFrames, std::chrono::milliseconds(0));
    ReaderClip record{};
    record.videoAdapter = &clip;
    record.videoBytes = kBytes;
    record.videoMode = VID_FMT_576I_5000;
    record.memoryFormat = MEM_FMT_V210;
    record.endFrame = kFrames;
    TarnPlaybackReaderClear(handle);
    TarnPlaybackReaderAdd(handle, &record);
    ASSERT_TRUE(TarnPlaybackReaderStart(handle));
    // The reader fills the queue: the preroll of a print.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The deck's start point, `late` frames behind the card's count.
    unsigned now = 0;
    ASSERT_EQ(device->get_output_video_synch_count(&now), 0);
    while (now < 2 * late + 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(device->get_output_video_synch_count(&now), 0);
    }
    const size_t airBefore = card.OnAir().size();
    ASSERT_EQ(device->get_output_video_synch_count(&now), 0);
    const int started = TarnPlaybackStart(handle, int(now - 2 * late));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the clip's time and more
    PlaybackInfo info{};
    TarnPlaybackGetVideoPlaybackInfo(handle, &info);
    const auto air = card.OnAir();
    TarnPlaybackReaderStop(handle);
    TarnPlaybackStop(handle);
    EXPECT_EQ(started, TARNPLAYBACK_START_PASSED) << "the engine started behind the deck's start point";
    EXPECT_EQ(info.running, 0) << "the engine runs";
    size_t clipOnAir = 0;
    for (size_t i = airBefore; i < air.size(); ++i) {
      uint32_t tag = 0;
      // The first frame may be on air from before the start (the card shows
      // a buffer presented while it waits): the clip plays from the second.
      clipOnAir += taggedOnAir(air[i], &tag) && tag - SlowFrameClip::kTagBase - 1 < kFrames - 1;
    }
    EXPECT_EQ(clipOnAir, 0u) << "fields of the clip went on air after a start behind the deck";
  }
}

TEST_F(PacedPlaybackEngineStack, AStartWhoseFieldHasPassedIsRefusedAndPutsNothingOnAir) {
  LateStartIsRefused(*Booted()->Bridge(0), handle_, probe_,
                     [](const tarnhw::OnAirField& field, uint32_t* tag) {
                       if (field.channel != 0 || !field.videoOn) return false;
                       std::memcpy(tag, field.head.data(), sizeof *tag);
                       return true;
                     });
}

TEST_F(PacedQuillPlaybackEngineStack, AStartWhoseFieldHasPassedIsRefusedAndPutsNothingOnAir) {
  LateStartIsRefused(*Booted()->Quill(0), handle_, probe_,
                     [](const tarnhw::QuillOnAirField& field, uint32_t* tag) {
                       if (field.black) return false;
                       std::memcpy(tag, field.head.data(), sizeof *tag);
                       return true;
                     });
}

}  // namespace
