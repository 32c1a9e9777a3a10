/*
 * Walks a small table of input kinds across cards and channels, looks up the class id for each
 * combination in the class table, and adds or removes that filter under the kind's device
 * category. Registration and removal share both tables, so a kind added to kInputKinds is covered
 * by both. Combinations without a class row are skipped.
 */
#include "Registration.h"

#include <string>

#include "ClassTable.h"

namespace {

struct InputKind {
  TFFamily family;
  const char16_t* word;  // in "Tarnfell <word> Input C1ChA"
  const CLSID* category;
  const CLSID* majorType;
  const CLSID* subType;
};

const InputKind kInputKinds[] = {
    {TFFamily::kVideoSource, u"Video", &CLSID_VideoInputDeviceCategory, &MEDIATYPE_Video, &GUID_NULL},
    {TFFamily::kAudioSource, u"Audio", &CLSID_AudioInputDeviceCategory, &MEDIATYPE_Audio, &MEDIASUBTYPE_PCM},
    {TFFamily::kEmbAudioSource, u"EmbAudio", &CLSID_AudioInputDeviceCategory, &MEDIATYPE_Audio,
     &MEDIASUBTYPE_PCM},
};

// Rows marked as a page are passed over; null means the class table has no such filter.
const TFClassRow* FilterRow(TFFamily family, int card, char channel) {
  for (const TFClassRow& row : kTFClassTable)
    if (!row.page && row.family == family && row.card == card && row.channel == channel) return &row;
  return nullptr;
}

}  // namespace

void tfRegisterInputCategories(IFilterMapper2* mapper, int level) {
  if (level < 1) level = 1;
  if (level > 3) level = 3;
  for (const InputKind& kind : kInputKinds) {
    // filter points to pin and pin to type, so all three must stay in scope until the inner loops
    // finish.
    const REGPINTYPES type = {kind.majorType, kind.subType};
    const REGFILTERPINS2 pin = {REG_PINFLAG_B_OUTPUT, 1, 1, &type, 0, nullptr, &PIN_CATEGORY_CAPTURE};
    REGFILTER2 filter{};
    filter.dwVersion = 2;
    filter.dwMerit = MERIT_NORMAL;
    filter.cPins2 = 1;
    filter.rgPins2 = &pin;
    for (int card = 1; card <= level; ++card) {
      for (char channel : {'A', 'B'}) {
        const TFClassRow* row = FilterRow(kind.family, card, channel);
        if (!row) continue;
        // Card 2, channel B of the first kind becomes "Tarnfell Video Input C2ChB"; one digit
        // suffices because level is at most 3.
        std::u16string name = u"Tarnfell " + std::u16string(kind.word) + u" Input C" + char16_t(u'0' + card) +
                              u"Ch" + char16_t(channel);
        mapper->RegisterFilter(row->clsid, reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, kind.category,
                               nullptr, &filter);
      }
    }
  }
}

void tfUnregisterInputCategories(IFilterMapper2* mapper) {
  for (const InputKind& kind : kInputKinds)
    for (int card = 1; card <= 3; ++card)
      for (char channel : {'A', 'B'})
        if (const TFClassRow* row = FilterRow(kind.family, card, channel))
          mapper->UnregisterFilter(kind.category, nullptr, row->clsid);
}
