// Helpers shared by the wrapper's source files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TXQTPremiere.h"

namespace txqt {

// The two per-frame values stored after the frame inside its slot.
constexpr uint32_t kFrameValueBytes = 8;
// Largest frame the wrapper takes: 4096 x 4096 v210 and then some.
constexpr int32_t kMaxFrameBytes = 64 << 20;

void defaultMetaData(TXFileMetaDataTag& m);
uint32_t slotBytesFor(uint32_t frameBytes);
// Bytes per sector of the volume that holds (or will hold) a path; 512 when
// the system cannot tell.
uint32_t sectorBytesOfPath(const char* path);
// The open mode for a movie's data file. Slots are laid out in 512-byte
// units on every volume, so where the volume's sectors are larger the file
// goes through the system's buffers even when unbuffered I/O is asked for.
int dataFileMode(const char* path, int mode);
int checkVideo(const TXVideoFileInfoTag& v);
int checkAudio(const TXAudioFileInfoTag& a);
uint32_t v210FrameBytes(uint32_t width, uint32_t height);
void writeTexts(uint8_t* block, const TXFileMetaDataTag& m);

// Sector-aligned, zero-filled memory for unbuffered transfers.
uint8_t* allocateAligned(size_t bytes);
void freeAligned(uint8_t* p);

}  // namespace txqt
