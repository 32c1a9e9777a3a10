// The slot table of CLoomset4's own operations, in slot order. Only code that
// forwards by slot number (and the tests of the slot order) includes this.
#pragma once

#include <tuple>

#include "Loomset3.h"
#include "LoomsetSlots.h"

#define LOOMSET4_SLOT(op) LOOMSET_SLOT(CLoomset4, op)
// CLoomset4's own operations in slot order.
inline constexpr auto kCLoomset4Slots = std::make_tuple(
    LOOMSET4_SLOT(SetAnalogCardProperty), LOOMSET4_SLOT(GetAnalogCardProperty), LOOMSET4_SLOT(reserved_slot_2),
    LOOMSET4_SLOT(has_analog_connector), LOOMSET4_SLOT(has_svideo_input), LOOMSET4_SLOT(has_component_input),
    LOOMSET4_SLOT(has_composite_input), LOOMSET4_SLOT(has_svideo_output), LOOMSET4_SLOT(has_component_output),
    LOOMSET4_SLOT(has_analog_rgb_output),
    // 10
    LOOMSET4_SLOT(has_composite_output), LOOMSET4_SLOT(wait_audio_input_interrupt),
    LOOMSET4_SLOT(InitAudioCaptureMode), LOOMSET4_SLOT(StartAudioCapture), LOOMSET4_SLOT(StopAudioCapture),
    LOOMSET4_SLOT(ReadAudioSample), LOOMSET4_SLOT(EndAudioCaptureMode), LOOMSET4_SLOT(SetCardProperty),
    LOOMSET4_SLOT(QueryCardProperty), LOOMSET4_SLOT(QuerySerialPort),
    // 20
    LOOMSET4_SLOT(reserved_slot_20), LOOMSET4_SLOT(ReadSerialPort), LOOMSET4_SLOT(WriteSerialPort));
static_assert(std::tuple_size_v<decltype(kCLoomset4Slots)> == LOOMSET4_SLOT_COUNT,
              "one slot table entry per CLoomset4 operation");
