// The card layer's tables: card codes, the card-memory maps and the frame
// geometry of the video modes and memory formats this card knows.
#pragma once

#include "TarnCard.h"

enum class CardLoader { Miren, Tolv };

struct CardCodeRow {
  ULONG cardCode;
  CardLoader loader;
  ULONG memorySize;
  ULONG cardType;
  ULONG outputs, inputs, sdiInputs;
  ULONG keyOutput, aesAudio, analogAudio;
};

inline constexpr CardCodeRow kCardCodes[] = {
    {0x010, CardLoader::Miren, 0x4000000, 13, 2, 2, 2, 1, 1, 1},
    {0x210, CardLoader::Miren, 0x4000000, 13, 2, 2, 2, 1, 1, 1},
    {0x230, CardLoader::Miren, 0x4000000, 13, 2, 2, 2, 1, 1, 1},
    {0x310, CardLoader::Miren, 0x4000000, 17, 2, 2, 2, 1, 0, 0},
    {0x330, CardLoader::Miren, 0x4000000, 17, 2, 2, 2, 1, 0, 0},
    {0x410, CardLoader::Miren, 0x4000000, 18, 0, 2, 2, 0, 0, 0},
    {0x430, CardLoader::Miren, 0x4000000, 18, 0, 2, 2, 0, 0, 0},
    {0x510, CardLoader::Miren, 0x4000000, 19, 2, 0, 0, 1, 0, 0},
    {0x530, CardLoader::Miren, 0x4000000, 19, 2, 0, 0, 1, 0, 0},
    {0x610, CardLoader::Miren, 0x4000000, 21, 2, 0, 0, 1, 0, 0},
    {0x630, CardLoader::Miren, 0x4000000, 21, 2, 0, 0, 1, 0, 0},
    {0x710, CardLoader::Miren, 0x4000000, 20, 2, 1, 1, 0, 1, 0},
    {0x730, CardLoader::Miren, 0x4000000, 20, 2, 1, 1, 0, 1, 0},
    {0x020, CardLoader::Tolv, 0x2000000, 13, 2, 2, 2, 1, 1, 1},
    {0x120, CardLoader::Tolv, 0x2000000, 22, 1, 1, 1, 0, 1, 1},
    {0x220, CardLoader::Tolv, 0x2000000, 23, 1, 1, 1, 0, 1, 0},
    {0x320, CardLoader::Tolv, 0x2000000, 24, 1, 1, 1, 0, 1, 0},
};
const CardCodeRow* FindCardCode(ULONG cardCode);

// Memory-map tables: word 3 audio ring size, 5 input ring address, 6 output
// ring address, 7 start of frame memory; the other words are not read.
inline constexpr ULONG kMirenMemoryMap[10] = {2, 0xFFFFFFFF, 0xFFFFFFFF, 0x100000, 0x100000,
                                              0, 0x100000,   0xA90000,   0x1000,   0};
inline constexpr ULONG kTolvMemoryMap[10] = {2, 0xFFFFFFFF, 0xFFFFFFFF, 0x100000, 0x100000,
                                             0, 0x100000,   0x640000,   0x1000,   0};

// Frame geometry of modes 0-28.
constexpr ULONG GEOMETRY_MODES = 29;
inline constexpr ULONG kActiveWidth[GEOMETRY_MODES] = {
    720,  720,  1280, 1280, 1920, 1920, 1920, 1920, 1920, 1920, 1920, 1920, 1920, 1920, 2048,
    2048, 1280, 1280, 1280, 2048, 2048, 2048, 2048, 1920, 1920, 1920, 1920, 1920, 1920};
inline constexpr ULONG kActiveLines[GEOMETRY_MODES] = {
    576,  486, 720, 720, 1080, 1080, 1080, 1080, 1080, 1080, 1080, 1080, 1080, 1080, 1556,
    1556, 720, 720, 720, 1080, 1080, 1080, 1080, 1080, 1080, 1080, 1080, 1080, 1080};
// Per memory format 0-9: pixel alignment and line divisor
// (bytes per line = aligned pixels x 120 / divisor).
constexpr ULONG GEOMETRY_FORMATS = 10;
inline constexpr ULONG kPixelAlignment[GEOMETRY_FORMATS] = {1, 48, 1, 48, 1, 1, 1, 1, 1, 1};
inline constexpr ULONG kLineDivisor[GEOMETRY_FORMATS] = {30, 48, 60, 45, 30, 30, 30, 30, 60, 40};

// Memory format codes of the channel control registers (input, output).
inline constexpr ULONG kInputFormatCode[GEOMETRY_FORMATS] = {0x9600, 0x0800, 0x14000, 0x14800, 0x18600,
                                                             0xAA00, 0x8600, 0xBA00,  0x4000,  0x8200};
inline constexpr ULONG kOutputFormatCode[GEOMETRY_FORMATS] = {
    0x9600, 0x2000800, 0x2014000, 0x2014800, 0x18600, 0xAA00, 0x8600, 0xBA00, 0x2004000, 0x8200};
