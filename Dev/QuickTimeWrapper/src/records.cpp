// The exported copy operators: each copies the whole record byte for byte.
#include <cstring>

#include "TXQTPremiere.h"

// The self-assignment check keeps memcpy from getting the same memory as source and target.
// Pointers are copied as bare addresses: after copying a TXImageFormatTag both records point at
// the same frame buffer, and neither copy owns it.
#define TXQT_BYTE_COPY(Type)                                                              \
  Type& Type::operator=(const Type& other) {                                              \
    if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof(Type));      \
    return *this;                                                                         \
  }

TXQT_BYTE_COPY(TXFileMetaDataTag)
TXQT_BYTE_COPY(TXVideoFileInfoTag)
TXQT_BYTE_COPY(TXAudioFileInfoTag)
TXQT_BYTE_COPY(TXFileInfoTag)
TXQT_BYTE_COPY(TXFrameMetaDataTag)
TXQT_BYTE_COPY(TXOffsettag)
TXQT_BYTE_COPY(TXImageFormatTag)
TXQT_BYTE_COPY(TXAudioFormatTag)
TXQT_BYTE_COPY(TXOverlappedtag)
