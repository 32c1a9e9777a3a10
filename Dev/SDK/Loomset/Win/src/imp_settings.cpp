// CLoomset_Imp: the card's settings. Output controls and formats are card
// properties; the video engine, the output timing and the audio mode have
// control codes of their own.
#include "loomset_imp.h"

namespace {

// Output timing limits by genlock mode: samples a line before the card type's
// factor, and the total lines of a frame.
struct TimingRow {
  // Only the first mode_count entries are meaningful. The rest are zero-filled, so a search must
  // stop at mode_count or a mode of 0 would match the padding.
  uint32_t modes[4];
  uint32_t mode_count;
  // Multiplied by TimingFactor() before use: 864 becomes 3456 on a card type with factor 4.
  uint32_t base_samples;
  uint32_t total_lines;
};
// The table has static storage, so the row pointers that TimingRowOf() returns stay valid. Each
// mode should stand in one row only, as the first match wins.
constexpr TimingRow kTimingRows[] = {
    {{VID_FMT_576I_5000}, 1, 864, 625},
    {{VID_FMT_486I_5994}, 1, 858, 525},
    {{VID_FMT_720P_5994, VID_FMT_720P_6000}, 2, 1650, 750},
    {{VID_FMT_1080PSF_2397, VID_FMT_1080PSF_2400, VID_FMT_1080P_2397, VID_FMT_1080P_2400}, 4, 2750, 1125},
    {{VID_FMT_1080I_5000, VID_FMT_1080P_2500}, 2, 2640, 1125},
    {{VID_FMT_1080I_5994, VID_FMT_1080P_2997, VID_FMT_1080P_3000}, 3, 2200, 1125},
};

// Expects the mode already cut to its low 16 bits, and returns null for a mode in no row.
const TimingRow* TimingRowOf(uint32_t mode) {
  for (const TimingRow& row : kTimingRows)
    for (uint32_t i = 0; i < row.mode_count; ++i)
      if (row.modes[i] == mode) return &row;
  return nullptr;
}

// Samples a line on a card type, as a multiple of the mode's base count.
uint32_t TimingFactor(uint32_t card_type) {
  // The first match wins, so the order counts. A type in both the newest family and the engine
  // record group gets 11, not 12, and the four listed types get 6 whatever their other groups say.
  uint32_t groups = loomset::CardTypeGroups(card_type);
  if (groups & CARD_GROUP_NEWEST_FAMILY) return 11;
  if (card_type == 11 || card_type == 12 || card_type == 14 || card_type == 15) return 6;
  if (groups & CARD_GROUP_ENGINE_RECORD) return 12;
  return 4;
}

// A null pointer prints as OFF, so the trace can be given unchecked arguments.
const char* OnOff(const unsigned* value) { return value && *value ? "ON" : "OFF"; }

// An empty list accepts nothing.
bool InList(const uint32_t* list, uint32_t count, uint32_t value) {
  for (uint32_t i = 0; i < count; ++i)
    if (list[i] == value) return true;
  return false;
}

}  // namespace

// --- Requests ------------------------------------------------------------------------------------

bool CLoomset_Imp::Control(uint32_t code, const void* in, DWORD in_length, void* out, DWORD out_length,
                           DWORD* returned) const {
  *returned = 0;
  // Uses the plain file, so the call returns only when the driver has finished, and no OVERLAPPED
  // is needed. The count was cleared above, since callers compare it with the size they expect.
  // The cast is there because the Windows call takes a non-const input pointer. The attach check
  // is left to the callers.
  return DeviceIoControl(m_hControl, code, const_cast<void*>(in), in_length, out, out_length, returned,
                         nullptr) != FALSE;
}

