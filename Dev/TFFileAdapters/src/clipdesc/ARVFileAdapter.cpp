/*
 * Makes a text description and the media files it names behave as one clip. For writing,
 * SetFileInfo copies the caller's settings, has CreateMediaFiles choose the media names and write
 * the description, and then creates the stream adapters. For reading, OpenRead finds the
 * description, takes the names from it and opens the media. After that, frame and sample calls are
 * passed on to m_video and m_audio, and m_video serves both when one file holds pictures and
 * sound. SetClipPath has to come first, since both ways need its folder and clip name.
 */
#include "ARVFileAdapter.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

#include "../core/adapter_helpers.h"
#include "../core/format_table.h"
#include "LogFile.h"
#include "TFFileAdapters.h"
#include "VideoModeTable.h"

namespace {

// WriteDescription stores this number; ReadDescription does not look at it.
constexpr int kDescriptionVersion = 22570;
// A description is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxDescriptionBytes = 1 << 20;

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

std::wstring toWide(const std::u16string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A surrogate pair becomes one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. This needs a wchar_t wide enough for the result. A surrogate without its partner is
    // passed through as it is.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      ++i;
    }
    out += wchar_t(c);
  }
  return out;
}

std::u16string fromWide(const std::wstring& text) {
  std::u16string out;
  for (wchar_t w : text) {
    const char32_t c = char32_t(w);
    // Splits what toWide joined: 0x1F600 less 0x10000 is 0xF600, whose upper bits give D83D and
    // whose low ten bits give DE00.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      out += char16_t(0xD800 + ((c - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
  return out;
}

// The description files hold 8-bit text: one byte per character.
bool writeTextFile(const std::u16string& path, const std::wstring& text) {
  FILE* file = _wfsopen(path.c_str(), u"wb", _SH_DENYNO);
  if (file == nullptr) return false;
  std::string bytes;
  bytes.reserve(text.size());
  // Characters up to 0xFF keep their value as one byte, so U+00E9 is stored as E9, while U+20AC is
  // replaced by a question mark.
  for (wchar_t c : text) bytes += c <= 0xFF ? char(c) : '?';
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the expression so that the file is closed even after a short write. Its
  // result counts because buffered bytes may reach the disk only then.
  return std::fclose(file) == 0 && ok;
}

bool readTextFile(const std::u16string& path, std::wstring& text) {
  if (!tffa::isFileOrAbsentW(path.c_str())) return false;
  FILE* file = _wfsopen(path.c_str(), u"rb", _SH_DENYNO);
  if (file == nullptr) return false;
  text.clear();
  char chunk[4096];
  size_t n;
  // The limit is tested before a chunk is added, so with full chunks the text stops at 1048576
  // characters. A longer file is cut off there and not refused.
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() < kMaxDescriptionBytes)
    for (size_t i = 0; i < n; ++i) text += wchar_t(static_cast<unsigned char>(chunk[i]));
  std::fclose(file);
  return true;
}

// Answers by opening the file, so one that is there but cannot be read counts as missing.
bool fileExists(const std::u16string& path) {
  if (!tffa::isFileOrAbsentW(path.c_str())) return false;
  FILE* file = _wfsopen(path.c_str(), u"rb", _SH_DENYNO);
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

}  // namespace

// With no mode set, GetFileInfo leaves the video adapter's own mode alone until a description
// supplies one.
ARVFileAdapter::ARVFileAdapter() : m_descriptionMode(TFFA_NO_VIDEO_MODE) { m_adapterType = 10; }

ARVFileAdapter::~ARVFileAdapter() { releaseAdapters(); }

// SetFileInfo and OpenRead call this on an adapter that lives on, so both pointers are cleared:
// the other methods test them for null to see which streams exist.
void ARVFileAdapter::releaseAdapters() {
  if (CTarnFormatAdapter* audio = separateAudio()) DeleteFormatAdapter(audio);
  m_audio = nullptr;
  DeleteFormatAdapter(m_video);
  m_video = nullptr;
}

