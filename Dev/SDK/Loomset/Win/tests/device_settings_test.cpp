// The device object's settings: the property requests each setter and getter
// sends, the formats each card accepts, the video engine requests by card
// group, the output timing adjustment and the audio mode word.
#include <functional>
#include <string>

#include "device_fixture.h"

namespace loomset_test {
namespace {

// Short names for the last two columns of the property rows, which read id, value, direction,
// channel.
constexpr uint32_t kSet = CARD_PROPERTY_SET, kGet = CARD_PROPERTY_GET;
constexpr uint32_t kOut = VIDEO_CHANNEL_OUTPUT_A, kIn = VIDEO_CHANNEL_INPUT_A;

using SettingsTest = DeviceTest;

// Each setter's property requests, in order, with value and channel.
TEST_F(SettingsTest, SettersSendTheirPropertiesInOrder) {
  // sent is compared as a whole list, so an extra, missing or reordered request fails the row as
  // surely as a wrong value.
  struct Row {
    const char* name;
    std::function<int(CLoomset&)> call;
    std::vector<PropertyRequest> sent;
  };
  // The setters take pointers and write the driver's answer back through them, so each lambda
  // assigns its inputs again before the call. Without that, one row's answer would become the next
  // row's input.
  unsigned a = 1, b = 0, c = 1, d = 0;
  // A combined setter sends what its single setters send: set_output_key gives properties 0, 2, 39
  // and 40, which the four rows after it pin one by one. Request order need not follow argument
  // order. set_safearea takes title, then picture, but sends picture (22) before title (23).
  // set_output_video inverts its argument. The memory and update formats go to the input, then the
  // output, while the output format reads property 7 before setting it. The framestore style sends
  // memory, mode and update in that order, and its resolution causes no request.
  const Row rows[] = {
      {"set_vertical_flip",
       [&](CLoomset& l) {
         a = 1;
         return l.set_vertical_flip(&a);
       },
       {{10, 1, kSet, kOut}}},
      {"set_output_key",
       [&](CLoomset& l) {
         a = 1, b = 0, c = 1, d = 0;
         return l.set_output_key(&a, &b, &c, &d);
       },
       {{0, 1, kSet, kOut}, {2, 0, kSet, kOut}, {39, 1, kSet, kOut}, {40, 0, kSet, kOut}}},
      {"set_output_key_on",
       [&](CLoomset& l) {
         a = 1;
         return l.set_output_key_on(&a);
       },
       {{0, 1, kSet, kOut}}},
      {"set_output_key_v4444",
       [&](CLoomset& l) {
         a = 1;
         return l.set_output_key_v4444(&a);
       },
       {{2, 1, kSet, kOut}}},
      {"set_output_key_invert",
       [&](CLoomset& l) {
         a = 0;
         return l.set_output_key_invert(&a);
       },
       {{39, 0, kSet, kOut}}},
      {"set_output_key_white",
       [&](CLoomset& l) {
         a = 1;
         return l.set_output_key_white(&a);
       },
       {{40, 1, kSet, kOut}}},
      {"set_letterbox",
       [&](CLoomset& l) {
         a = 52, b = 1;
         return l.set_letterbox(&a, &b);
       },
       {{17, 52, kSet, kOut}, {38, 1, kSet, kOut}}},
      {"set_letterbox_lines",
       [&](CLoomset& l) {
         a = 40;
         return l.set_letterbox_lines(&a);
       },
       {{17, 40, kSet, kOut}}},
      {"set_letterbox_black",
       [&](CLoomset& l) {
         a = 0;
         return l.set_letterbox_black(&a);
       },
       {{38, 0, kSet, kOut}}},
      {"set_safearea picture first",
       [&](CLoomset& l) {
         a = 1, b = 0;
         return l.set_safearea(&a, &b);
       },
       {{22, 0, kSet, kOut}, {23, 1, kSet, kOut}}},
      {"set_safearea_title",
       [&](CLoomset& l) {
         a = 1;
         return l.set_safearea_title(&a);
       },
       {{23, 1, kSet, kOut}}},
      {"set_safearea_picture",
       [&](CLoomset& l) {
         a = 1;
         return l.set_safearea_picture(&a);
       },
       {{22, 1, kSet, kOut}}},
      {"set_output_video on sends 0",
       [&](CLoomset& l) {
         a = 1;
         return l.set_output_video(&a);
       },
       {{41, 0, kSet, kOut}}},
      {"set_output_video off sends 1",
       [&](CLoomset& l) {
         a = 0;
         return l.set_output_video(&a);
       },
       {{41, 1, kSet, kOut}}},
      {"set_scaled_rgb",
       [&](CLoomset& l) {
         a = 1;
         return l.set_scaled_rgb(&a);
       },
       {{13, 1, kSet, kOut}}},
      {"set_video_memory_format",
       [&](CLoomset& l) {
         a = MEM_FMT_V210;
         return l.set_video_memory_format(&a);
       },
       {{34, 3, kSet, kIn}, {6, 3, kSet, kOut}}},
      {"set_video_update_format",
       [&](CLoomset& l) {
         a = UPD_FMT_FRAME;
         return l.set_video_update_format(&a);
       },
       {{33, 1, kSet, kIn}, {8, 1, kSet, kOut}}},
      {"set_video_output_format reads, then sets",
       [&](CLoomset& l) {
         a = VID_FMT_1080I_5994;
         return l.set_video_output_format(&a);
       },
       {{7, 0, kGet, kOut}, {7, 9, kSet, kOut}}},
      {"set_video_framestore_style",
       [&](CLoomset& l) {
         a = VID_FMT_720P_5994, b = MEM_FMT_2VUY, c = UPD_FMT_FRAME, d = RES_FMT_HALF;
         return l.set_video_framestore_style(&a, &b, &c, &d);
       },
       {{34, 8, kSet, kIn},
        {6, 8, kSet, kOut},
        {7, 0, kGet, kOut},
        {7, 2, kSet, kOut},
        {33, 1, kSet, kIn},
        {8, 1, kSet, kOut}}},
  };
  // CardRecords defaults to every capability, so no setter is held back by a missing feature here.
  Attach(CardRecords{9});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    rec().ClearRequests();
    EXPECT_EQ(r.call(*device_), 0);
    // Properties also checks each request's handle, its record sizes and that the words not named
    // are zero, so those rules hold for every row without being listed.
    EXPECT_EQ(Properties(), r.sent);
  }
}

// A setter whose capability the card lacks traces and fails without a request.
TEST_F(SettingsTest, SettersNeedTheirCapability) {
  // The second member of CardRecords is the capability word. At 0 it takes away the features that
  // the previous test had.
  Attach(CardRecords{5, 0});
  unsigned a = 1, b = 1, c = 1, d = 1;
  struct Row {
    const char* name;
    std::function<int()> call;
  };
  // The name is also part of the expected trace, so it must be the exact method name.
  const Row rows[] = {
      {"set_vertical_flip", [&] { return device_->set_vertical_flip(&a); }},
      {"set_output_key", [&] { return device_->set_output_key(&a, &b, &c, &d); }},
      {"set_output_key_on", [&] { return device_->set_output_key_on(&a); }},
      {"set_output_key_v4444", [&] { return device_->set_output_key_v4444(&a); }},
      {"set_output_key_invert", [&] { return device_->set_output_key_invert(&a); }},
      {"set_output_key_white", [&] { return device_->set_output_key_white(&a); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    tarn::debug::Capture capture;
    EXPECT_EQ(r.call(), -1);
    EXPECT_NE(capture.Text().find(std::string("CLoomset::") + r.name + " - FAILED: Feature not supported\n"),
              std::string::npos)
        << capture.Text();
  }
  // Checked once after the loop: the log has not been cleared since Attach, so it covers all six
  // calls.
  EXPECT_TRUE(Controls().empty());
}

TEST_F(SettingsTest, SettersLeaveTheDriversAnswerAndKeepTheValueOnFailure) {
  Attach(CardRecords{9});
  unsigned enable = 1;
  // The answer of 7 is neither the 1 passed in nor the inverted 0 that was sent, so it can only
  // reach the caller from the driver's record. It is stored as it comes, without being inverted
  // back.
  rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(OUTPUT_VIDEO, 7));
  EXPECT_EQ(device_->set_output_video(&enable), 0);
  EXPECT_EQ(enable, 7u);
  unsigned flip = 1;
  // A refused request gives no value to store, so flip keeps the caller's 1. The failure is traced
  // under SetProperty, the shared path, and not under the setter's own name.
  rec().Once(Match::Control(IOCTL_CARD_PROPERTY), Answer::Fail(STATUS_INVALID_PARAMETER));
  tarn::debug::Capture capture;
  EXPECT_EQ(device_->set_vertical_flip(&flip), -1);
  EXPECT_EQ(flip, 1u);
  EXPECT_NE(capture.Text().find("CLoomset::SetProperty - FAILED: Device Error="), std::string::npos);
  // set_output_video drops the outcome of its request: the driver refuses and the call still gives
  // 0. It does fail when no card is attached, as the last test of these settings shows.
  rec().Once(Match::Control(IOCTL_CARD_PROPERTY), Answer::Fail(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(device_->set_output_video(&enable), 0) << "its result does not depend on the request";
  EXPECT_EQ(enable, 7u);
}

// Getters store their "none" value, then read one property.
TEST_F(SettingsTest, GettersReadTheirProperty) {
  struct Row {
    const char* name;
    int (CLoomset::*get)(unsigned*);
    uint32_t id, channel, none;
    int failed_result;
  };
  // The none column holds what a caller sees when the read fails. The update format getter is the
  // exception in its result: it gives 0 even then, so its caller can notice a failure only by the
  // value 4.
  const Row rows[] = {
      {"get_video_input_format", &CLoomset::get_video_input_format, 24, kIn, VID_INVALID, -1},
      {"get_video_genlock_format", &CLoomset::get_video_genlock_format, 35, 0, VID_INVALID, -1},
      {"get_video_output_format", &CLoomset::get_video_output_format, 7, kOut, VID_INVALID, -1},
      {"get_video_memory_format", &CLoomset::get_video_memory_format, 6, kOut, 10, -1},
      {"get_video_update_format", &CLoomset::get_video_update_format, 8, kOut, 4, 0},
  };
  Attach(CardRecords{9});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    rec().ClearRequests();
    // The start value is neither the answer nor a none value, so it cannot pass for either.
    unsigned value = 12345;
    rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(r.id, 3));
    // The call goes through the raw pointer because unique_ptr has no operator for pointers to
    // members.
    EXPECT_EQ((device_.get()->*r.get)(&value), 0);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(Properties(), (std::vector<PropertyRequest>{{r.id, 0, kGet, r.channel}}));
    rec().Once(Match::Control(IOCTL_CARD_PROPERTY), Answer::Fail(STATUS_INVALID_PARAMETER));
    EXPECT_EQ((device_.get()->*r.get)(&value), r.failed_result);
    // value held 3 from the good read, so finding the none value shows that a failed read
    // overwrites an old result and does not leave it standing.
    EXPECT_EQ(value, r.none);
  }
  // Normal is the one zoom format there is. The setter accepts half but writes normal back, so a
  // caller has to read the value again and cannot go by the result of 0.
  unsigned zoom = 7;
  EXPECT_EQ(device_->get_video_zoom_format(&zoom), 0);
  EXPECT_EQ(zoom, unsigned(RES_FMT_NORMAL));
  zoom = RES_FMT_HALF;
  EXPECT_EQ(device_->set_video_zoom_format(&zoom), 0);
  EXPECT_EQ(zoom, unsigned(RES_FMT_NORMAL));
}

TEST_F(SettingsTest, FramestoreStyleNeedsTheCard) {
  // The device is not attached yet, and the start values are all 1 so that the invalid values the
  // getter stores can be told from them.
  unsigned mode = 1, memory = 1, update = 1, resolution = 1;
  EXPECT_EQ(device_->get_video_framestore_style(&mode, &memory, &update, &resolution), -1);
  EXPECT_EQ(mode, unsigned(VID_INVALID));
  EXPECT_EQ(memory, 10u);
  EXPECT_EQ(update, 4u);
  EXPECT_EQ(resolution, unsigned(RES_FMT_INVALID));
  // The getter and the setter differ when detached: the setter gives 0 although it sends nothing,
  // so its result does not show that a card took the style.
  EXPECT_EQ(device_->set_video_framestore_style(&mode, &memory, &update, &resolution), 0);
  EXPECT_TRUE(rec().Requests().empty());

  Attach(CardRecords{9});
  // The three answers match on the control code alone and are used up in order, so they must be
  // queued as the getter asks: memory, mode, update. In another order each value would land in the
  // wrong output.
  rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(6, MEM_FMT_V210));
  rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(7, VID_FMT_1080I_5000));
  rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(8, UPD_FMT_FRAME));
  EXPECT_EQ(device_->get_video_framestore_style(&mode, &memory, &update, &resolution), 0);
  EXPECT_EQ(mode, unsigned(VID_FMT_1080I_5000));
  EXPECT_EQ(memory, unsigned(MEM_FMT_V210));
  EXPECT_EQ(update, unsigned(UPD_FMT_FRAME));
  // No answer was queued for the resolution and no request asks for it; it changes from invalid to
  // normal once the card is attached.
  EXPECT_EQ(resolution, unsigned(RES_FMT_NORMAL));
  EXPECT_EQ(Properties(),
            (std::vector<PropertyRequest>{{6, 0, kGet, kOut}, {7, 0, kGet, kOut}, {8, 0, kGet, kOut}}));
}

