// Filter settings under HKEY_CURRENT_USER\Software\Tarnfell\<filter key>:
// each setting is a subkey whose default value holds the data, integers as
// decimal text without a terminator, binary data as given; and the rule by
// which a new filter restores them only on the set of cards they were saved
// with.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "FilterMix.h"

constexpr const char* kTFSettingsRoot = "Software\\Tarnfell\\";

// "Software\Tarnfell\Tarnfell <words> C<card>Ch<A|B>", for example words
// "Render Audio", card 1, channel 'A'.
std::string tfSettingsPath(const char* familyWords, int card, char channel);

class TFSettingsKey {
 public:
  TFSettingsKey() = default;
  ~TFSettingsKey() { close(); }
  TFSettingsKey(const TFSettingsKey&) = delete;
  TFSettingsKey& operator=(const TFSettingsKey&) = delete;

  // Opens (creating) the path under the current user; true when held.
  bool open(const std::string& path);
  void close();

  bool writeInt(const char* name, int value);
  bool writeText(const char* name, const std::string& text);
  bool writeBinary(const char* name, const void* bytes, DWORD length);
  bool readText(const char* name, std::string* out);
  // `out` keeps `fallback` unless the value can be read.
  bool readInt(const char* name, int fallback, int* out);
  // Reads only when the stored length fits `capacity`; reports the stored
  // length either way.
  bool readBinary(const char* name, void* buffer, DWORD capacity, DWORD* length);

 private:
  bool writeValue(const char* name, DWORD type, const void* bytes, DWORD length);

  HKEY m_root = nullptr;
  HKEY m_key = nullptr;
};

// The stored "AutoSetting" when the stored card inventory equals the present
// one, else -1; a missing "AutoSetting" is created with 0.
void tfGetAutoSetting(const std::string& path, LoomsetFactory4Fn factory, int* value);
// Stores "AutoSetting" and, unless it is -1 and when a card is present, the
// present card inventory as "DeviceDump".
void tfSetAutoSetting(const std::string& path, LoomsetFactory4Fn factory, int value);

// Save and load of a filter whose key holds no setting of its own, only
// "Version" (904): the audio renderers. The load finds the key and reads the
// card's type again. Both answer S_FALSE for a filter without a card (card
// -1), the load also when nothing was saved.
HRESULT tfSaveVersionOnly(const TFFilterMix& filter, const std::string& path);
HRESULT tfLoadVersionOnly(TFFilterMix& filter, const std::string& path);