// Splits D:\clips\take1.arv into the folder D:\clips\, with its separator kept, and the clip name
// take1. A path without any dot is refused before anything is changed. One without a folder is
// refused too, but by then the clip name has been replaced.
bool ARVFileAdapter::SetClipPath(const WCHAR* path) {
  if (path == nullptr) return false;
  const std::u16string p(path);
  const size_t dot = p.rfind(u'.');
  if (dot == std::u16string::npos) return false;
  size_t slash = std::u16string::npos;
  for (size_t i = p.size(); i > 0; --i)
    if (isSeparator(p[i - 1])) {
      slash = i - 1;
      break;
    }
  const size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
  // A dot that belongs to a folder, as in D:\a.b\take, or that starts the file name leaves the
  // clip name empty. SetFileInfo and OpenRead then refuse to go on.
  m_clipName = dot > nameStart ? p.substr(nameStart, dot - nameStart) : std::u16string();
  if (slash == std::u16string::npos) return false;
  m_folder = p.substr(0, slash + 1);
  m_mediaFolder = m_folder;
  return true;
}

// Capacity counts characters and includes the terminating zero: D:\clips\take1\take1.arv has 24
// characters and needs 25. Nothing is written when it does not fit.
bool ARVFileAdapter::GetDescriptionPath(WCHAR* out, size_t capacity) {
  if (out == nullptr || m_mediaFolder.empty() || m_clipName.empty()) return false;
  const std::u16string path = m_mediaFolder + m_clipName + u".arv";
  if (path.size() + 1 > capacity) return false;
  std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  return true;
}

bool ARVFileAdapter::WriteDescription(DataContainer& c) {
  // The chain stops at the first value that cannot be stored. The stream names must have been
  // chosen before this point.
  bool ok = c.setInt(L"Version", kDescriptionVersion) && c.setString(L"name", toWide(m_clipName + u".arv")) &&
            c.setString(L"video", toWide(m_videoName)) && c.setString(L"audio", toWide(m_audioName));
  if (ok && m_own != nullptr) {
    const TFFA_FileInfo& d = *m_own;
    ok = c.setInt(L"video_mode", d.video_mode) && c.setInt(L"scaling", d.scaling) &&
         c.setInt(L"flip", d.flip) && c.setInt(L"memory_format", d.memory_format) &&
         c.setInt(L"file_format", d.file_format) && c.setInt(L"frame_width", d.frame_width) &&
         c.setInt(L"frame_height", d.frame_height) && c.setInt(L"start_frame_index", d.start_frame_index) &&
         c.setInt(L"pair12", d.channels >= 2 ? 1 : 0) && c.setInt(L"pair34", d.channels >= 4 ? 1 : 0) &&
         c.setInt(L"pair56", d.channels >= 6 ? 1 : 0) && c.setInt(L"pair78", d.channels >= 8 ? 1 : 0);
  }
  return ok;
}

// A missing name defaults to empty, which OpenRead takes as a stream the clip does not have. The
// answer is always true, so OpenRead judges the clip by the names.
bool ARVFileAdapter::ReadDescription(DataContainer& c) {
  c.load();
  std::wstring text;
  c.getString(L"video", L"", text);
  m_videoName = fromWide(text);
  c.getString(L"audio", L"", text);
  m_audioName = fromWide(text);
  c.getInt(L"video_mode", TFFA_NO_VIDEO_MODE, m_descriptionMode);
  return true;
}

