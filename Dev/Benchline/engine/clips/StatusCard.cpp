// The card side of the card status: finding and attaching the card, applying
// the settings to it and probing what it offers.
#include <Loomset3.h>

#include "AppLog.h"
#include "AppServices.h"
#include "ClipList.h"
#include "ErrorLog.h"
#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"
#include "TFFileAdapters.h"

namespace {

bool inList(int value, std::initializer_list<int> list) {
  for (int v : list)
    if (v == value) return true;
  return false;
}

bool isNewestFamily(int type) { return type == 9 || (type >= 25 && type <= 32); }
// Covers the types of isNewestFamily plus 7 and 16, so a type 16 card gets the 2K modes in
// probeCapabilities without getting STATUS_NEWEST_FAMILY.
bool isCardFamily(int type) { return type == 7 || type == 9 || type == 16 || (type >= 25 && type <= 32); }

void identify(CLoomset4* device) {
  VARIANT value{};
  value.vt = VT_UI4;
  value.ulVal = CLIENT_IDENTIFY_VALUE;
  device->SetCardProperty(CLIENT_IDENTIFY_PROPERTY, &value);
}

// Creates the adapter just to learn whether the name is known and deletes it at once, so the
// caller has nothing to release.
bool adapterExists(const char* name) {
  CTarnFormatAdapter* adapter = CreateFormatAdapter(name);
  if (adapter == nullptr) return false;
  DeleteFormatAdapter(adapter);
  return true;
}

}  // namespace

// Runs once until close() clears the flags. The order matters: setCardParams finds the card type
// and link state, probeCapabilities reads both, the format tables are built from its result, and
// the settings are then corrected against those tables.
void Status::init(Settings& settings) {
  if (flags & STATUS_INITIALISED) return;
  if (m_device1 == nullptr) m_device1 = LoomsetFactory4();
  if (m_device2 == nullptr) m_device2 = LoomsetFactory4();
  device = m_device1;
  if (attachCard(settings.DeviceId)) {
    m_selectedCard = settings.DeviceId;
    setCardParams(settings);
  } else {
    flags &= ~DWORD(STATUS_CARD_ATTACHED);
    logPrint("Status::init FAIL 0 devices found \n");
  }
  // Set even when no card was found, because applySettings refuses to run without it and is the
  // way to attach a card later.
  flags |= STATUS_INITIALISED;
  unsigned caps = 0;
  probeCapabilities(settings.DeviceId, m_singleLink, m_memoryFormats, caps);
  buildFormatTables(m_memoryFormats, caps);
  // 0x1FE covers bits 1 to 8, so without card audio a Tracks value of 0x1FF becomes 0x001 and bit
  // 0 is left as it was.
  if ((flags & STATUS_CARD_AUDIO) == 0) settings.Tracks &= ~0x1FE;
  // When the file format is not in the new table, the first entry replaces file and memory format
  // together, so that the two still belong to each other.
  if (findCaptureFormat(settings.FileFormat) == nullptr && !m_memoryFormats.empty()) {
    if (!captureFormatTable().empty()) {
      settings.FileFormat = captureFormatTable().front().fileFormat;
      settings.MemoryFormat = captureFormatTable().front().memoryFormat;
    }
  }
  if (settings.TimeCodeSource == 4 && (flags & STATUS_NEWEST_FAMILY) == 0) settings.TimeCodeSource = 3;
  // Nothing is put between the two parts, so ScratchDisk has to end with a backslash: "D:\" gives
  // "D:\NewProject\".
  if (Project* p = project()) p->folder = settings.ScratchDisk + "NewProject\\";
  SetCurrentDirectoryA(settings.ScratchDisk.c_str());
}

// Card numbers start at 1: with two cards, 1 and 2 pass while 0 and 3 are refused before either
// device object is touched. Both objects go to the same card, and the caller records the number in
// m_selectedCard.
bool Status::attachCard(int card) {
  if (m_device1 == nullptr) return false;
  int count = 0;
  if (m_device1->device_enumerate(&count) != 0 || count == 0 || card > count || card < 1) return false;
  m_device1->device_attach(card, 0);
  identify(m_device1);
  if (m_device2 != nullptr) {
    m_device2->device_attach(card, 0);
    identify(m_device2);
  }
  return true;
}

