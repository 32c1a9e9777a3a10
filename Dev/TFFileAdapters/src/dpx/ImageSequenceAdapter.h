// What the DPX and Cineon adapters do alike: one frame per numbered file,
// a 10-bit RGB picture of four bytes a pixel behind a header that `Impl` (a
// DPXBase) builds and parses. The adapter operations that only hand on to the
// numbered-file machinery or ask the header class about the open sequence
// are here; each adapter adds its header's fields, its file description and
// how it reads and stamps a frame.
//
// `Format` gives: `Impl`; `HeaderInfo`, what `Impl::parse` fills; and the
// numbers kInfoKind (the adapter's own file description), kHeaderBytes (the
// written header, the caller's room in front of each frame), kBigFileFormat
// and kLittleFileFormat (the file format codes by byte order).
#pragma once

#include <loomset_defs.h>

#include "../sequence/SequentialFile.h"
#include "DPXBase.h"
#include "TFFileIO.h"
#include "TFFormatAdapter.h"
#include "VideoModeTable.h"

template <class Format>
class ImageSequenceAdapter : public CTarnFormatAdapter, public SequentialFile {
 public:
  using Impl = typename Format::Impl;
  using HeaderInfo = typename Format::HeaderInfo;

  int SetFileName(const char* path) override {
    if (!setFileName(path)) return 0;
    return CTarnFormatAdapter::SetFileName(path);
  }

  int OpenWrite(int) override {
    m_impl.setSectorSize(tffa::sequenceSectorSize(m_fileName));
    return openForWrite() ? 1 : 0;
  }

  // Descriptions of kind 1 and of the adapter's own kind; the video mode
  // gives the geometry and rate of the files to write.
  int SetFileInfo(Info& info) override {
    forgetListener();
    if (info.kind != kInfoFile && info.kind != Format::kInfoKind) return 0;
    auto& file = static_cast<TFFA_FileInfo&>(info);
    const bool result =
        file.hasVideo && image_sequence::modeGeometry(file.video_mode, m_width, m_height, m_rate);
    if (result) SetVideoFormat(file.video_mode, file.memory_format);
    if (info.kind == Format::kInfoKind) takeOwnDescription(info);
    file.frameHeaderRoom = int(Format::kHeaderBytes);
    return result ? 1 : 0;
  }

  int WriteVideoFrame(Info& frame) override { return writeNext(&frame) ? 1 : 0; }
  int CloseWrite(int) override { return closeWrite() ? 1 : 0; }

  int OpenReadAt(int frame, int, int) override {
    return openReadAt(frame, [this] { return OpenRead(0); });
  }

  // Reads and checks the header of the current file.
  int OpenRead(int) override {
    DWORD got = 0;
    HeaderInfo header;
    if (!image_sequence::readFirstSector(m_impl, *this, m_sharedRead != 0, Format::kHeaderBytes, got) ||
        !Impl::parse(m_impl.block(), got, header))
      return 0;
    m_impl.accept(header);
    m_width = int(header.width);
    m_height = int(header.height);
    m_rate = image_sequence::matchRate(m_width, m_height, header.frameRate, m_videoMode);
    tookHeader(header);
    resetMode();
    return m_width > 0 && m_height > 0 ? 1 : 0;
  }

  int Seek(INT64 frame, INT64) override { return seekFrame(frame) ? 1 : 0; }
  int GetFrameSize() override { return m_impl.valid() ? int(m_impl.roundedImageBytes()) : 0; }
  int GetFrameCount() override { return m_impl.valid() ? int(fileCount()) : 0; }

  int GetVideoFormat(int* height, int* width, int* frameBytes, float* fps) override {
    return image_sequence::getVideoFormat(m_impl, m_width, m_height, m_rate, height, width, frameBytes, fps);
  }

  int GetFileInfo(Info& info) override {
    if (!m_impl.valid() || (info.kind != kInfoFile && info.kind != Format::kInfoKind)) return 0;
    auto& file = static_cast<TFFA_FileInfo&>(info);
    m_videoMode = describeImageSequence(file, m_width, m_height, m_rate, m_impl.byteOrder() == 1,
                                        Format::kBigFileFormat, Format::kLittleFileFormat, GetFrameSize());
    if (info.kind == Format::kInfoKind) giveOwnDescription(info);
    return 1;
  }

  int ReadVideoFrame(Info& frame) override { return readNext(&frame) ? 1 : 0; }
  int CloseRead() override { return closeRead() ? 1 : 0; }

  bool endRead() override {
    const bool was = m_impl.valid();
    m_impl.clear();
    endSequence();
    return was;
  }
  DWORD fileBytes() override { return m_impl.dataOffset() + m_impl.roundedImageBytes(); }
  bool endWrite() override {
    endSequence();
    return true;
  }

  const Impl& impl() const { return m_impl; }

 protected:
  // The adapter's own fields of a description of its own kind: taken when
  // writing starts, given back for an open sequence.
  virtual void takeOwnDescription(Info& info) = 0;
  virtual void giveOwnDescription(Info& info) = 0;
  // The adapter's own fields of the first file's checked header.
  virtual void tookHeader(const HeaderInfo& header) = 0;

  // Writes the frame of `request` into `file`: `stamp`(buffer) puts the
  // header in front of the picture, then header and image go out in whole
  // sectors.
  template <class Stamp>
  bool writeStamped(FileHandle& file, Info* request, Stamp stamp) {
    if (!m_impl.valid() || file.file == INVALID_HANDLE_VALUE) return false;
    TFFA_VideoFrameInfo* frame = tffa::frameRequest(request);
    if (frame == nullptr || frame->buffer == nullptr) return false;
    auto* buffer = static_cast<BYTE*>(frame->buffer);
    stamp(buffer);
    const DWORD bytes =
        roundUpToMultiple(Format::kHeaderBytes + m_impl.roundedImageBytes(), m_impl.sectorSize());
    return m_impl.writeFrame(file.file, buffer, bytes);
  }

  Impl m_impl;
  int m_width = 0;
  int m_height = 0;
  float m_rate = 0;

 private:
  void endSequence() {
    setCurrentIndex(0);
    m_width = m_height = 0;
    m_rate = 0;
  }
};
