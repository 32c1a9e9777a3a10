// Forwarding to the device object by slot: DEVICE_SLOT(n, name)(args...)
// calls CLoomset slot n through the slot table, DEVICE4_SLOT the slots of
// CLoomset4's own table; the name is checked against the table at compile
// time. In{} and InOut{} carry automation integers to the device's signed or
// unsigned parameters.
#pragma once

#include <Loomset3Slots.h>
#include <LoomsetSlots.h>

#include <string_view>
#include <utility>

namespace loomsetcom {

template <size_t N>
constexpr bool DeviceSlotIs(std::string_view name) {
  return std::string_view(std::get<N>(kCLoomsetSlots).name) == name;
}
template <size_t N>
constexpr bool Device4SlotIs(std::string_view name) {
  return std::string_view(std::get<N>(kCLoomset4Slots).name) == name;
}

template <size_t N, bool Named>
struct DeviceSlot {
  static_assert(Named, "slot number and operation name disagree");
  CLoomset* device;
  template <class... A>
  int operator()(A&&... args) const {
    return (device->*std::get<N>(kCLoomsetSlots).method)(std::forward<A>(args)...);
  }
};
template <size_t N, bool Named>
struct Device4Slot {
  static_assert(Named, "slot number and operation name disagree");
  CLoomset4* device;
  template <class... A>
  int operator()(A&&... args) const {
    return (device->*std::get<N>(kCLoomset4Slots).method)(std::forward<A>(args)...);
  }
};

// An automation integer for an int or unsigned parameter.
struct In {
  LONG value;
  operator int() const { return value; }
  operator unsigned() const { return unsigned(value); }
};
// An automation integer by reference for an int* or unsigned* parameter.
struct InOut {
  LONG* value;
  operator int*() const { return reinterpret_cast<int*>(value); }
  operator unsigned*() const { return reinterpret_cast<unsigned*>(value); }
};

}  // namespace loomsetcom

#define DEVICE_SLOT(n, name) \
  ::loomsetcom::DeviceSlot<n, ::loomsetcom::DeviceSlotIs<n>(#name)> { static_cast<CLoomset*>(device_) }
#define DEVICE4_SLOT(n, name) \
  ::loomsetcom::Device4Slot<n, ::loomsetcom::Device4SlotIs<n>(#name)> { device_ }