// The formats a card accepts are those of its lists.
TEST_F(SettingsTest, FormatSettersAcceptOnlyTheCardsList) {
  struct Row {
    uint32_t type;
    int (CLoomset::*set)(unsigned*);
    unsigned value;
    int result;
    unsigned left;
  };
  // Acceptance depends on the card type: type 5 takes field updates and type 25 refuses them, and
  // type 13 takes even the invalid memory format. A refused value normally stays with the caller,
  // as 3 does on type 5, but 7 comes back as 4, the value the getter uses for none.
  const Row rows[] = {
      {9, &CLoomset::set_video_memory_format, MEM_FMT_LS10, -1, MEM_FMT_LS10},
      {9, &CLoomset::set_video_memory_format, MEM_FMT_BGR, 0, MEM_FMT_BGR},
      {13, &CLoomset::set_video_memory_format, MEM_FMT_INVALID, 0, MEM_FMT_INVALID},
      {16, &CLoomset::set_video_memory_format, MEM_FMT_ARGB, -1, MEM_FMT_ARGB},
      {5, &CLoomset::set_video_update_format, 7, -1, 4},
      {25, &CLoomset::set_video_update_format, UPD_FMT_FIELD, -1, UPD_FMT_FIELD},
      {5, &CLoomset::set_video_update_format, UPD_FMT_FIELD, 0, UPD_FMT_FIELD},
      {5, &CLoomset::set_video_update_format, 3, -1, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("card type " + std::to_string(r.type) + " value " + std::to_string(r.value));
    rec().Reset();
    Attach(CardRecords{r.type});
    unsigned value = r.value;
    EXPECT_EQ((device_.get()->*r.set)(&value), r.result);
    EXPECT_EQ(value, r.left);
    // An accepted format makes two requests, one for the input and one for the output. A refused
    // one is stopped before the first, so the two sides cannot end up with different formats.
    EXPECT_EQ(Properties().size(), r.result == 0 ? 2u : 0u);
    ASSERT_EQ(device_->device_detach(), 0);
  }
}

TEST_F(SettingsTest, OutputModeOfCardType18GoesThroughTheInputChannel) {
  Attach(CardRecords{18});
  unsigned mode = VID_FMT_486I_5994;
  EXPECT_EQ(device_->set_video_output_format(&mode), 0);
  // One request only: this type skips the read that type 9 makes before setting property 7, and it
  // names the input channel instead of the output.
  EXPECT_EQ(Properties(), (std::vector<PropertyRequest>{{7, 1, kSet, kIn}}));
}

// The engine requests by card group: the newest family pairs a capture with
// the output channel and sets any other engine on the input; the other cards
// set it on the output, then the input. Every card gets the 20-byte record.
TEST_F(SettingsTest, EngineRequestsByCardGroup) {
  // The fields of an engine request that vary between rows, in sending order. The defaulted
  // comparison lets whole lists be compared.
  struct Sent {
    uint32_t channel, engine, linked, flags;
    bool operator==(const Sent&) const = default;
  };
  struct Row {
    uint32_t type;
    unsigned engine;
    std::vector<Sent> sent;
    unsigned left;
  };
  // Duplex is no engine of its own on the wire: it is split into capture on channel 2, then
  // playback on channel 0, both with flags 0. A capture alone is one request on channel 2 with
  // flags 1 and channel 0 as the linked one. Framestore on type 9 takes that same linked form,
  // while types 5 and 13 set channel 0, then channel 2, each with flags 0. Type 23 reduces duplex
  // to playback and tells the caller so, and type 31 refuses capture.
  const Row rows[] = {
      {9, CAPTURE, {{2, CAPTURE, 0, 1}}, CAPTURE},
      {9, DUPLEX, {{2, CAPTURE, 0, 0}, {0, PLAYBACK, 0, 0}}, DUPLEX},
      {9, PLAYBACK, {{0, PLAYBACK, 0, 0}}, PLAYBACK},
      {9, FRAMESTORE, {{2, FRAMESTORE, 0, 1}}, FRAMESTORE},
      {27, PAGEFLIP, {{2, PAGEFLIP, 0, 1}}, PAGEFLIP},
      {13, FRAMESTORE, {{0, FRAMESTORE, 0, 0}, {2, FRAMESTORE, 0, 0}}, FRAMESTORE},
      {13, CAPTURE, {{2, CAPTURE, 0, 1}}, CAPTURE},
      {23, DUPLEX, {{0, PLAYBACK, 0, 0}}, PLAYBACK},
      {5, FRAMESTORE, {{0, FRAMESTORE, 0, 0}, {2, FRAMESTORE, 0, 0}}, FRAMESTORE},
      {5, DUPLEX, {{2, CAPTURE, 0, 0}, {0, PLAYBACK, 0, 0}}, DUPLEX},
      {31, CAPTURE, {}, CAPTURE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("card type " + std::to_string(r.type) + " engine " + std::to_string(r.engine));
    rec().Reset();
    Attach(CardRecords{r.type});
    unsigned engine = r.engine;
    // The result follows from the list: a row that sends nothing expects a failure, so the table
    // needs no column for it.
    EXPECT_EQ(device_->set_video_engine(&engine), r.sent.empty() ? -1 : 0);
    EXPECT_EQ(engine, r.left);
    std::vector<Sent> sent;
    for (const Recorded& q : Controls()) {
      EXPECT_EQ(q.code, uint32_t(IOCTL_CARD_VIDEO_ENGINE));
      EXPECT_EQ(q.input_length, sizeof(VideoEngineRecord));
      auto e = q.As<VideoEngineRecord>();
      // The same control code serves for setting and for asking, and query_only tells them apart.
      // It must be zero here or the engine would not be set.
      EXPECT_EQ(e.query_only, 0u);
      sent.push_back(Sent{e.channel, e.engine, e.linked_channel, e.flags});
    }
    EXPECT_EQ(sent, r.sent);
    ASSERT_EQ(device_->device_detach(), 0);
  }
}

TEST_F(SettingsTest, RefusedEngineIsReportedOnBridgeCardsOnly) {
  for (uint32_t type : {5u, 9u}) {
    SCOPED_TRACE(type);
    rec().Reset();
    Attach(CardRecords{type});
    // The refusal stands for every engine request from here on, so the outcome does not depend on
    // how many the setter sends.
    rec().Always(Match::Control(IOCTL_CARD_VIDEO_ENGINE), Answer::Fail(STATUS_INVALID_PARAMETER));
    unsigned engine = PLAYBACK;
    // Type 9 gives 0 although the driver refused, so on that card the result does not show whether
    // the engine was set.
    EXPECT_EQ(device_->set_video_engine(&engine), type == 5 ? -1 : 0);
    ASSERT_EQ(device_->device_detach(), 0);
  }
}

// get_video_engine asks the output channel, then the input channel, and combines the two answers
// into one engine.
TEST_F(SettingsTest, EngineQueryReportsDuplexFromTheInputChannel) {
  auto engine_answer = [](uint32_t engine, uint32_t flags) {
    VideoEngineRecord e{};
    e.engine = engine;
    e.flags = flags;
    return Answer::With(e);
  };
  struct Row {
    uint32_t output_engine, input_engine, input_flags;
    unsigned expected;
  };
  Attach(CardRecords{25});
  // With playback on the output, an input that captures with flags 0 runs on its own, which makes
  // duplex. With flags 1 the input is tied to the output and the output's engine is reported, so
  // the third row gives playback although the input says framestore.
  for (Row r : {Row{PLAYBACK, CAPTURE, 0, DUPLEX}, Row{CAPTURE, CAPTURE, 1, CAPTURE},
                Row{PLAYBACK, FRAMESTORE, 1, PLAYBACK}}) {
    rec().ClearRequests();
    // Both answers match the same code, so the first goes to the output query and the second to
    // the input query. The channel checks below confirm that order.
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_ENGINE), engine_answer(r.output_engine, 0));
    rec().Once(Match::Control(IOCTL_CARD_VIDEO_ENGINE), engine_answer(r.input_engine, r.input_flags));
    unsigned engine = INVALID;
    EXPECT_EQ(device_->get_video_engine(&engine), 0);
    EXPECT_EQ(engine, r.expected);
    std::vector<Recorded> sent = Controls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].As<VideoEngineRecord>().channel, kOut);
    EXPECT_EQ(sent[1].As<VideoEngineRecord>().channel, kIn);
    EXPECT_EQ(sent[1].As<VideoEngineRecord>().query_only, 1u);
  }
  // Four bytes do not fill an engine record, so the query fails at its first answer.
  rec().Once(Match::Control(IOCTL_CARD_VIDEO_ENGINE), Answer::Bytes(4));
  unsigned engine = INVALID;
  EXPECT_EQ(device_->get_video_engine(&engine), -1);
}