// The value goes both ways: after a success *value holds what the driver answered, which may
// differ from what was asked. A null pointer fails before anything is sent. The attach check
// belongs to the caller.
int CLoomset_Imp::SetProperty(uint32_t id, unsigned* value, uint32_t channel) {
  if (!value) return -1;
  CardPropertyRecord record{};
  record.id = id;
  record.value = *value;
  record.get = CARD_PROPERTY_SET;
  record.channel = channel;
  CardPropertyRecord answer{};
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_PROPERTY, &record, sizeof record, &answer, sizeof answer, &returned)) {
    loomset::Trace("CLoomset::SetProperty - FAILED: Device Error=%ld\n", long(GetLastError()));
    return -1;
  }
  // The reply need only reach the end of the value field, not fill the record. A shorter one
  // leaves the caller's value alone and still counts as success, because the setting itself was
  // accepted.
  if (returned >= offsetof(CardPropertyRecord, value) + sizeof answer.value) *value = answer.value;
  return 0;
}

// A short reply is a failure here, unlike in SetProperty(), since there is no value to give.
// *value is untouched on failure, so callers preset an invalid value to recognise it.
int CLoomset_Imp::GetProperty(uint32_t id, unsigned* value, uint32_t channel) {
  if (!value) return -1;
  CardPropertyRecord record{};
  record.id = id;
  record.get = CARD_PROPERTY_GET;
  record.channel = channel;
  CardPropertyRecord answer{};
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_PROPERTY, &record, sizeof record, &answer, sizeof answer, &returned)) {
    loomset::Trace("[%s:%d] - FAILED: Device Error=%ld\n", "CLoomset_Imp::GetProperty", int(id),
                   long(GetLastError()));
    return -1;
  }
  if (returned < offsetof(CardPropertyRecord, value) + sizeof answer.value) {
    loomset::Trace("[%s:%d] - FAILED: invalid DeviceIoControl\n", "CLoomset_Imp::GetProperty", int(id));
    return -1;
  }
  *value = answer.value;
  return 0;
}

// --- Output controls -------------------------------------------------------------------------------

// The attach check, then the capability the operation needs.
#define LOOMSET_NEEDS(op, query)                                            \
  do {                                                                      \
    if (NotAttached(op)) return -1;                                         \
    if (!(query)) {                                                         \
      loomset::Trace("CLoomset::%s - FAILED: Feature not supported\n", op); \
      return -1;                                                            \
    }                                                                       \
  } while (0)

int CLoomset_Imp::set_vertical_flip(unsigned* on) {
  // Device 0 makes the query look at the attached card, and the attach check in the macro runs
  // before it.
  LOOMSET_NEEDS("set_vertical_flip", has_vertical_flip(0));
  return SetProperty(VERTICAL_FLIP, on, m_outputChannel);
}

int CLoomset_Imp::set_output_key(unsigned* on, unsigned* v4444, unsigned* invert, unsigned* white) {
  LOOMSET_NEEDS("set_output_key", has_output_key(0));
  // All four pointers are tested before the first request, so a null one cannot leave the key half
  // configured.
  if (!on || !v4444 || !invert || !white) return -1;
  SetProperty(OUTPUT_KEY_ON, on, m_outputChannel);
  SetProperty(OUTPUT_KEY_V4444, v4444, m_outputChannel);
  SetProperty(OUTPUT_KEY_INVERT, invert, m_outputChannel);
  SetProperty(OUTPUT_KEY_WHITE, white, m_outputChannel);
  // Traced after the requests, so the line shows the values as the driver answered them. The 0
  // below means the requests were made; a refused one is traced by SetProperty().
  loomset::Trace("[%s] - OK! [On=%s, v4444=%s, Invert=%s, White=%s]\n", "CLoomset_Imp::set_output_key",
                 OnOff(on), *v4444 ? "4:4:4:4" : "4:2:2:4", OnOff(invert), OnOff(white));
  return 0;
}

int CLoomset_Imp::set_output_key_on(unsigned* on) {
  LOOMSET_NEEDS("set_output_key_on", has_output_key(0));
  if (!on) return -1;
  SetProperty(OUTPUT_KEY_ON, on, m_outputChannel);
  return 0;
}