bool Status::setCardParams(Settings& settings) {
  if (m_device1 == nullptr) return false;
  CLoomset4* d = m_device1;
  const int card = settings.DeviceId;
  m_cardType = d->has_video_cardtype(card);
  m_hdSubType = -1;
  logPrint("Status::setCardParams m_CardType = %i \n", m_cardType);
  unsigned vidFmt = unsigned(settings.VideoMode), memFmt = unsigned(settings.MemoryFormat), updFmt = 1,
           resFmt = 0;
  // Stays -1 when the card does not list the wanted mode; the framestore is then left alone and
  // the call ends in the failure branch.
  int result = -1;
  const int modes = d->count_video_mode(card);
  for (int i = 1; i <= modes; ++i) {
    if (d->enum_video_mode(i, card) == settings.VideoMode) {
      result = d->set_video_framestore_style(&vidFmt, &memFmt, &updFmt, &resFmt);
      break;
    }
  }
  lockCard();
  unsigned fieldCount = 0;
  d->wait_output_video_synch(1, &fieldCount);
  unlockCard();
  // The framestore call takes these values by pointer, so they are compared with the settings
  // afterwards: a return of 0 with a changed value still counts as a refusal.
  const bool sameMode = int(vidFmt) == settings.VideoMode;
  const bool sameFormat = int(memFmt) == settings.MemoryFormat;
  if (result == 0 && sameMode && sameFormat && updFmt == 1) {
    videoMode = settings.VideoMode;
    memoryFormat = settings.MemoryFormat;
    logPrint("Status::setCardParams OK iRes = %i, uVidFmt = %i uMemFmt = %i uUpdFmt = %i uResFmt = %i \n",
             result, vidFmt, memFmt, updFmt, resFmt);
    const int in = d->has_audio_input(0), out = d->has_audio_output(0);
    // The smaller side counts: 8 inputs and 2 outputs give 2 channels. This branch never clears
    // STATUS_CARD_AUDIO, which is why applySettings does so before calling.
    audioChannels = in < out ? in : out;
    if (audioChannels != 0) flags |= STATUS_CARD_AUDIO;
    m_hdSubType = d->GetHDCardType(card);
    // m_singleLink changes only when the card has a dual-link input or an output key, so it
    // records the link state last sent and not merely the one asked for. Going back to single link
    // undoes the steps in reverse, with the key mode first and the switches last.
    if (m_singleLink != settings.SingleLink &&
        (d->has_duallink_input(card) == 1 || d->has_output_key(card) == 1)) {
      unsigned on = 1, off = 0, mode = 0x400000;
      if (!settings.SingleLink) {
        d->set_key_output_switch_a(&on);
        d->set_key_output_switch_b(&on);
        d->set_output_key_on(&on);
        d->set_output_key_v4444(&on);
        d->set_key_output_mode(&mode);
        d->apply_key_output_mode();
      } else {
        d->set_key_output_mode(&off);
        d->apply_key_output_mode();
        d->set_output_key_v4444(&off);
        d->set_output_key_on(&off);
        d->set_key_output_switch_b(&off);
        d->set_key_output_switch_a(&off);
      }
      m_singleLink = settings.SingleLink;
    }
    VARIANT apply{};
    apply.vt = VT_UI4;
    apply.ulVal = 0;
    d->SetCardProperty(CARD_PROPERTY_SETTINGS_APPLY, &apply);
    // Set only here, after the card has accepted the settings; a successful attachCard alone does
    // not count as attached.
    flags |= STATUS_CARD_ATTACHED;
    // For these card types setMemoryFormat waits for an output sync before it changes the format.
    const bool sync = inList(m_cardType, {13, 17, 20, 22, 23, 24});
    flags = sync ? flags | STATUS_SYNC_BEFORE_MEMFMT : flags & ~DWORD(STATUS_SYNC_BEFORE_MEMFMT);
    if (isNewestFamily(m_cardType)) {
      flags |= STATUS_NEWEST_FAMILY;
      VARIANT source{};
      // Replaces the count worked out above with 16, but STATUS_CARD_AUDIO still rests on the
      // earlier count.
      if (d->QueryCardProperty(AUDIO_INPUT_SOURCE, &source) == 0 && source.ulVal == 2) audioChannels = 16;
    } else {
      flags &= ~DWORD(STATUS_NEWEST_FAMILY);
    }
    flags &= ~DWORD(STATUS_PREVIEW_2K | STATUS_RESERVED_1000);
    // Needs the sub-type read above. The tables are loaded again on each successful pass, so
    // applySettings also brings changed preview tables to the card.
    const bool lut = m_cardType == 7 && m_hdSubType >= 1 && m_hdSubType <= 5;
    flags = lut ? flags | STATUS_HARDWARE_LUT : flags & ~DWORD(STATUS_HARDWARE_LUT);
    if (lut) {
      const PreviewLUTSettings& l = settings.PreviewLUT;
      const uint32_t ids[3] = {5, 4, 3};  // red, green, blue
      for (int t = 0; t < 3; ++t) {
        // The ids fall as the index rises: table16[0] is loaded under id 5 and table16[2] under id
        // 3.
        const TarnLookupTable1D table{0, ids[t], l.table16[t], TARN_LUT_ENTRIES};
        tarn_load_1D_lookup_table(d, &table);
      }
    }
    return true;
  }
  logPrint("Status::setCardParams FAIL iRes = %i, uVidFmt = %i uMemFmt = %i uUpdFmt = %i uResFmt = %i \n",
           result, vidFmt, memFmt, updFmt, resFmt);
  // videoMode, memoryFormat and audioChannels keep the last accepted values, while m_cardType and
  // m_hdSubType have already been overwritten.
  flags &= ~DWORD(STATUS_CARD_ATTACHED | STATUS_CARD_AUDIO);
  std::string text;
  if (result != 0) {
    text = "Tarnfell card error\n";
  } else {
    text = "Settings are not supported:";
    if (!sameMode) text += " Video mode";
    if (!sameFormat) text += " Memory format";
  }
  ErrorLog::instance().add(text + "\n\nTarnfell card detached.\n");
  return false;
}