// Phases are clamped to the line and frame of the genlock mode on the card
// type, then packed linearly (type 7 and the newest family) or as two halves.
TEST_F(SettingsTest, TimingAdjustClampsAndPacks) {
  struct Row {
    uint32_t type, genlock;
    unsigned h, v;
    uint32_t packed;
    bool by_property;
  };
  // The line length is the samples in a line times a factor of the card type: on type 7 it is 4 *
  // 2200 = 8800. So h 9000 becomes 8799, v 2000 becomes 1124, and the linear word is 8799 + 1124 *
  // 8800 = 9899999, one less than 8800 * 1125. Types 5, 12 and 20 put v in the upper 16 bits
  // instead: on type 5, 7000 becomes 6599 and v 10 gives 6599 | 10 << 16. In the last row the
  // extra bit 0x80000 in the genlock mode does not change the limits.
  const Row rows[] = {
      {7, VID_FMT_1080I_5994, 9000, 2000, 8799 + 1124 * 8800, false},
      {7, VID_FMT_1080I_5994, 100, 20, 100 + 20 * 8800, false},
      // Exactly at the line length and the line count: the last sample and line.
      {7, VID_FMT_1080I_5994, 8800, 1125, 8799 + 1124 * 8800, false},
      {7, VID_FMT_1080I_5994, 8799, 1124, 8799 + 1124 * 8800, false},
      {12, VID_FMT_576I_5000, 6 * 864, 625, (6 * 864 - 1) | 624 << 16, false},
      {20, VID_FMT_486I_5994, 12 * 858, 525, (12 * 858 - 1) | 524 << 16, false},
      {30, VID_FMT_1080I_5000, 11 * 2640, 1125, (11 * 2640 - 1) + 1124 * 11 * 2640, true},
      {5, VID_FMT_720P_6000, 7000, 10, 6599 | 10 << 16, false},
      {12, VID_FMT_576I_5000, 6000, 700, (6 * 864 - 1) | 624 << 16, false},
      {20, VID_FMT_486I_5994, 12, 3, 12 | 3 << 16, false},
      {9, VID_FMT_1080P_2400, 40000, 5, 30249 + 5 * 30250, true},
      {30, VID_FMT_1080I_5000 | 0x80000, 1, 1, 1 + 29040, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("card type " + std::to_string(r.type) + " h " + std::to_string(r.h));
    rec().Reset();
    Attach(CardRecords{r.type});
    // The limits depend on the genlock mode, so the mode has to be read before anything can be
    // clamped. This answer serves that read.
    rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(VIDEO_GENLOCK_FORMAT, r.genlock));
    EXPECT_EQ(device_->set_timing_adjust(r.h, r.v), 0);
    std::vector<PropertyRequest> props = Properties();
    ASSERT_FALSE(props.empty());
    EXPECT_EQ(props[0], PropertyRequest(35, 0, kGet, 0));
    std::vector<Recorded> timing = Controls(IOCTL_CARD_TIMING_ADJUST);
    // Types 9 and 30 take the packed word as property 62; the others get it as the bare four-byte
    // input of the timing request. Each branch checks the route that applies, and the property
    // branch also rules out the other one.
    if (r.by_property) {
      EXPECT_TRUE(timing.empty());
      EXPECT_EQ(props, (std::vector<PropertyRequest>{{35, 0, kGet, 0}, {62, r.packed, kSet, 0}}));
    } else {
      ASSERT_EQ(timing.size(), 1u);
      EXPECT_EQ(timing[0].input_length, 4u);
      EXPECT_EQ(timing[0].output_length, 0u);
      EXPECT_EQ(timing[0].As<uint32_t>(), r.packed);
      EXPECT_EQ(timing[0].file, control_file_);
    }
    ASSERT_EQ(device_->device_detach(), 0);
  }
}