int CLoomset_Imp::set_output_key_v4444(unsigned* v4444) {
  // This single control asks for the V4444 capability itself, while set_output_key() asks only for
  // the key capability and sends this setting along with the others.
  LOOMSET_NEEDS("set_output_key_v4444", has_output_key_v4444(0));
  if (!v4444) return -1;
  SetProperty(OUTPUT_KEY_V4444, v4444, m_outputChannel);
  return 0;
}

int CLoomset_Imp::set_output_key_invert(unsigned* invert) {
  LOOMSET_NEEDS("set_output_key_invert", has_output_key(0));
  if (!invert) return -1;
  SetProperty(OUTPUT_KEY_INVERT, invert, m_outputChannel);
  return 0;
}

int CLoomset_Imp::set_output_key_white(unsigned* white) {
  LOOMSET_NEEDS("set_output_key_white", has_output_key(0));
  if (!white) return -1;
  SetProperty(OUTPUT_KEY_WHITE, white, m_outputChannel);
  return 0;
}

// Both settings are attempted before either result is examined, so a null lines pointer still lets
// black be applied, though the call then returns -1.
int CLoomset_Imp::set_letterbox(unsigned* lines, unsigned* black) {
  LOOMSET_NEEDS("set_letterbox", has_letterbox(0));
  int a = set_letterbox_lines(lines);
  int b = set_letterbox_black(black);
  return a == -1 || b == -1 ? -1 : 0;
}

int CLoomset_Imp::set_letterbox_lines(unsigned* lines) {
  LOOMSET_NEEDS("set_letterbox_lines", has_letterbox(0));
  if (!lines) return -1;
  SetProperty(LETTERBOX_LINES, lines, m_outputChannel);
  loomset::Trace("CLoomset::set_letterbox_lines - OK! lines=%ld\n", long(*lines));
  return 0;
}

int CLoomset_Imp::set_letterbox_black(unsigned* black) {
  LOOMSET_NEEDS("set_letterbox_black", has_letterbox(0));
  if (!black) return -1;
  SetProperty(LETTERBOX_BLACK, black, m_outputChannel);
  return 0;
}

// Both pointers are required and tested before anything is sent. To change one area alone, use the
// single setters below.
int CLoomset_Imp::set_safearea(unsigned* title, unsigned* picture) {
  if (NotAttached("set_safearea")) return -1;
  if (!title || !picture) return -1;
  SetProperty(SAFEAREA_PICTURE, picture, m_outputChannel);
  SetProperty(SAFEAREA_TITLE, title, m_outputChannel);
  return 0;
}

int CLoomset_Imp::set_safearea_title(unsigned* title) {
  if (NotAttached("set_safearea_title")) return -1;
  if (!title) return -1;
  SetProperty(SAFEAREA_TITLE, title, m_outputChannel);
  return 0;
}

int CLoomset_Imp::set_safearea_picture(unsigned* picture) {
  if (NotAttached("set_safearea_picture")) return -1;
  if (!picture) return -1;
  SetProperty(SAFEAREA_PICTURE, picture, m_outputChannel);
  return 0;
}

int CLoomset_Imp::set_output_video(unsigned* enable) {
  if (NotAttached("set_output_video")) return -1;
  if (!enable) return -1;
  // The card's control word disables the output: 0 turns it on.
  unsigned disable = *enable ? 0 : 1;
  if (SetProperty(OUTPUT_VIDEO, &disable, m_outputChannel) == 0) *enable = disable;
  return 0;
}

int CLoomset_Imp::set_scaled_rgb(unsigned* on) {
  if (NotAttached("set_scaled_rgb")) return -1;
  if (!on) return -1;
  loomset::Trace("CLoomset_Imp::set_scaled_rgb trying to set it %s\n", *on ? "On" : "Off");
  return SetProperty(SCALED_RGB, on, m_outputChannel);
}

#undef LOOMSET_NEEDS

// --- Formats -------------------------------------------------------------------------------------

int CLoomset_Imp::get_video_input_format(unsigned* mode) {
  if (!mode) return -1;
  *mode = VID_INVALID;
  // The preset above comes before this check, so a caller that ignores the -1 sees VID_INVALID
  // rather than an old mode. The other format getters follow the same order.
  if (NotAttached("get_video_input_format")) return -1;
  return GetProperty(VIDEO_INPUT_FORMAT, mode, m_inputChannel);
}

