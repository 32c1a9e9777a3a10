/*
 * Builds, copies and derives values from the settings record, and holds two process-wide objects
 * that are not part of it: the active encoder preset and the card lock. Copying goes through
 * assign, which ends in buildPreviewLUT, so a copy's preview tables follow from its own LUT
 * choice. loadActivePreset turns the record's file format, video mode and tracks into the preset
 * behind the global pointer. Nothing here takes the lock that guards the one record;
 * settingsSnapshot and storeSettings hold it around these calls.
 */
#include "Settings.h"

#include <atomic>
#include <cctype>

#include "ErrorLog.h"
#include "Lut.h"
#include "TFFileAdapters.h"

// Both ends of each range are valid, and a NaN gamma fails because its comparisons are false.
bool CineonLutParams::isInRange() const {
  return refBlack >= 0 && refBlack <= 1023 && refWhite >= 0 && refWhite <= 1023 && softClip >= 0 &&
         softClip <= 50 && filmGamma >= 0.0 && filmGamma <= 4.0 && dispGamma >= 0.0 && dispGamma <= 4.0;
}

// Judges just the parameter sets that buildPreviewLUT would use; with the preview off or a LUT
// file chosen, the generator's numbers play no part.
bool PreviewLUTSettings::isValid() const {
  if (!UsePreviewLUT || !GenerateLUT) return true;
  if (UseOneLUT) return shared.isInRange();
  return red.isInRange() && green.isInRange() && blue.isInRange();
}

bool PreviewLUTSettings::operator==(const PreviewLUTSettings& o) const {
  return UsePreviewLUT == o.UsePreviewLUT && GenerateLUT == o.GenerateLUT && UseOneLUT == o.UseOneLUT &&
         LUTFileName == o.LUTFileName && shared == o.shared && red == o.red && green == o.green &&
         blue == o.blue;
}

namespace {

// One pointer for the process, not one per record. The release store and acquire load let a
// reading thread see the preset as it was filled in before publication.
std::atomic<Preset*> g_activePreset{nullptr};

// The card lock: created signalled before main's work begins, never closed.
HANDLE cardLock() {
  // An auto-reset event: one wait passes and resets it. It has no owner, so another thread may
  // release it, and a thread that locks twice blocks itself.
  static HANDLE lock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  return lock;
}
[[maybe_unused]] const HANDLE g_cardLockAtStart = cardLock();

}  // namespace

Settings& Settings::instance() {
  static Settings settings;
  return settings;
}

Settings::Settings() {
  PreviewLUT.LUTFileName = "C:\\";
  Presets.createDefaultGroups();
}

// Starts from the default constructor because FFPresets cannot be copied directly. The new
// record's NextClipNumber stays 0, as assign does not take it over.
Settings::Settings(const Settings& other) : Settings() { assign(other); }

// A new field has to be added to this list by hand; one left out would keep the target's value in
// each snapshot and store.
void Settings::assign(const Settings& o) {
  const INT32 next = NextClipNumber;
  // Every member is a value; the one not copied is put back.
  TimeCodeMode = o.TimeCodeMode;
  VideoMode = o.VideoMode;
  Presets.copyFrom(o.Presets);
  MemoryFormat = o.MemoryFormat;
  FileFormat = o.FileFormat;
  SingleLink = o.SingleLink;
  Scaling = o.Scaling;
  ForceScaling = o.ForceScaling;
  ForceScalingVal = o.ForceScalingVal;
  Flip = o.Flip;
  TransferCharacteristics = o.TransferCharacteristics;
  AudioInterleaved = o.AudioInterleaved;
  Tracks = o.Tracks;
  ChannelMask = o.ChannelMask;
  ScratchDisk = o.ScratchDisk;
  PreCreate = o.PreCreate;
  PreviewDropWarn = o.PreviewDropWarn;
  WideScreen = o.WideScreen;
  PreviewLUT.assign(o.PreviewLUT);
  CaptureFolder = o.CaptureFolder;
  CaptureFileName = o.CaptureFileName;
  CreateFoldersMode = o.CreateFoldersMode;
  PrintMode = o.PrintMode;
  AudioUseExt = o.AudioUseExt;
  AudoUseBWF = o.AudoUseBWF;
  BinViewDetails = o.BinViewDetails;
  PlayListViewDetails = o.PlayListViewDetails;
  UIFlags = o.UIFlags;
  Pair12 = o.Pair12;
  Pair34 = o.Pair34;
  Pair56 = o.Pair56;
  Pair78 = o.Pair78;
  PutVideo = o.PutVideo;
  CaptureOffset = o.CaptureOffset;
  PrintOffset = o.PrintOffset;
  TimeCodeSource = o.TimeCodeSource;
  CaptureTimecodeSource = o.CaptureTimecodeSource;
  DeviceId = o.DeviceId;
  DeckPort = o.DeckPort;
  Preroll = o.Preroll;
  EDLHandles = o.EDLHandles;
  EDLOutinclusive = o.EDLOutinclusive;
  EDLNameConstruct = o.EDLNameConstruct;
  NamePattern = o.NamePattern;
  NextClipNumber = next;
  // Has to follow the copying of SingleLink and PreviewLUT, which choose the tables. With a LUT
  // file chosen, each copy reads that file again.
  buildPreviewLUT();
}

