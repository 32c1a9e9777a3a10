// The descriptor resources by which the host recognises a plug-in before it
// calls it. Each lives in the module's resources (compiled from its .rc):
//
//   playback module      "CLSS" 1000   u16 0, the codes 'SDK_' and 'DTEK' each
//                                      with its bytes reversed, the name and a
//                                      zero byte
//   device control       "PIPL" 16000  below: kind 'DevC', name, text
//   record module        "RECM" 1000   u16 0, a four-character code ("SDK ",
//                                      "VDDR"), optionally a zero byte
//                        "TEXT" 1000   u16 0, the module's name, a zero byte
//
// Exporters and importers are found by their entry points alone.
//
// "PIPL": a u16 version (1), a 32-bit property count, then each property: its
// four-character key (as text: "kind", "name", "text"), its 32-bit data length,
// and its data, padded with zeros to a multiple of 4 bytes. Numbers are
// little-endian. In a resource script:
//
//   16000 PIPL
//   BEGIN
//     0x0001, 3L,
//     "kind", 4L, "DevC",
//     "name", 24L, "Tarnfell Device Control\0",
//     "text", 20L, "SDK Device Control\0\0"
//   END
#pragma once

#include <cstdint>

#define kPrClassResourceType "CLSS"
#define kPrClassResourceId 1000
#define kPrPiplResourceType "PIPL"
#define kPrPiplResourceId 16000
#define kPrRecordResourceType "RECM"
#define kPrRecordTextResourceType "TEXT"
#define kPrRecordResourceId 1000

#define kPrPiplKindDeviceControl "DevC"