int CLoomset_Imp::get_video_genlock_format(unsigned* mode) {
  if (!mode) return -1;
  *mode = VID_INVALID;
  if (NotAttached("get_video_genlock_format")) return -1;
  // The genlock reference is read on a fixed channel, not on m_outputChannel as the output format
  // is.
  return GetProperty(VIDEO_GENLOCK_FORMAT, mode, VIDEO_CHANNEL_OUTPUT_A);
}

int CLoomset_Imp::get_video_output_format(unsigned* mode) {
  if (!mode) return -1;
  *mode = VID_INVALID;
  if (NotAttached("get_video_output_format")) return -1;
  return GetProperty(VIDEO_OUTPUT_FORMAT, mode, m_outputChannel);
}

int CLoomset_Imp::set_video_output_format(unsigned* mode) {
  if (NotAttached("set_video_output_format")) return -1;
  if (!mode) return -1;
  // Cards in this group take their output format on the input channel, so the request goes there
  // and the output channel is left alone.
  if (loomset::CardTypeGroups(CurrentCardType()) & CARD_GROUP_OUTPUT_VIA_INPUT) {
    SetProperty(VIDEO_OUTPUT_FORMAT, mode, m_inputChannel);
    return 0;
  }
  unsigned current = VID_INVALID;
  GetProperty(VIDEO_OUTPUT_FORMAT, &current, m_outputChannel);
  SetProperty(VIDEO_OUTPUT_FORMAT, mode, m_outputChannel);
  return 0;
}

int CLoomset_Imp::get_video_memory_format(unsigned* format) {
  if (!format) return -1;
  *format = MEM_FMT_NONE;
  if (NotAttached("get_video_memory_format")) return -1;
  return GetProperty(VIDEO_MEMORY_FORMAT, format, m_outputChannel);
}

int CLoomset_Imp::set_video_memory_format(unsigned* format) {
  if (NotAttached("set_video_memory_format")) return -1;
  if (!format) return -1;
  // Only formats listed for the card type are sent. A type without a row has no list, so every
  // format is refused for it.
  const loomset::CardTypeInfo* row = loomset::CardTypeRow(CurrentCardType());
  if (!row || !InList(row->memory_formats, row->memory_format_count, *format)) return -1;
  // SetProperty() rewrites *format with the driver's answer, so the output request below carries
  // what the input side accepted, not necessarily the caller's original value. Swapping the two
  // lines would let the output side decide instead.
  SetProperty(VIDEO_INPUT_MEMORY_FORMAT, format, m_inputChannel);
  SetProperty(VIDEO_MEMORY_FORMAT, format, m_outputChannel);
  return 0;
}

int CLoomset_Imp::get_video_update_format(unsigned* format) {
  if (!format) return -1;
  *format = UPD_FMT_NONE;
  if (NotAttached("get_video_update_format")) return -1;
  // The result is not passed on: a failed read returns 0 and shows itself only as UPD_FMT_NONE in
  // *format.
  GetProperty(VIDEO_UPDATE_FORMAT, format, m_outputChannel);
  return 0;
}

int CLoomset_Imp::set_video_update_format(unsigned* format) {
  if (NotAttached("set_video_update_format")) return -1;
  if (!format) return -1;
  // Two separate refusals: a value above 3 is also overwritten with UPD_FMT_NONE, while one from 0
  // to 3 that the card type does not list returns -1 with *format unchanged.
  if (*format > 3) {
    loomset::Trace("CLoomset::set_video_update_format - FAILED: invalid format=%ld\n", long(*format));
    *format = UPD_FMT_NONE;
    return -1;
  }
  const loomset::CardTypeInfo* row = loomset::CardTypeRow(CurrentCardType());
  if (!row || !InList(row->update_formats, row->update_format_count, *format)) return -1;
  // As with the memory format, the input side's answer in *format is what the output side is then
  // sent.
  SetProperty(VIDEO_INPUT_UPDATE_FORMAT, format, m_inputChannel);
  SetProperty(VIDEO_UPDATE_FORMAT, format, m_outputChannel);
  return 0;
}