// Needs the settings in m_own as well as the folder and clip name. It sets m_mediaFolder and both
// stream names, which SetFileInfo uses right after to create the adapters.
bool ARVFileAdapter::CreateMediaFiles(bool makeFolder) {
  if (m_own == nullptr || (!m_own->hasVideo && !m_own->hasAudio) || m_clipName.empty() || m_folder.empty())
    return false;
  std::u16string media = m_folder;
  if (makeFolder) {
    media += m_clipName + u"\\";
    // Every level after the drive part, then the whole folder.
    const size_t colon = media.find(u':');
    const size_t from = colon == std::u16string::npos ? 0 : colon + 2;
    for (size_t i = from; i < media.size(); ++i)
      if (isSeparator(media[i]) && i > 0) CreateDirectoryW(media.substr(0, i).c_str(), nullptr);
    CreateDirectoryW(media.c_str(), nullptr);
  }
  // The results of CreateDirectoryW are not used, since it also fails for a folder that already
  // exists. What counts is that a directory is there now. The trailing separator is dropped for
  // this query.
  const DWORD attributes = GetFileAttributesW(media.substr(0, media.size() - 1).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  m_mediaFolder = media;
  const std::u16string wav = m_own->hasAudio ? m_clipName + u".wav" : std::u16string();
  // The file format decides the extension and whether sound gets a file of its own. Image
  // sequences keep a pattern of seven question marks in the name where a single file would have
  // none.
  switch (m_own->file_format) {
    case 3:
    case 5:
      m_videoName = m_clipName + u".???????.cin";
      m_audioName = wav;
      break;
    case 4:
    case 6:
      m_videoName = m_clipName + u".???????.dpx";
      m_audioName = wav;
      break;
    case 8:
    case 12:
      m_videoName = m_clipName + u".???????.tga";
      m_audioName = wav;
      break;
    case 7:
    case 13:
    case 14:
      // One AVI file carries the pictures and the sound interleaved.
      m_videoName = m_clipName + u".avi";
      // Giving both streams the same name is the sign, here and in a description read back, that
      // one adapter handles both.
      m_audioName = m_own->hasAudio ? m_videoName : std::u16string();
      break;
    case 10:
      m_videoName.clear();
      m_audioName = wav;
      break;
    default:
      m_videoName.clear();
      m_audioName.clear();
      break;
  }
  std::wostringstream text;
  TextFileContainer container(text);
  WriteDescription(container);
  // A clip whose description cannot be written cannot be opened again.
  if (!writeTextFile(m_mediaFolder + m_clipName + u".arv", text.str())) {
    logPrint("ERROR ARVFileAdapter::CreateMediaFiles cannot write the clip description\n");
    return false;
  }
  return true;
}

// The kind is checked before the cast because only kinds in this range are treated as a
// TFFA_FileInfo. Settings without picture or sound are refused, as is a clip whose path has not
// been set.
int ARVFileAdapter::SetFileInfo(Info& info) {
  if (info.kind < kInfoFile || info.kind > kInfoMCMP2) return 0;
  auto& given = static_cast<TFFA_FileInfo&>(info);
  if ((!given.hasVideo && !given.hasAudio) || m_clipName.empty() || m_folder.empty()) return 0;
  // A copy is kept so that the description does not depend on the caller's object.
  m_own.reset(new (std::nothrow) TFFA_FileInfo());
  if (m_own == nullptr) return 0;
  TFFA_FileInfo& d = *m_own;
  d.hasVideo = given.hasVideo;
  d.frame_width = given.frame_width;
  d.frame_height = given.frame_height;
  d.frameDuration = given.frameDuration;
  d.timeScale = given.timeScale;
  d.frameHeaderRoom = given.frameHeaderRoom;
  d.video_mode = given.video_mode;
  d.memory_format = given.memory_format;
  d.frameBytes = given.frameBytes;
  d.file_format = given.file_format;
  d.scaling = given.scaling;
  d.flip = given.flip;
  d.hasAudio = given.hasAudio;
  d.bitsPerSample = given.bitsPerSample;
  d.sampleRate = given.sampleRate;
  d.channels = given.channels;
  d.samplesPerChunk = given.samplesPerChunk;
  d.sampleCount = given.sampleCount;
  d.sharedRead = given.sharedRead;
  d.expectedFrames = given.expectedFrames;
  d.start_frame_index = given.start_frame_index;

  // Without its folder the clip cannot be written: say so now rather than
  // fail every frame later.
  bool result = CreateMediaFiles(true);
  // Adapters from an earlier call go even if the new files could not be made, so old streams are
  // not mistaken for the new clip.
  releaseAdapters();
  if (result && !m_videoName.empty()) {
    // The adapter gets the caller's info and not the copy, because a format may need fields of its
    // own kind, as the Cineon adapter does, and the copy holds only the common ones.
    m_video = CreateWriteFileAdapterW((m_mediaFolder + m_videoName).c_str(), info);
    if (m_video == nullptr) result = false;
  }
  if (result && !m_audioName.empty() && m_audioName != m_videoName) {
    m_audio = CreateWriteFileAdapterW((m_mediaFolder + m_audioName).c_str(), info);
    if (m_audio == nullptr) result = false;
  }
  return result ? 1 : 0;
}

// A separate audio adapter is opened before the video adapter. Its answer is returned only for a
// clip without video.
int ARVFileAdapter::OpenWrite(int flag) {
  int audio = 0;
  if (CTarnFormatAdapter* a = separateAudio()) audio = a->OpenWrite(flag);
  if (m_video != nullptr) return m_video->OpenWrite(flag);
  return separateAudio() != nullptr ? audio : 0;
}

int ARVFileAdapter::WriteVideoFrame(Info& frame) {
  return m_video != nullptr ? m_video->WriteVideoFrame(frame) : 0;
}

// A separate audio file takes precedence. Without one the samples go to the video adapter, which
// holds the sound of an interleaved file.
int ARVFileAdapter::WriteAudioSamples(int unused, void* buffer, int offset, int count) {
  if (m_audio != nullptr) return m_audio->WriteAudioSamples(unused, buffer, offset, count);
  if (m_video != nullptr) return m_video->WriteAudioSamples(unused, buffer, offset, count);
  return 0;
}

int ARVFileAdapter::CloseWrite(int flag) {
  int audio = 0;
  if (CTarnFormatAdapter* a = separateAudio()) audio = a->CloseWrite(flag);
  if (m_video != nullptr) return m_video->CloseWrite(flag);
  return separateAudio() != nullptr ? audio : 0;
}

int ARVFileAdapter::OpenRead(int) {
  if (m_clipName.empty() || m_folder.empty()) return 0;
  const std::u16string a = m_folder + m_clipName + u".arv";
  const std::u16string b = m_folder + m_clipName + u"\\" + m_clipName + u".arv";
  std::u16string chosen;
  // The clip's own subfolder, where SetFileInfo puts it, is tried before the folder itself. Once
  // found there, m_folder moves into it so that media names resolve beside the description.
  // Opening again still works: the same file is then found directly in m_folder.
  if (fileExists(b)) {
    m_folder += m_clipName + u"\\";
    m_mediaFolder = m_folder;
    chosen = b;
  } else if (fileExists(a)) {
    chosen = a;
  } else {
    return 0;
  }
  std::wstring text;
  if (!readTextFile(chosen, text)) return 0;
  std::wistringstream in(text);
  TextFileContainer container(in);
  ReadDescription(container);

  // Old adapters are dropped before the names are checked, so a refused description leaves no
  // earlier streams open.
  releaseAdapters();
  // A description names media files. One that names a description (itself, or
  // one that names it back) would open descriptions without end.
  if (tffa::typeFromPathW(m_videoName.c_str()) == TFFA_TYPE_ARV ||
      tffa::typeFromPathW(m_audioName.c_str()) == TFFA_TYPE_ARV) {
    logPrint("ERROR ARVFileAdapter::OpenRead a clip description names another description\n");
    return 0;
  }
  // A clip whose description names no stream, or whose named media do not
  // open, is not a clip.
  bool result = !m_videoName.empty() || !m_audioName.empty();
  if (!m_videoName.empty()) {
    m_video = CreateReadFileAdapterW((m_folder + m_videoName).c_str(), true);
    if (m_video == nullptr) result = false;
  }
  // Equal names mean that the video adapter already covers the sound, so the file is not opened
  // twice.
  if (!m_audioName.empty() && m_audioName != m_videoName) {
    m_audio = CreateReadFileAdapterW((m_folder + m_audioName).c_str(), true);
    if (m_audio == nullptr) result = false;
  }
  return result ? 1 : 0;
}

// The clip must be open before it can seek. Any nonzero answer from Seek is turned into 1.
int ARVFileAdapter::OpenReadAt(int frame, int sample, int) {
  return OpenRead(0) != 0 && Seek(frame, sample) != 0 ? 1 : 0;
}

// The answers of both streams are merged bit by bit, so a nonzero result can come from either one
// alone.
int ARVFileAdapter::Seek(INT64 frame, INT64 sample) {
  int bits = 0;
  if (m_video != nullptr) bits |= m_video->Seek(frame, sample);
  if (CTarnFormatAdapter* a = separateAudio()) bits |= a->Seek(frame, sample);
  return bits;
}

int ARVFileAdapter::GetFrameSize() { return m_video != nullptr ? m_video->GetFrameSize() : 0; }
int ARVFileAdapter::GetFrameCount() { return m_video != nullptr ? m_video->GetFrameCount() : 0; }
int ARVFileAdapter::ReadVideoFrame(Info& frame) {
  return m_video != nullptr ? m_video->ReadVideoFrame(frame) : 0;
}

int ARVFileAdapter::GetAudioSampleCount() {
  if (m_audio != nullptr) return m_audio->GetAudioSampleCount();
  return m_video != nullptr ? m_video->GetAudioSampleCount() : 0;
}

int ARVFileAdapter::ReadAudioSamples(int unused, void* buffer, int offset, int count) {
  if (m_audio != nullptr) return m_audio->ReadAudioSamples(unused, buffer, offset, count);
  return m_video != nullptr ? m_video->ReadAudioSamples(unused, buffer, offset, count) : 0;
}

int ARVFileAdapter::GetFileInfo(Info& info) {
  if (info.kind < kInfoFile || info.kind > kInfoMCMP2) return 0;
  auto& desc = static_cast<TFFA_FileInfo&>(info);
  int answer = 0;
  if (m_video != nullptr) {
    answer = m_video->GetFileInfo(info);
    // For these two formats, the ones written as .tga sequences, the mode in the description
    // overrides what the video adapter reported. Mode, time scale and frame duration change
    // together, and only if the table knows the mode.
    if (answer && (desc.file_format == 8 || desc.file_format == 12) &&
        m_descriptionMode != TFFA_NO_VIDEO_MODE) {
      if (const VideoModeInfo* row = VideoModeTable::find(m_descriptionMode)) {
        desc.video_mode = m_descriptionMode;
        desc.timeScale = row->timeScale;
        desc.frameDuration = row->frameDuration;
      }
    }
  }
  if (CTarnFormatAdapter* a = separateAudio()) {
    // The audio adapter fills a record of its own, so it cannot disturb the picture fields already
    // in desc. Just the five sound fields are copied over.
    TFFA_FileInfo sound;
    answer = a->GetFileInfo(sound);
    if (answer) {
      desc.hasAudio = sound.hasAudio;
      desc.bitsPerSample = sound.bitsPerSample;
      desc.sampleRate = sound.sampleRate;
      desc.channels = sound.channels;
      desc.sampleCount = sound.sampleCount;
    }
  }
  return answer;
}

// The adapters are closed but kept; releaseAdapters deletes them on the next open or in the
// destructor.
int ARVFileAdapter::CloseRead() {
  if (CTarnFormatAdapter* a = separateAudio()) a->CloseRead();
  if (m_video != nullptr) m_video->CloseRead();
  return 1;
}

// Returns null when memory runs out instead of throwing, so the caller has to test the result.
CTarnFormatAdapter* newARVFileAdapter() { return new (std::nothrow) ARVFileAdapter(); }