// Bit 0 of Tracks is video, so the pairs start at bit 1. Tracks 7 (video, pairs 1 and 2) gives 3 |
// 12 = 15.
void Settings::updateChannelMask() {
  ChannelMask = 0;
  for (int pair = 1; pair <= 8; ++pair)
    if (Tracks & (1 << pair)) ChannelMask |= 3 << (2 * pair - 2);
}

// "shot012.arv" loses its extension and becomes pattern "shot" with next number 12; "123" becomes
// pattern "1" with number 23.
void Settings::setNamePattern(const std::string& text) {
  std::string templ = text;
  const size_t dot = text.rfind('.');
  if (dot != std::string::npos) {
    std::string ext = text.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "arv") templ = text.substr(0, dot);
  }
  // Reached by an empty template and by a bare ".arv".
  if (templ.empty()) {
    NamePattern = "file";
    NextClipNumber = 0;
    return;
  }
  // Trailing digits, but the first character of an all-digit template stays.
  size_t start = templ.size();
  while (start > 1 && std::isdigit(static_cast<unsigned char>(templ[start - 1]))) --start;
  if (start < templ.size()) {
    NextClipNumber = std::atoi(templ.c_str() + start);
    NamePattern = templ.substr(0, start);
  } else {
    NextClipNumber = 0;
    NamePattern = templ;
  }
}

// The 8-bit tables are derived last from whichever 16-bit tables were chosen, so the two always
// agree. A single link gets the identity even with the preview LUT on.
void Settings::buildPreviewLUT() {
  PreviewLUTSettings& lut = PreviewLUT;
  if (!lut.UsePreviewLUT || SingleLink) {
    for (auto& table : lut.table16) makeIdentityLut(table);
  } else if (lut.GenerateLUT) {
    const CineonLutParams* sets[3] = {&lut.red, &lut.green, &lut.blue};
    for (int c = 0; c < 3; ++c) makeCineonLut(lut.table16[c], lut.UseOneLUT ? lut.shared : *sets[c], 0, 1023);
  } else {
    // A file that is missing or holds no table gives the identity rather than
    // black: these tables go to the card's output too.
    LutFile file(3 * kLutEntries);
    if (!file.load(lut.LUTFileName.c_str()) || !file.fillTables(lut)) {
      for (auto& table : lut.table16) makeIdentityLut(table);
      ErrorLog::instance().add("Cannot load LUT file " + lut.LUTFileName);
    }
  }
  for (int c = 0; c < 3; ++c) makeLut10to8(lut.table16[c], lut.table8[c]);
}

Preset* Settings::activePreset() { return g_activePreset.load(std::memory_order_acquire); }

// Does not free the preset it replaces; loadActivePreset empties the slot and deletes the old one
// first.
void Settings::setActivePreset(Preset* preset) { g_activePreset.store(preset, std::memory_order_release); }

MCPresets* Settings::currentFormatPresets() const { return Presets.find(FileFormat); }

void Settings::setActivePresetName(const std::string& name) {
  Presets.setActivePresetName(FileFormat, VideoMode, name);
}

// The exchange hands the old preset to one caller only, so it is deleted once. A pointer taken
// earlier from activePreset must not be used after this call.
bool Settings::loadActivePreset() {
  // The old preset came from the adapter library and goes back to it.
  if (Preset* old = g_activePreset.exchange(nullptr, std::memory_order_acq_rel))
    DeleteFormatAdapterPreset(old);
  PresetInit init;
  init.hasVideo = (Tracks & 1) ? 1 : 0;
  init.video_mode = VideoMode;
  init.hasAudio = (AudioInterleaved && (Tracks & 2)) ? 1 : 0;
  Preset* preset = Presets.loadActivePreset(FileFormat, VideoMode, init);
  setActivePreset(preset);
  return preset != nullptr;
}

void lockCard() { WaitForSingleObject(cardLock(), INFINITE); }

// Call only after lockCard; otherwise a waiter gets in while another thread still holds the card.
void unlockCard() { SetEvent(cardLock()); }

std::list<std::string>& RecentProjects() {
  static std::list<std::string> list;
  return list;
}

// Removing the path first moves a known project to the front instead of listing it twice.
void addRecentProject(const std::string& path) {
  RecentProjects().remove(path);
  RecentProjects().push_front(path);
}
