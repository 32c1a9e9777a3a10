// Clip descriptions (.arv): a small text record that binds a numbered
// picture sequence and a WAVE file into one clip. The adapter makes such a
// clip look like one file, forwarding every operation to a picture adapter
// and a sound adapter that it makes through the factory.
#pragma once

#include <memory>
#include <string>

#include "../core/clip_path_adapter.h"
#include "DataContainer.h"
#include "TFFormatAdapter.h"

class ARVFileAdapter : public ClipPathAdapter {
 public:
  ARVFileAdapter();
  ~ARVFileAdapter() override;

  int OpenWrite(int flag) override;
  int SetFileInfo(Info& info) override;
  int WriteVideoFrame(Info& frame) override;
  int WriteAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseWrite(int flag) override;
  int OpenReadAt(int frame, int sample, int unused) override;
  int OpenRead(int flag) override;
  int Seek(INT64 frame, INT64 sample) override;
  int GetFrameSize() override;
  int GetFrameCount() override;
  int GetAudioSampleCount() override;
  int GetFileInfo(Info& info) override;
  int ReadVideoFrame(Info& frame) override;
  int ReadAudioSamples(int unused, void* buffer, int offset, int count) override;
  int CloseRead() override;

  bool SetClipPath(const WCHAR* path) override;  // 34
  // Media folder + clip name + ".arv" into `out`, which holds `capacity`
  // wide characters; false when the name is not set or does not fit.
  virtual bool GetDescriptionPath(WCHAR* out, size_t capacity);  // 35
  virtual bool CreateMediaFiles(bool makeFolder);                // 36
  virtual bool WriteDescription(DataContainer& container);       // 37
  virtual bool ReadDescription(DataContainer& container);        // 38

  const std::u16string& clipName() const { return m_clipName; }
  const std::u16string& folder() const { return m_folder; }
  const std::u16string& mediaFolder() const { return m_mediaFolder; }
  const std::u16string& videoName() const { return m_videoName; }
  const std::u16string& audioName() const { return m_audioName; }
  CTarnFormatAdapter* videoAdapter() const { return m_video; }
  CTarnFormatAdapter* audioAdapter() const { return separateAudio(); }

 private:
  CTarnFormatAdapter* separateAudio() const {
    return m_audio != nullptr && m_audio != m_video ? m_audio : nullptr;
  }
  void releaseAdapters();

  std::u16string m_clipName;
  std::u16string m_folder;
  std::u16string m_mediaFolder;
  std::u16string m_videoName;
  std::u16string m_audioName;
  CTarnFormatAdapter* m_video = nullptr;
  CTarnFormatAdapter* m_audio = nullptr;
  std::unique_ptr<TFFA_FileInfo> m_own;
  int m_descriptionMode;
};
