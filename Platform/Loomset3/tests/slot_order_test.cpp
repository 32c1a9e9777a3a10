// The slot order of CLoomset and CLoomset4 is a contract between separately
// built libraries. Each slot table pairs a name with a member pointer; these
// tests check the tables against the name lists and against the classes'
// declaration order, so moving, adding or dropping a method fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "Loomset3.h"
#include "Loomset3Slots.h"

namespace {

// The dispatch-table position a pointer to a virtual member function names
// (Itanium C++ ABI: the pointer word holds 1 + the byte offset in the table);
// -1 for a non-virtual member.
template <class Method>
long DispatchIndex(Method method) {
  struct Representation {
    std::intptr_t ptr;
    std::intptr_t adj;
  };
  static_assert(sizeof(Method) == sizeof(Representation));
  Representation rep;
  std::memcpy(&rep, &method, sizeof rep);
  if ((rep.ptr & 1) == 0) return -1;
  return static_cast<long>((rep.ptr - 1) / static_cast<std::intptr_t>(sizeof(void*)));
}

struct SlotView {
  std::string name;
  long index;
};

template <class Tuple, size_t... I>
std::vector<SlotView> Flatten(const Tuple& slots, std::index_sequence<I...>) {
  return {SlotView{std::get<I>(slots).name, DispatchIndex(std::get<I>(slots).method)}...};
}
template <class Tuple>
std::vector<SlotView> Flatten(const Tuple& slots) {
  return Flatten(slots, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

void ExpectTableMatches(const std::vector<SlotView>& table, const char* const* names, size_t name_count,
                        const char* destructor) {
  ASSERT_EQ(table.size() + 1, name_count) << "one name per slot plus the destructor";
  for (size_t slot = 0; slot < table.size(); ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    EXPECT_EQ(table[slot].name, names[slot]) << "slot table and name list disagree";
    EXPECT_EQ(table[slot].index, static_cast<long>(slot)) << table[slot].name << " is declared out of slot order";
  }
  EXPECT_STREQ(names[name_count - 1], destructor);
}

TEST(SlotOrder, CLoomsetTableFollowsTheDeclarations) {
  ExpectTableMatches(Flatten(kCLoomsetSlots), kCLoomsetSlotNames, std::size(kCLoomsetSlotNames), "~CLoomset");
}

TEST(SlotOrder, CLoomset4OwnTableFollowsTheDeclarations) {
  ExpectTableMatches(Flatten(kCLoomset4Slots), kCLoomset4SlotNames, std::size(kCLoomset4SlotNames), "~CLoomset4");
}

TEST(SlotOrder, TablesAgreeWithEachOtherAndTheKnownSlots) {
  std::set<std::string> base;
  for (const SlotView& s : Flatten(kCLoomsetSlots)) base.insert(s.name);
  EXPECT_EQ(base.size(), LOOMSET_CORE_SLOT_COUNT) << "a CLoomset name appears twice";
  for (const SlotView& s : Flatten(kCLoomset4Slots))
    EXPECT_EQ(base.count(s.name), 0u) << s.name << " is in both tables";

  // Slots that other components name by number.
  const struct {
    unsigned slot;
    const char* name;
  } kCLoomsetKnown[] = {
      {0, "device_enumerate"},       {1, "device_attach"},          {29, "has_video_cardtype"},
      {61, "wait_output_video_synch"}, {66, "wait_input_video_synch"}, {87, "system_buffer_write_ex"},
      {88, "system_buffer_read_ex"}, {135, "video_playback_allocate"}, {139, "video_playback_present"},
      {146, "video_capture_harvest"}, {149, "video_capture_compost"}, {150, "set_video_output_option"},
      {155, "has_downconverter_bnc"}, {165, "set_key_output_mode"}, {172, "apply_key_output_mode"},
      {173, "GetHDCardType"},        {174, "MaxAudioOutBufferSize"}, {181, "EndAudioPlaybackMode"},
      {182, "GetFirmwareVersion"},   {183, "~CLoomset"},
  };
  for (const auto& k : kCLoomsetKnown) EXPECT_STREQ(kCLoomsetSlotNames[k.slot], k.name);
  const struct {
    unsigned slot;
    const char* name;
  } kCLoomset4Known[] = {
      {0, "SetAnalogCardProperty"}, {3, "has_analog_connector"}, {10, "has_composite_output"},
      {11, "wait_audio_input_interrupt"}, {15, "ReadAudioSample"}, {17, "SetCardProperty"},
      {18, "QueryCardProperty"},    {19, "QuerySerialPort"},     {21, "ReadSerialPort"},
      {22, "WriteSerialPort"},
  };
  for (const auto& k : kCLoomset4Known) EXPECT_STREQ(kCLoomset4SlotNames[k.slot], k.name);
}

}  // namespace