int CLoomset_Imp::get_video_zoom_format(unsigned* format) {
  if (format) *format = RES_FMT_NORMAL;
  return 0;
}

// Normal is the only zoom format: whatever the caller asks for is replaced by RES_FMT_NORMAL, and
// the call succeeds.
int CLoomset_Imp::set_video_zoom_format(unsigned* format) {
  if (format) *format = RES_FMT_NORMAL;
  return 0;
}

int CLoomset_Imp::get_video_framestore_style(unsigned* mode, unsigned* memory, unsigned* update,
                                             unsigned* resolution) {
  if (!mode || !memory || !update || !resolution) return -1;
  *mode = VID_INVALID;
  *memory = MEM_FMT_NONE;
  *update = UPD_FMT_NONE;
  *resolution = RES_FMT_INVALID;
  if (NotAttached("get_video_framestore_style")) return -1;
  // Each getter presets its own invalid value, so a 0 from this method does not mean that all
  // reads worked; check the single values.
  get_video_memory_format(memory);
  get_video_output_format(mode);
  get_video_update_format(update);
  get_video_zoom_format(resolution);
  return 0;
}

// Each setter makes its own attach and null checks, so a null pointer skips that setting and the
// others still go out. The results are dropped and the resolution is ignored. A caller that must
// know whether a setting took should call its setter directly.
int CLoomset_Imp::set_video_framestore_style(unsigned* mode, unsigned* memory, unsigned* update, unsigned*) {
  set_video_memory_format(memory);
  set_video_output_format(mode);
  set_video_update_format(update);
  return 0;
}

// --- Video engine ----------------------------------------------------------------------------------
// Every card is driven with the 20-byte engine record: the drivers refuse the
// older single-word form.

int CLoomset_Imp::SendEngine(uint32_t channel, uint32_t engine, bool paired, DWORD* error) {
  VideoEngineRecord record{};
  record.channel = channel;
  record.engine = engine;
  // A paired request names the output channel as linked and sets bit 0 of flags, the bit
  // get_video_engine() later reads back to tell capture from duplex.
  if (paired) {
    record.linked_channel = m_outputChannel;
    record.flags = 1;
  }
  record.query_only = 0;
  VideoEngineRecord answer{};
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_VIDEO_ENGINE, &record, sizeof record, &answer, sizeof answer, &returned)) {
    // Keeps the first error only. When a mode needs two requests and both fail, the caller sees
    // the code of the first.
    if (error && !*error) *error = GetLastError();
    return -1;
  }
  return 0;
}

// With query_only set to 1 the engine is read and not changed. *answer is cleared first, and a
// reply of any other size than the full record is a failure.
int CLoomset_Imp::QueryEngine(uint32_t channel, VideoEngineRecord* answer) {
  VideoEngineRecord record{};
  record.channel = channel;
  record.query_only = 1;
  *answer = VideoEngineRecord{};
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_VIDEO_ENGINE, &record, sizeof record, answer, sizeof *answer, &returned)) return -1;
  return returned == sizeof *answer ? 0 : -1;
}

