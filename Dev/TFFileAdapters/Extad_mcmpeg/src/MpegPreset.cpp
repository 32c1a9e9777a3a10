/*
 * Builds, loads, saves and owns the one settings block that the MPEG writer copies. Init and Load
 * drop the old block first and build a new one apart, which replace stores once it is filled. A
 * failure before that leaves GetSettings returning null. Save and ShowDialog work on the stored
 * block.
 */
#include "MpegPreset.h"

#include <codec/presets.h>

#include <new>

#include "VideoModeTable.h"

namespace {
constexpr int kMpegVideoType = CODEC_MPEG_VIDEO_422;
}

MpegPreset::~MpegPreset() { replace(nullptr); }

// Frees the old block, so a pointer taken earlier from GetSettings is no longer valid after Init
// or Load.
void MpegPreset::replace(CodecMpegSettings* settings) {
  delete m_settings;
  m_settings = settings;
}

CodecMpegSettings* MpegPreset::newBlockForMode(const PresetInit& request) {
  const VideoModeInfo* row = VideoModeTable::find(request.video_mode);
  if (row == nullptr) return nullptr;
  auto* block = new (std::nothrow) CodecMpegSettings{};
  if (block == nullptr) return nullptr;
  // Every mode but NTSC is coded with the 25 Hz family's defaults.
  if (codecMpegVideoDefaults(&block->video, kMpegVideoType, request.video_mode != 1 ? 1 : 0) != CODEC_OK) {
    delete block;
    return nullptr;
  }
  // Converting first keeps the fraction: 30000 / 1001 gives about 29.97, where integer division
  // would give 29.
  block->video.frameRate = double(row->rateNumerator) / double(row->rateDenominator);
  block->video.width = row->width;
  block->video.height = row->height;
  return block;
}

// Without video the block stays zeroed except for its audio and multiplexer parts. The stream type
// is a program stream in either case.
bool MpegPreset::Init(PresetInit& request) {
  if (request.kind != kInfoPresetInit) return false;
  m_error.clear();
  replace(nullptr);
  CodecMpegSettings* block = nullptr;
  if (request.hasVideo) {
    block = newBlockForMode(request);
    if (block == nullptr) return false;
  } else {
    block = new (std::nothrow) CodecMpegSettings{};
    if (block == nullptr) return false;
  }
  if (request.hasAudio) {
    codecAudioDefaults(&block->audio, CODEC_AUDIO_PCM);
    block->audio.channels = request.channels;
    block->audio.bits = request.bitsPerSample;
    block->audio.sampleRate = request.sampleRate;
    // Audio the encoders cannot take is refused here, not garbled later.
    if (codecAudioCheck(&block->audio) != CODEC_OK) {
      delete block;
      return false;
    }
  }
  codecMuxDefaults(&block->mux, CODEC_STREAM_PROGRAM);
  replace(block);
  return true;
}

bool MpegPreset::Load(PresetInit& request, const char* path) {
  if (request.kind != kInfoPresetInit) return false;
  m_error.clear();
  replace(nullptr);
  CodecMpegSettings* block = newBlockForMode(request);
  if (block == nullptr) return false;
  // Loading with audio takes one format only: two channels of 16 bits at 48000 Hz. Init instead
  // leaves that decision to codecAudioCheck.
  if (request.hasAudio &&
      (request.channels != 2 || request.bitsPerSample != 16 || request.sampleRate != 48000)) {
    delete block;
    return false;
  }
  codecAudioDefaults(&block->audio, 0);
  block->audio.channels = 0;
  block->audio.bits = 16;
  block->audio.sampleRate = 48000;
  codecMuxDefaults(&block->mux, CODEC_STREAM_PROGRAM);
  if (codecMpegPresetLoad(block, path) != CODEC_OK) {
    delete block;
    return false;
  }
  // The block is stored before the audio checks below. When they fail, Load returns false with a
  // message in lastError, but the loaded settings stay available.
  replace(block);
  if (!request.hasAudio) return true;
  const int audioType = block->audio.audioType;
  if (block->mux.streamType == CODEC_STREAM_PROGRAM &&
      (audioType == CODEC_AUDIO_PCM || audioType == CODEC_AUDIO_MPEG2_LAYER2 ||
       audioType == CODEC_AUDIO_MPEG1_LAYER2))
    return true;
  if (block->mux.streamType == CODEC_STREAM_ELEMENTARY)
    m_error = "Currently elementary stream doesn't  support audio capture";
  else
    m_error = "Wrong Multiplex settings for audio capture.";
  return false;
}

int MpegPreset::ShowDialog() {
  if (m_settings == nullptr) return 1;
  return codecMpegDialog(m_settings, nullptr, 31, 31);
}

bool MpegPreset::Save(const char* path) {
  return m_settings != nullptr && codecMpegPresetSave(m_settings, path) == CODEC_OK;
}
