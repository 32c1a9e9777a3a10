// Messages to the user go through the host's error suite, acquired for each
// message and released after it.
#include <premiere/suites.h>

#include "DeviceState.h"

namespace {

// Posts one message at a level from 1 to 3 and returns the answer the host expects for it. The
// level picks both title and answer from one table, and each missing link on the way to the error
// suite ends in 0.
struct Level {
  const char* title;
  int16_t answer;
};
// Ordered by level and read at level - 1, so level 3 uses the last entry.
const Level kLevels[] = {
    {"Tarnfell Device Control Information!", device_InfoPosted},
    {"Tarnfell Device Control Warning!", device_WarningPosted},
    {"Tarnfell Device Control Error!", device_ErrorPosted},
};

}  // namespace

int16_t postMessage(PrDeviceRecord* record, uint32_t level, bool timecodeError) {
  if (level < 1 || level > 3 || record == nullptr || record->hostFuncs == nullptr ||
      record->hostFuncs->utility == nullptr || record->hostFuncs->utility->getBasicSuite == nullptr)
    return 0;
  PrBasicSuite* basic = record->hostFuncs->utility->getBasicSuite();
  const void* suite = nullptr;
  if (basic == nullptr || basic->acquireSuite(kPrErrorSuite, kPrErrorSuiteVersion, &suite) != 0 ||
      suite == nullptr)
    return 0;
  const char* detail = timecodeError ? "Timecode error. Check VTR, the tape and PremierePro setup!"
                                     : "Sample description\nSecond line.";
  static_cast<const PrErrorSuite*>(suite)->postMessage(level, kLevels[level - 1].title, detail);
  // Balances the successful acquire above; the early returns hold no suite.
  basic->releaseSuite(kPrErrorSuite, kPrErrorSuiteVersion);
  return kLevels[level - 1].answer;
}