int CLoomset_Imp::set_video_engine(unsigned* engine) {
  if (NotAttached("set_video_engine")) return -1;
  if (!engine) return -1;
  // Falls back to playback on a card that cannot do both, and the caller learns of it through
  // *engine. Capture has no such fallback and is refused without an input.
  if (*engine == DUPLEX && !m_duplexCapable) *engine = PLAYBACK;
  if (*engine == CAPTURE && !m_inputCapable) return -1;
  uint32_t type = CurrentCardType();
  DWORD error = 0;
  switch (*engine) {
    case CAPTURE:
      // Capture runs on the input channel linked to the output channel. The link is what separates
      // it from duplex.
      SendEngine(m_inputChannel, CAPTURE, true, &error);
      break;
    case DUPLEX:
      // Duplex is two independent requests, capture on the input and playback on the output,
      // neither linked to the other.
      SendEngine(m_inputChannel, CAPTURE, false, &error);
      SendEngine(m_outputChannel, PLAYBACK, false, &error);
      break;
    case PLAYBACK:
      SendEngine(m_outputChannel, PLAYBACK, false, &error);
      break;
    default:
      // Other engines go to the newest family as one linked request on the input channel; the
      // remaining cards get the same engine on both channels, output first.
      if (loomset::CardTypeGroups(type) & CARD_GROUP_NEWEST_FAMILY) {
        SendEngine(m_inputChannel, *engine, true, &error);
      } else {
        SendEngine(m_outputChannel, *engine, false, &error);
        SendEngine(m_inputChannel, *engine, false, &error);
      }
      break;
  }
  // The cards with the engine record answer 0 whatever the driver said;
  // the others report a refused request as they always did.
  if (!m_newerEngine) {
    if (error) {
      loomset::Trace("CLoomset::set_video_engine - FAILED: Device Error=%ld\n", long(error));
      return -1;
    }
    loomset::Trace("CLoomset::set_video_engine - OK! Mode=%s\n", loomset::VideoEngineName(*engine));
  }
  return 0;
}

int CLoomset_Imp::get_video_engine(unsigned* engine) {
  if (NotAttached("get_video_engine")) return -1;
  if (!engine) return -1;
  if (m_newerEngine) {
    VideoEngineRecord output{}, input{};
    if (QueryEngine(m_outputChannel, &output) != 0) return -1;
    if (QueryEngine(m_inputChannel, &input) != 0) return -1;
    bool input_linked = input.flags & 1;
    // Duplex has no engine value of its own to read on these cards, so it is inferred: an unlinked
    // input that captures while the output does something else. In other cases the output's engine
    // is the answer.
    if (!input_linked && input.engine == CAPTURE && output.engine != CAPTURE) {
      *engine = DUPLEX;
    } else {
      *engine = output.engine;
    }
    return 0;
  }
  // A read that fails leaves INVALID, which is reported as a failure.
  *engine = INVALID;
  // The result needs no test, because GetProperty() leaves the preset INVALID in place when it
  // fails.
  GetProperty(VIDEO_ENGINE, engine, m_outputChannel);
  if (*engine == INVALID) {
    loomset::Trace("CLoomset::get_video_engine - FAILED: Mode\n");
    return -1;
  }
  return 0;
}

// --- Output timing -----------------------------------------------------------------------------------

int CLoomset_Imp::set_timing_adjust(unsigned h_phase, unsigned v_phase) {
  // Clamps both phases to the limits of the current genlock mode, packs them into one word in the
  // form the card expects, and sends that. The limits depend on the reference, so the call fails
  // when there is none with a known row.
  if (NotAttached("set_timing_adjust")) return -1;
  unsigned genlock = VID_INVALID;
  get_video_genlock_format(&genlock);
  // Only the low 16 bits name the mode in the table, so the upper bits are masked off before the
  // search.
  const TimingRow* row = TimingRowOf(genlock & 0xFFFF);
  if (!row) {
    // No reference, or one without known limits: nothing sensible to send.
    loomset::Trace("CLoomset::set_timing_adjust - FAILED: no limits for genlock %s\n",
                   loomset::VideoModeName(genlock & 0xFFFF));
    return -1;
  }
  uint32_t type = CurrentCardType();
  // For a base of 2200 samples and a factor of 11 a line has 24200 samples.
  uint32_t line_samples = TimingFactor(type) * row->base_samples;
  // Phases count from 0, so the largest allowed is one below the limit: with 24200 samples a line,
  // 30000 becomes 24199, and with 1125 lines, 1125 becomes 1124.
  uint32_t h = h_phase >= line_samples ? line_samples - 1 : h_phase;
  uint32_t v = v_phase >= row->total_lines ? row->total_lines - 1 : v_phase;
  uint32_t groups = loomset::CardTypeGroups(type);
  bool linear = (groups & (CARD_GROUP_NEWEST_FAMILY | CARD_GROUP_HD_SUBTYPE)) != 0;
  // The linear form is one sample offset into the frame: h 10 and v 2 with 24200 samples a line
  // give 48410. The other form keeps h in the low half and v in the high half, 0x2000A for the
  // same phases. The largest line here is 2750 times 12, or 33000 samples, so h fits its 16 bits,
  // and the linear offset fits 32.
  uint32_t packed = linear ? h + v * line_samples : h | v << 16;
  loomset::Trace("maxHDPhase %ld hphase = %d, vphase = %d, long = 0x%x\n", long(line_samples), int(h), int(v),
                 packed);
  // The way of sending is chosen apart from the packing: a card in CARD_GROUP_HD_SUBTYPE alone
  // uses the linear form but still goes through the timing control code.
  if (groups & CARD_GROUP_NEWEST_FAMILY) {
    SetProperty(TIMING_ADJUST, &packed, VIDEO_CHANNEL_OUTPUT_A);
  } else {
    DWORD returned = 0;
    if (!Control(IOCTL_CARD_TIMING_ADJUST, &packed, sizeof packed, nullptr, 0, &returned)) {
      loomset::Trace("CLoomset::set_timing_adjust - FAILED: Device Error=%ld\n", long(GetLastError()));
      return -1;
    }
  }
  loomset::Trace("CLoomset::set_timing_adjust - h=%ld, v=%ld\n", long(h), long(v));
  return 0;
}