bool Status::applySettings(Settings& settings) {
  if ((flags & STATUS_INITIALISED) == 0) return false;
  // Dropped before anything can fail, so an early return leaves the state without a card.
  // m_selectedCard changes only after a successful attach, so the next call with the same DeviceId
  // tries again.
  flags &= ~DWORD(STATUS_CARD_ATTACHED | STATUS_CARD_AUDIO);
  if (settings.DeviceId != m_selectedCard) {
    if (!attachCard(settings.DeviceId)) return false;
    m_selectedCard = settings.DeviceId;
  }
  const bool result = setCardParams(settings);
  flags |= STATUS_INITIALISED;
  return result;
}

// Sets or clears its own bits one at a time, so other bits in caps survive. Without a device
// object the adapters are still probed, the card's bits are cleared and the format list ends up
// empty. The 2K bit relies on m_cardType from setCardParams.
void Status::probeCapabilities(int card, bool listAll, std::set<int>& formats, unsigned& caps) {
  auto put = [&caps](DWORD bit, bool on) { caps = on ? caps | bit : caps & ~bit; };
  CLoomset4* d = m_device1;
  put(CAP_1556_MODES, d != nullptr && d->has_duallink_input(card) == 1);
  put(CAP_SCALED_RGB, d != nullptr && d->has_scaled_rgb(card) == 1);
  m_cardFamily = isCardFamily(m_cardType);
  put(CAP_2K_MODES, m_cardFamily);
  put(CAP_MPEG2_ADAPTER, adapterExists("MC"));
  put(CAP_H264_ADAPTER, adapterExists("MCH264"));
  formats.clear();
  if (d == nullptr) return;
  const int count = d->count_memory_format(card);
  for (int i = 1; i <= count; ++i) {
    const int format = d->enum_memory_format(i, card);
    // init passes m_singleLink as listAll, so these three formats are left out on a dual link.
    if (!listAll && (format == MEM_FMT_LS10 || format == MEM_FMT_V210 || format == MEM_FMT_2VUY)) continue;
    formats.insert(format);
  }
}

