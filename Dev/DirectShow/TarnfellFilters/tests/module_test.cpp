// The filter library as a host meets it: loaded by name, registered for the
// cards of the bench (templates and input device entries by card count),
// unregistered, and its classes created through COM by the two creation
// rules.
#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <streams.h>

#include <memory>
#include <string>
#include <vector>

#include "ClassTable.h"
#include "TFFilterInterfaces.h"
#include "graph_support.h"

namespace {

using Entry = HRESULT(STDAPICALLTYPE*)();
using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

std::u16string GuidText(const CLSID& clsid) {
  OLECHAR text[40];
  StringFromGUID2(clsid, text, 40);
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

bool ServerKeyExists(const CLSID& clsid) {
  std::u16string path = u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, reinterpret_cast<LPCWSTR>(path.c_str()), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

int RegisteredRows() {
  int rows = 0;
  for (const TFClassRow& row : kTFClassTable) rows += ServerKeyExists(row.clsid) ? 1 : 0;
  return rows;
}

using graph_test::TarnfellDeviceNames;

size_t Entries() {
  return TarnfellDeviceNames(CLSID_VideoInputDeviceCategory).size() +
         TarnfellDeviceNames(CLSID_AudioInputDeviceCategory).size();
}

class FilterModule : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    module = LoadLibraryA("TarnfellFilters.dll");
    ASSERT_NE(module, nullptr);
    registerServer =
        reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    unregisterServer =
        reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "DllUnregisterServer")));
    classObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    ASSERT_NE(classObject, nullptr);
    ASSERT_NE(registerServer, nullptr);
    ASSERT_NE(unregisterServer, nullptr);
  }
  void TearDown() override {
    if (unregisterServer) unregisterServer();
    if (module) FreeLibrary(module);
    CoUninitialize();
  }
  HMODULE module = nullptr;
  Entry registerServer = nullptr, unregisterServer = nullptr;
  GetClassObject classObject = nullptr;
};

TEST_F(FilterModule, RegistersTheBlocksOfTheInstalledCards) {
  const struct {
    int cards;
    int rows;
    size_t entries;
  } cases[] = {{0, 21, 6}, {1, 21, 6}, {2, 41, 12}, {3, 61, 18}, {5, 61, 18}};
  for (const auto& c : cases) {
    tarn::VirtualCardBench bench;
    for (int i = 0; i < c.cards; ++i) bench.AddCard(13);
    auto installed = bench.Install();
    ASSERT_EQ(registerServer(), S_OK) << c.cards << " cards";
    EXPECT_EQ(RegisteredRows(), c.rows) << c.cards << " cards";
    EXPECT_EQ(Entries(), c.entries) << c.cards << " cards";
    ASSERT_EQ(unregisterServer(), S_OK);
    EXPECT_EQ(RegisteredRows(), 0);
    EXPECT_EQ(Entries(), 0u);
  }
}

TEST_F(FilterModule, AHostFindsTheInputsByNameAndBindsOne) {
  tarn::VirtualCardBench bench;
  bench.AddCard(13);
  auto installed = bench.Install();
  ASSERT_EQ(registerServer(), S_OK);
  const auto audio = TarnfellDeviceNames(CLSID_AudioInputDeviceCategory);
  EXPECT_EQ(audio,
            (std::vector<std::string>{"Tarnfell Audio Input C1ChA", "Tarnfell Audio Input C1ChB",
                                      "Tarnfell EmbAudio Input C1ChA", "Tarnfell EmbAudio Input C1ChB"}));
  EXPECT_EQ(TarnfellDeviceNames(CLSID_VideoInputDeviceCategory),
            (std::vector<std::string>{"Tarnfell Video Input C1ChA", "Tarnfell Video Input C1ChB"}));

  // Bound through its moniker, the audio input is the card's audio source.
  IBaseFilter* filter = graph_test::BindDevice(CLSID_AudioInputDeviceCategory, u"Tarnfell Audio Input C1ChA");
  ASSERT_NE(filter, nullptr);
  ITFAudioSourceControl* control = nullptr;
  EXPECT_EQ(filter->QueryInterface(IID_ITFAudioSourceControl, reinterpret_cast<void**>(&control)), S_OK);
  if (control) control->Release();
  filter->Release();
}

// The audio renderer of card 1 answers its constructor's failure; every
// other class answers E_FAIL.
TEST_F(FilterModule, CreationRulesByClass) {
  const struct {
    unsigned cardType;
    int row;
    HRESULT answer;
  } cases[] = {
      {13, 1, S_OK},                     // audio renderer C1ChA
      {13, 21, E_FAIL},                  // audio renderer C2ChA: no card 2
      {18, 1, VFW_E_NO_AUDIO_HARDWARE},  // a card without outputs
      {18, 13, E_FAIL},                  // audio source C1ChA on the same
      {13, 13, S_OK},                    // audio source C1ChA
      {13, 33, E_FAIL},                  // audio source C2ChA on a one-card bench
      {13, 2, S_OK},                     // a page
      {13, 4, S_OK},                     // the video render page C1ChA
      {13, 50, S_OK},                    // the video source page C3ChB
  };
  for (const auto& c : cases) {
    tarn::VirtualCardBench bench;
    bench.AddCard(c.cardType);
    auto installed = bench.Install();
    // Served whether registered or not: the class object from the module.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(classObject(kTFClassTable[c.row].clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    IUnknown* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), c.answer)
        << "row " << c.row << " on type " << c.cardType;
    if (object) object->Release();
    factory->Release();
  }
}

// Whether the instance number `n` of filters named `name` is held.
bool InstanceHeld(const std::string& name, int n) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, (name + char('0' + n)).c_str());
  if (!event) return false;
  const bool held = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  CloseHandle(event);
  return held;
}

// The embedded-audio source of a card and channel counts its instances with
// the analog audio source of the same card and channel: made one after the
// other, they hold numbers 1 and 2 of the one name. Instance names are the
// machine's: channel B, which no other test makes a source of, so that tests
// running beside this one hold none of its numbers.
TEST_F(FilterModule, EmbeddedAndAnalogAudioSourcesShareInstanceNumbers) {
  tarn::VirtualCardBench bench;
  bench.AddCard(13);
  auto installed = bench.Install();
  const struct {
    int row;  // of the class table
    const char* what;
  } order[] = {{19, "embedded-audio source C1ChB"}, {15, "audio source C1ChB"}};
  std::vector<IUnknown*> made;
  for (const auto& c : order) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(classObject(kTFClassTable[c.row].clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    IUnknown* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), S_OK) << c.what;
    factory->Release();
    if (object) made.push_back(object);
    EXPECT_TRUE(InstanceHeld("Tarnfell Capture Audio C1ChB", int(made.size()))) << c.what;
  }
  EXPECT_FALSE(InstanceHeld("Tarnfell Capture Audio C1ChB", 3));
  for (IUnknown* object : made) object->Release();
  EXPECT_FALSE(InstanceHeld("Tarnfell Capture Audio C1ChB", 1)) << "given back";
}

}  // namespace