// --- Audio mode ----------------------------------------------------------------------------------------

int CLoomset_Imp::set_audio_playthrough(unsigned* playthrough) {
  if (NotAttached("set_audio_playthrough")) return -1;
  if (!playthrough) return -1;
  // The set bit marks the word as a change, and the second bit carries the new state. The set bit
  // alone therefore turns playthrough off.
  uint32_t word = AUDIO_MODE_SET_PLAYTHROUGH | (*playthrough ? uint32_t(AUDIO_MODE_PLAYTHROUGH_ON) : 0u);
  uint32_t answer = 0;
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_AUDIO_MODE, &word, sizeof word, &answer, sizeof answer, &returned)) {
    loomset::Trace("CLoomset::set_audio_playthrough - FAILED: Device Error=%ld\n", long(GetLastError()));
    return -1;
  }
  if (returned != sizeof answer) {
    loomset::Trace("CLoomset::set_audio_playthrough - FAILED: invalid DeviceIoControl\n");
    return -1;
  }
  *playthrough = answer & AUDIO_MODE_PLAYTHROUGH_ON;
  return 0;
}

// The same control code as above, sent with no input, reads the audio mode without changing it.
// The 96K bit decides between the two rates; *rate is written only on success.
int CLoomset_Imp::get_audio_rate(unsigned* rate) {
  if (NotAttached("get_audio_rate")) return -1;
  if (!rate) return -1;
  uint32_t answer = 0;
  DWORD returned = 0;
  if (!Control(IOCTL_CARD_AUDIO_MODE, nullptr, 0, &answer, sizeof answer, &returned)) {
    loomset::Trace("CLoomset::get_audio_rate - FAILED: Device Error=%ld\n", long(GetLastError()));
    return -1;
  }
  if (returned != sizeof answer) {
    loomset::Trace("CLoomset::get_audio_rate - FAILED: invalid DeviceIoControl\n");
    return -1;
  }
  *rate = answer & AUDIO_MODE_96K ? 96000 : 48000;
  return 0;
}

// Succeeds without reading or writing the rate, so call get_audio_rate() to learn the one in use.
int CLoomset_Imp::set_audio_rate(unsigned*) { return 0; }
int CLoomset_Imp::wait_pci_interrupt(unsigned) { return 0; }

// Sends no request: once the attach check has passed, the count is traced and the call succeeds.
int CLoomset_Imp::nudge_frame(int frames) {
  if (NotAttached("nudge_frame")) return -1;
  loomset::Trace("CLoomset::nudge_frame - %ld\n", long(frames));
  return 0;
}