int Status::getCardVideoMode() {
  if ((flags & STATUS_CARD_ATTACHED) == 0 || m_device1 == nullptr) return VID_INVALID;
  VARIANT mode{};
  if (m_device1->QueryCardProperty(24, &mode) != 0) return VID_INVALID;
  return int(mode.ulVal);
}

// Reads the same property as getCardVideoMode but ignores its value. With no card attached the
// answer is false, whereas getCardVideoMode gives VID_INVALID in both cases.
bool Status::cardLost() {
  if ((flags & STATUS_CARD_ATTACHED) == 0 || m_device1 == nullptr) return false;
  VARIANT mode{};
  return m_device1->QueryCardProperty(24, &mode) != 0;
}

bool Status::setMemoryFormat(int format, bool waitForSync) {
  lockCard();
  bool ok = false;
  if (m_device1 != nullptr) {
    if ((flags & STATUS_SYNC_BEFORE_MEMFMT) && waitForSync) {
      unsigned count = 0;
      m_device1->wait_output_video_synch(0, &count);
    }
    unsigned f = unsigned(format);
    ok = m_device1->set_video_memory_format(&f) == 0 && int(f) == format;
  }
  // Without an attached card the format is stored anyway, so the choice is kept. If an attached
  // card refuses or alters it, memoryFormat stays as it was and the result is false.
  const bool stored = ok || (flags & STATUS_CARD_ATTACHED) == 0;
  if (stored) memoryFormat = format;
  unlockCard();
  return stored;
}

bool Status::setFlip(bool on) {
  bool ok;
  if (m_device1 != nullptr && m_device1->has_vertical_flip(m_selectedCard) == 1) {
    unsigned value = on ? 1 : 0;
    ok = m_device1->set_vertical_flip(&value) == 0;
  } else {
    // A card without vertical flip can still satisfy "off", so only switching it on fails here.
    ok = !on;
  }
  if (!ok && (flags & STATUS_CARD_ATTACHED)) return false;
  m_flip = on;
  return true;
}

bool Status::setScaling(bool on) {
  // Only these memory formats send the switch to the card; for others it is just recorded. The
  // format in force at the time of the call decides, so set the memory format first.
  if (inList(memoryFormat, {0, 5, 6, 7, 9})) {
    VARIANT value{};
    value.vt = VT_UI4;
    value.ulVal = on ? 1 : 0;
    const bool ok = m_device1 != nullptr && m_device1->SetCardProperty(13, &value) == 0;
    if (!ok && (flags & STATUS_CARD_ATTACHED)) return false;
  }
  m_scaling = on;
  return true;
}

void Status::setActiveClip(ClipListInfo* entry) {
  // The new reference is taken before the old one is released, so setting the same entry again
  // cannot drop its last reference in between.
  if (entry != nullptr) entry->addRef(1);
  ClipListInfo* old = activeEntry;
  activeEntry = entry;
  activeClip = entry != nullptr ? entry->clip : nullptr;
  if (old != nullptr) old->release(1);
}

// Uses a device object of its own, so it works before init() and leaves the attached ones alone.
// Names are appended in card order: with an empty vector, card 1 is at index 0.
void Status::getCardNames(std::vector<std::string>& names) {
  CLoomset4* d = LoomsetFactory4();
  if (d == nullptr) return;
  int count = 0;
  if (d->device_enumerate(&count) != 0) count = 0;
  for (int i = 1; i <= count; ++i) {
    const int type = d->has_video_cardtype(i);
    std::string name = type == 7 ? hdCardDisplayName(d->GetHDCardType(i)) : ::cardTypeDisplayName(type);
    if (name.empty()) name = "unknown";
    logPrint("Found card %u %s\n", unsigned(type), name.c_str());
    names.push_back(name);
  }
  LoomsetDestroy(d);
}

void Status::close() {
  for (CLoomset4** d : {&m_device1, &m_device2}) {
    if (*d == nullptr) continue;
    (*d)->device_detach();
    LoomsetDestroy(*d);
    *d = nullptr;
  }
  // This pointer only borrowed m_device1, which is now destroyed. With the flags cleared as well,
  // init() can run again and make new device objects.
  device = nullptr;
  flags = 0;
  setActiveClip(nullptr);
}