TEST_F(SettingsTest, TimingAdjustWithoutKnownLimitsSendsNothing) {
  Attach(CardRecords{7});
  // For these genlock modes type 7 has no line length or line count. Without them a phase can be
  // neither clamped nor packed, so the call stops after its query.
  for (uint32_t genlock :
       {uint32_t(VID_FMT_1080I_6000), uint32_t(VID_FMT_720P_5000), uint32_t(VID_INVALID)}) {
    SCOPED_TRACE(genlock);
    rec().ClearRequests();
    rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(VIDEO_GENLOCK_FORMAT, genlock));
    EXPECT_EQ(device_->set_timing_adjust(10, 10), -1);
    EXPECT_EQ(Controls().size(), 1u) << "only the genlock query";
  }
  // Here the limits are known and the phases are in range, so the timing request does go out, and
  // the failure is the driver's refusal.
  rec().Once(Match::Control(IOCTL_CARD_PROPERTY), PropertyAnswer(VIDEO_GENLOCK_FORMAT, VID_FMT_576I_5000));
  rec().Once(Match::Control(IOCTL_CARD_TIMING_ADJUST), Answer::Fail(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(device_->set_timing_adjust(10, 10), -1);
}

TEST_F(SettingsTest, AudioModeWords) {
  Attach(CardRecords{9});
  struct Row {
    unsigned on;
    uint32_t sent, answer;
    unsigned left;
  };
  // Any nonzero input sets bit 0x100 in the word sent, next to 0x200000, which goes out for off as
  // well; so 5 sends 0x200100, just as 1 does. What the caller gets back is bit 0x100 of the
  // answer, as 0x100 and not as 1. In the last row the driver answers 0x200, so the caller reads 0
  // although it asked for on.
  for (Row r : {Row{1, 0x200100, 0x110, 0x100}, Row{0, 0x200000, 0x210, 0}, Row{5, 0x200100, 0x200, 0}}) {
    rec().ClearRequests();
    rec().Once(Match::Control(IOCTL_CARD_AUDIO_MODE), Answer::With(r.answer));
    unsigned playthrough = r.on;
    EXPECT_EQ(device_->set_audio_playthrough(&playthrough), 0);
    EXPECT_EQ(playthrough, r.left);
    std::vector<Recorded> sent = Controls(IOCTL_CARD_AUDIO_MODE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].As<uint32_t>(), r.sent);
    EXPECT_EQ(sent[0].input_length, 4u);
  }
  // The rate is read from the answer's bits: 0x10 means 48000 and 0x20 means 96000.
  for (auto [answer, rate] : {std::pair<uint32_t, unsigned>{0x10, 48000}, {0x20, 96000}}) {
    rec().Once(Match::Control(IOCTL_CARD_AUDIO_MODE), Answer::With(answer));
    unsigned got = 0;
    EXPECT_EQ(device_->get_audio_rate(&got), 0);
    EXPECT_EQ(got, rate);
  }
  // The getter sends no input at all, while the setter sends a four-byte word; that is how a read
  // differs from a change under the same code.
  EXPECT_EQ(Controls(IOCTL_CARD_AUDIO_MODE).back().input_length, 0u);
  // Two bytes are only half of the mode word, so no rate can be taken from them.
  rec().Once(Match::Control(IOCTL_CARD_AUDIO_MODE), Answer::Bytes(2));
  unsigned got = 0;
  EXPECT_EQ(device_->get_audio_rate(&got), -1);
  rec().Once(Match::Control(IOCTL_CARD_AUDIO_MODE), Answer::Fail(STATUS_INVALID_PARAMETER));
  unsigned playthrough = 1;
  EXPECT_EQ(device_->set_audio_playthrough(&playthrough), -1);
  // A refused mode change leaves the caller's value alone, while an accepted one replaces it with
  // 0x100 or 0.
  EXPECT_EQ(playthrough, 1u);
}

// Nothing is attached here. The first five calls need a handle and fail, set_output_video among
// them, although it ignores a refusal by an attached card.
TEST_F(SettingsTest, DetachedSettersFailWithoutARequest) {
  unsigned value = 1;
  tarn::debug::Capture capture;
  EXPECT_EQ(device_->set_output_video(&value), -1);
  EXPECT_EQ(device_->set_video_output_format(&value), -1);
  EXPECT_EQ(device_->set_video_engine(&value), -1);
  EXPECT_EQ(device_->set_timing_adjust(1, 1), -1);
  EXPECT_EQ(device_->nudge_frame(2), -1);
  EXPECT_NE(capture.Text().find("CLoomset::set_output_video - FAILED: invalid handle\n"), std::string::npos);
  // These two calls give 0 without a card and without a request, so their result does not show
  // that a device is present.
  EXPECT_EQ(device_->set_audio_rate(&value), 0);
  EXPECT_EQ(device_->wait_pci_interrupt(1), 0);
  EXPECT_TRUE(rec().Requests().empty());
}

}  // namespace
}  // namespace loomset_test
