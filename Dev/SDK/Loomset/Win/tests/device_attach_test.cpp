// The device object: enumeration, attach and detach, the memory windows, the
// capability queries and the supported lists by card type.
#include <algorithm>
#include <functional>
#include <string>

#include "device_fixture.h"

namespace loomset_test {
namespace {

using Query = int (CLoomset::*)(int);

// Each capability query and the bit of the capability word it answers.
struct BitQuery {
  const char* name;
  // A pointer to a member of the interface, so the call goes through the virtual function and
  // reaches CLoomset_Imp.
  Query query;
  uint32_t bit;
};
// The loop below tells entries apart by their bit, so no two may share one: a shared bit would be
// skipped instead of compared. Queries with fixed answers, and those that return a whole word, are
// covered by the next test.
const BitQuery kBitQueries[] = {
    {"has_vertical_flip", &CLoomset::has_vertical_flip, VIDEO_CAP_VERTICAL_FLIP},
    {"has_input_sdi", &CLoomset::has_input_sdi, VIDEO_CAP_INPUT_SDI},
    {"has_output_sdi", &CLoomset::has_output_sdi, VIDEO_CAP_OUTPUT_SDI},
    {"has_input_composite", &CLoomset::has_input_composite, VIDEO_CAP_INPUT_COMPOSITE},
    {"has_output_composite", &CLoomset::has_output_composite, VIDEO_CAP_OUTPUT_COMPOSITE},
    {"has_input_yuv", &CLoomset::has_input_yuv, VIDEO_CAP_INPUT_YUV},
    {"has_output_yuv", &CLoomset::has_output_yuv, VIDEO_CAP_OUTPUT_YUV},
    {"has_output_rgb", &CLoomset::has_output_rgb, VIDEO_CAP_OUTPUT_RGB},
    {"has_input_svideo", &CLoomset::has_input_svideo, VIDEO_CAP_INPUT_SVIDEO},
    {"has_output_svideo", &CLoomset::has_output_svideo, VIDEO_CAP_OUTPUT_SVIDEO},
    {"has_output_key", &CLoomset::has_output_key, VIDEO_CAP_OUTPUT_KEY},
    {"has_output_key_v4444", &CLoomset::has_output_key_v4444, VIDEO_CAP_OUTPUT_KEY_V4444},
    {"has_scaled_rgb", &CLoomset::has_scaled_rgb, VIDEO_CAP_SCALED_RGB},
};

// Gives the fixture two cards. Rules for the fake cards count from 0 while device numbers count
// from 1, so GiveCard(1, ...) describes device 2.
class TwoCards : public DeviceTest {
 protected:
  TwoCards() : DeviceTest(2) {}
};

// Card 1 has exactly one capability bit, card 2 every bit but that one: each
// query answers its own bit, for the card its device argument names.
TEST_F(TwoCards, CapabilityQueriesAnswerTheirBitForTheCardAsked) {
  // The queries answer from stored records, so each pass sets up both cards and enumerates again
  // before asking.
  for (const BitQuery& q : kBitQueries) {
    SCOPED_TRACE(q.name);
    rec().Reset();
    GiveCard(0, CardRecords{5, q.bit});
    // The inverse of card 1. A query that reads a wrong bit answers 1 here instead of 0, and one
    // that ignores its device argument cannot satisfy both cards.
    GiveCard(1, CardRecords{9, kAllCapabilities & ~q.bit});
    int count = 0;
    ASSERT_EQ(device_->device_enumerate(&count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ((device_.get()->*q.query)(1), 1);
    EXPECT_EQ((device_.get()->*q.query)(2), 0);
    EXPECT_EQ((device_.get()->*q.query)(0), 1) << "0 asks about the current card (the first)";
    for (const BitQuery& other : kBitQueries) {
      // With its own bit left out, every other query must answer 0 on card 1, which catches two
      // queries reading the same bit.
      if (other.bit == q.bit) continue;
      EXPECT_EQ((device_.get()->*other.query)(1), 0) << other.name;
    }
  }
}

TEST_F(TwoCards, FixedAnswersAndRecordWordsByCard) {
  // Filled in by hand with a different value in each word, so a query that returns the wrong field
  // is noticed.
  VideoPropertiesRecord second{};
  second.card_type = 7;
  second.video_memory = 0x4000000;
  second.aperture = 3;
  second.video_memory_base = 0x1000;
  GiveCard(0, CardRecords{2, 0});
  // The 1 is the zero-based card, device 2. The rule stays in force for repeated requests, unlike
  // one set with Once.
  rec().Always(Match::Control(IOCTL_CARD_GET_VIDEO_PROPERTIES, 1), Answer::With(second));
  int count = 0;
  ASSERT_EQ(device_->device_enumerate(&count), 0);
  struct Row {
    const char* name;
    Query query;
    // Expected answers for device 1, for device 2 and for positions without a record.
    int card1, card2, absent;
  };
  const Row rows[] = {
      {"has_timing_adjust", &CLoomset::has_timing_adjust, 1, 1, 1},
      {"has_half_res", &CLoomset::has_half_res, 1, 1, 1},
      {"has_dissolve", &CLoomset::has_dissolve, 0, 0, 0},
      {"has_letterbox", &CLoomset::has_letterbox, 1, 1, 1},
      {"has_dma_control", &CLoomset::has_dma_control, 1, 1, 1},
      {"has_aperture", &CLoomset::has_aperture, 0, 3, 0},
      {"has_video_memory", &CLoomset::has_video_memory, 0, 0x4000000, 0},
      {"has_video_memory_base", &CLoomset::has_video_memory_base, 0, 0x1000, 0},
      {"has_video_cardtype", &CLoomset::has_video_cardtype, 2, 7, 33},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ((device_.get()->*r.query)(1), r.card1);
    EXPECT_EQ((device_.get()->*r.query)(2), r.card2);
    EXPECT_EQ((device_.get()->*r.query)(3), r.absent) << "no card at the third position";
    // Device 3 lies within the five positions but has no card, while 7 lies outside them; both
    // must end in the same answer.
    EXPECT_EQ((device_.get()->*r.query)(7), r.absent) << "outside the five positions";
  }
}

TEST_F(DeviceTest, AudioQueriesReadTheAudioRecord) {
  CardRecords card{25};
  // The 96 kHz flag is set for input but not for output, which is why the two rate counts below
  // differ.
  card.audio.flags = AUDIO_PROP_INPUTS | AUDIO_PROP_INPUT_96K | AUDIO_PROP_OUTPUTS | AUDIO_PROP_PLAYTHROUGH;
  card.audio.input_channels = 8;
  // Above the cap on purpose, so the answer of 8 shows the limit at work and not the record's own
  // value.
  card.audio.output_channels = 16;
  GiveCard(0, card);
  int count = 0;
  ASSERT_EQ(device_->device_enumerate(&count), 0);
  EXPECT_EQ(device_->has_audio_input(1), 8);
  EXPECT_EQ(device_->has_audio_output(1), 8) << "at most 8 output channels";
  EXPECT_EQ(device_->count_audio_input_rate(1), 2);
  EXPECT_EQ(device_->count_audio_output_rate(1), 1);
  EXPECT_EQ(device_->has_audio_playthru(1), 1);
  struct Rate {
    int index, device, rate;
  };
  // Covers both ends of the index range (0 and 3), a position outside the five (device 6) and a
  // valid position without a card (device 2).
  for (Rate r : {Rate{1, 1, 48000}, Rate{2, 1, 96000}, Rate{3, 1, -1}, Rate{0, 1, -1}, Rate{1, 6, -1},
                 Rate{1, 2, -1}}) {
    EXPECT_EQ(device_->enum_audio_input_rate(r.index, r.device), r.rate) << r.index << "," << r.device;
    EXPECT_EQ(device_->enum_audio_output_rate(r.index, r.device), r.rate) << r.index << "," << r.device;
  }
}

// The supported lists, in order, by card type; beyond each list the "none"
// value of its numbering.
TEST_F(DeviceTest, SupportedListsByCardType) {
  // The lists are written out again instead of taken from tables.cpp, so a changed table fails
  // here until the change is confirmed in both places.
  const std::vector<int> sd = {0, 1};
  // 13 and 16 appear twice, as in the table; the test pins the repeats and their positions.
  const std::vector<int> hd = {0,  1,  2,  3,  16, 4,  5,  6,  7,  8,  9,  10, 11,
                               12, 13, 13, 16, 14, 15, 19, 20, 21, 22, 23, 24, 25};
  const std::vector<int> newest = {0,  1,  2,  3,  16, 4,  5,  6,  7,  8,  9,  10, 11, 12,
                                   13, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};
  struct Row {
    uint32_t type;
    std::vector<int> modes, formats, updates;
  };
  // Picks types so that each mode, format and update list in the card table is used at least once.
  // Type 10 covers the empty lists, while 21 and 22 share modes and formats but differ in update
  // methods.
  const Row rows[] = {
      {0, sd, {0, 6, 1, 2}, {0, 1}},
      {7, hd, {0, 3, 6, 7, 5, 4, 8, 9}, {0, 1}},
      {9, newest, {0, 6, 2, 3, 7, 5, 8, 9}, {0, 1}},
      {10, {}, {}, {0, 1}},
      {12, sd, {0, 6, 1, 2, 3, 7, 5, 8}, {0, 1}},
      {16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 14, 16}, {3, 8, 6, 5}, {0, 1}},
      {21, sd, {0, 6, 4, 2, 3, 7, 5, 8, 9}, {0, 1}},
      {22, sd, {0, 6, 4, 2, 3, 7, 5, 8, 9}, {1}},
      {31, newest, {0, 6, 2, 3, 7, 5, 8, 9}, {1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("card type " + std::to_string(r.type));
    rec().Reset();
    GiveCard(0, CardRecords{r.type});
    int count = 0;
    ASSERT_EQ(device_->device_enumerate(&count), 0);
    // Ties a count query to its matching entry query, so the three numberings run through the same
    // checks.
    struct List {
      int (CLoomset::*count)(int);
      int (CLoomset::*entry)(int, int);
      // A reference into the current row, which outlives the loop that uses it.
      const std::vector<int>& expected;
      int none;
    };
    for (const List& l :
         {List{&CLoomset::count_video_mode, &CLoomset::enum_video_mode, r.modes, int(VID_INVALID)},
          List{&CLoomset::count_memory_format, &CLoomset::enum_memory_format, r.formats, 10},
          List{&CLoomset::count_update_method, &CLoomset::enum_update_method, r.updates, 4}}) {
      ASSERT_EQ((device_.get()->*l.count)(1), int(l.expected.size()));
      std::vector<int> got;
      // Indexes start at 1. For the SD modes this asks for 1 and 2, and the checks below then
      // expect the "none" value at 0 and 3.
      for (int i = 1; i <= int(l.expected.size()); ++i) got.push_back((device_.get()->*l.entry)(i, 1));
      EXPECT_EQ(got, l.expected);
      EXPECT_EQ((device_.get()->*l.entry)(0, 1), l.none);
      EXPECT_EQ((device_.get()->*l.entry)(int(l.expected.size()) + 1, 1), l.none);
      // The fixture has one card here, so device 2 has an empty list even though the type of card
      // 1 has entries.
      EXPECT_EQ((device_.get()->*l.count)(2), 0) << "no second card";
      EXPECT_EQ((device_.get()->*l.entry)(1, 6), l.none);
    }
  }
}

class ThreeCards : public DeviceTest {
 protected:
  ThreeCards() : DeviceTest(3) {}
};

TEST_F(ThreeCards, EnumerateStopsAtTheFirstFailedOpen) {
  // The types 20, 21 and 22 differ, so the card type shows which record ended up at which
  // position.
  for (int card = 0; card < 3; ++card) GiveCard(card, CardRecords{uint32_t(20 + card)});
  // Refuses a single open of the second card. The rule is then used up, so the later enumeration
  // finds all three cards.
  rec().Once(Match::Create(1), Answer::Fail(STATUS_ACCESS_DENIED));
  int count = -1;
  EXPECT_EQ(device_->device_enumerate(&count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(rec().Requests(Kind::Create).size(), 2u) << "card 3 is not tried after card 2 failed";
  EXPECT_EQ(device_->has_video_cardtype(1), 20);
  // The second card has no record after the failed open, so the "no card" type comes back instead
  // of 21.
  EXPECT_EQ(device_->has_video_cardtype(2), 33);

  // A new enumeration replaces the earlier result, so a card missed once is not lost for the life
  // of the object.
  EXPECT_EQ(device_->device_enumerate(&count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(device_->has_video_cardtype(3), 22);
  // Each found card was opened, asked for its two records and closed.
  for (const Recorded& r : rec().Requests(Kind::Control))
    EXPECT_TRUE(r.code == IOCTL_CARD_GET_VIDEO_PROPERTIES || r.code == IOCTL_CARD_GET_AUDIO_PROPERTIES);
  // Two requests for each of four successful opens: one card in the first enumeration and three in
  // the second.
  EXPECT_EQ(rec().Requests(Kind::Control).size(), 2u * 4u);
  // Four closes for five opens, because the refused open produced no handle to close.
  EXPECT_EQ(rec().Requests(Kind::Close).size(), 4u);
}

class SixCards : public DeviceTest {
 protected:
  SixCards() : DeviceTest(6) {}
};

TEST_F(SixCards, EnumerateFindsAtMostFiveCards) {
  int count = 0;
  EXPECT_EQ(device_->device_enumerate(&count), 0);
  EXPECT_EQ(count, 5);
  // The recorded card numbers count from 0, so a sixth card would show up as 5.
  for (const Recorded& r : rec().Requests(Kind::Create)) EXPECT_LT(r.card, 5);
  // Number 6 is refused for its range even though the fixture has a sixth card.
  EXPECT_EQ(device_->device_attach(6, 0), -2);
}

TEST_F(TwoCards, AttachRefusesCardNumbersOutsideOneToFive) {
  for (int device : {0, -1, 6, 100}) {
    SCOPED_TRACE(device);
    rec().ClearRequests();
    // One open for each of the two cards, both made by the enumeration; an attempt to attach would
    // have added more.
    EXPECT_EQ(device_->device_attach(device, 0), -2);
    // The records were refreshed by an enumeration, and nothing stayed open.
    EXPECT_EQ(rec().Requests(Kind::Create).size(), 2u);
    EXPECT_EQ(rec().Requests(Kind::Close).size(), 2u);
    // 0 is a real card type. Without the refresh the answer would be 33, so this proves that the
    // records were read.
    EXPECT_EQ(device_->has_video_cardtype(2), 0);
    EXPECT_EQ(device_->device_detach(), -1);
  }
}

TEST_F(TwoCards, AttachFailsWhenAnOpenFails) {
  struct Row {
    const char* name;
    int device;
    bool fail_first_open, fail_second_open;
  };
  // Three ways to fail: the card does not exist, the first open is refused, or the second is
  // refused after the first succeeded. Only the last leaves a handle to clean up.
  for (const Row& r : {Row{"no such card", 3, false, false}, Row{"overlapped open refused", 1, true, false},
                       Row{"control open refused", 2, false, true}}) {
    SCOPED_TRACE(r.name);
    rec().Reset();
    if (r.fail_first_open) rec().Once(Match::Create(), Answer::Fail(STATUS_ACCESS_DENIED));
    if (r.fail_second_open) {
      // Lets the first open succeed and uses up one rule, so that the refusal below applies to the
      // second open.
      rec().Once(Match::Create(), Answer{});
      rec().Once(Match::Create(), Answer::Fail(STATUS_ACCESS_DENIED));
    }
    EXPECT_EQ(device_->device_attach(r.device, 1), -1);
    EXPECT_EQ(device_->device_detach(), -1) << "a failed attach leaves the object detached";
    // Whatever was opened is closed again.
    EXPECT_EQ(rec().Requests(Kind::Close).size(), r.fail_second_open ? 1u : 0u);
    unsigned count = 0;
    // Operations must see the object as detached, not just device_detach.
    EXPECT_EQ(device_->render_buffer_count(&count), -1);
  }
}

TEST_F(TwoCards, AttachOpensTwoHandlesAndReadsTheRecords) {
  GiveCard(1, CardRecords{23, VIDEO_CAP_OUTPUT_SDI});
  ASSERT_EQ(device_->device_attach(2, 0), 0);
  std::vector<Recorded> opens = rec().Requests(Kind::Create);
  // Exactly two opens: a card number in range attaches directly, without enumerating first.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].card, 1);
  EXPECT_EQ(opens[1].card, 1);
  std::vector<Recorded> controls = Controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].code, uint32_t(IOCTL_CARD_GET_VIDEO_PROPERTIES));
  EXPECT_EQ(controls[1].code, uint32_t(IOCTL_CARD_GET_AUDIO_PROPERTIES));
  // The second file opened is the control handle. The first is the overlapped one, which must not
  // carry these requests.
  EXPECT_EQ(controls[0].file, opens[1].file) << "records come over the control handle";
  // Without an enumeration the attached card still answers for device 0.
  EXPECT_EQ(device_->has_video_cardtype(0), 23);
  EXPECT_EQ(device_->has_output_sdi(0), 1);
  EXPECT_EQ(device_->device_detach(), 0);
  EXPECT_EQ(rec().Requests(Kind::Close).size(), 2u);
  EXPECT_EQ(device_->device_detach(), -1);
}

TEST_F(DeviceTest, DestroyingAnAttachedObjectClosesItsFiles) {
  Attach(9);
  // Destroys the object while it is attached, so the closes counted below come from the
  // destructor.
  device_.reset();
  EXPECT_EQ(rec().Requests(Kind::Close).size(), 2u);
}

// What a card type takes away: cards without input refuse input operations and
// turn a duplex engine into playback; monitor cards refuse output operations.
TEST_F(DeviceTest, CardTypeClearsInputAndOutputOperations) {
  struct Row {
    uint32_t type;
    bool input, output;
  };
  // One type for each combination in the card table: input and output, output only, and neither.
  // No type has input without output.
  for (Row r : {Row{5, true, true}, Row{23, false, true}, Row{31, false, false}}) {
    SCOPED_TRACE(r.type);
    rec().Reset();
    Attach(r.type);
    unsigned count = 0;
    // Set to the engine that needs input, so the engine call below has to be refused on cards
    // without it.
    unsigned engine = CAPTURE;
    // Compares two truth values: "refused before any control request was sent" must be true
    // exactly when the type lacks input. The call stands to the left of &&, so the list of
    // requests is inspected after it has run.
    EXPECT_EQ(device_->wait_input_video_synch(1, &count) == -1 && Controls().empty(), !r.input);
    EXPECT_EQ(device_->set_video_engine(&engine) == -1 && Controls().empty(), !r.input);
    void* address = nullptr;
    unsigned id = 0, frames = 0;
    EXPECT_EQ(device_->video_capture_harvest(&address, &id, &count, &frames, 0) == -1 && Controls().empty(),
              !r.input);
    EXPECT_EQ(device_->get_output_video_synch_count(&count) == -1 && Controls().empty(), !r.output);
    // Drops the requests sent so far, so that the next check looks at its own request and not at
    // one left from the sync count.
    rec().ClearRequests();
    EXPECT_EQ(device_->video_playback_start(0, 0) == -1 && Controls().empty(), !r.output);
    rec().ClearRequests();
    char pixels[64] = {};
    // Checked by its result alone, because the transfer goes over the overlapped handle and would
    // not show up among the control requests.
    EXPECT_EQ(device_->system_buffer_write(pixels, sizeof pixels, 0) == -1, !r.output);
    // The object is reused for the next card type, so it must be detached first.
    ASSERT_EQ(device_->device_detach(), 0);
  }
}

TEST_F(DeviceTest, BarQueryUsesTheWideRecord) {
  Attach(9);
  BarInfoRecord64 answer{};
  answer.bar = 2;
  // Needs more than 32 bits, so an address cut to its lower half would fail the comparison below.
  answer.user_address = 0x7F0012340000ull;
  answer.length = 0x100000;
  rec().Once(Match::Control(IOCTL_CARD_GET_BAR), Answer::With(answer));
  void* address = nullptr;
  unsigned length = 0;
  ASSERT_EQ(device_->device_get_bar(2, &address, &length), 0);
  EXPECT_EQ(address, reinterpret_cast<void*>(uintptr_t(0x7F0012340000ull)));
  EXPECT_EQ(length, 0x100000u);
  std::vector<Recorded> sent = Controls(IOCTL_CARD_GET_BAR);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].input_length, sizeof(BarInfoRecord64));
  EXPECT_EQ(sent[0].output_length, sizeof(BarInfoRecord64));
  EXPECT_EQ(sent[0].As<BarInfoRecord64>().bar, 2u);
  EXPECT_EQ(sent[0].file, control_file_);

  // The request succeeds but returns 20 bytes, which is less than the record. The call must notice
  // this, and must clear the address left from the successful query above.
  rec().Once(Match::Control(IOCTL_CARD_GET_BAR), Answer::Bytes(20));
  EXPECT_EQ(device_->device_get_bar(1, &address, &length), -1);
  EXPECT_EQ(address, nullptr);
  rec().Once(Match::Control(IOCTL_CARD_GET_BAR), Answer::Fail(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(device_->device_get_bar(1, &address, &length), -1);
}

TEST_F(DeviceTest, FixedAnswersNeedNoCard) {
  EXPECT_EQ(device_->device_attach_audio(), 0);
  EXPECT_EQ(device_->device_detach_audio(), 0);
  EXPECT_EQ(device_->device_attach_audio_in(), 0);
  // The directional detach calls answer -1 although their attach calls answered 0; the test fixes
  // this difference in place.
  EXPECT_EQ(device_->device_detach_audio_in(), -1);
  EXPECT_EQ(device_->device_attach_audio_out(), 0);
  EXPECT_EQ(device_->device_detach_audio_out(), -1);
  EXPECT_EQ(device_->audio_capture_start(1, 0), 0);
  EXPECT_EQ(device_->reserved_audio_operation(5), 0);
  void* table = nullptr;
  unsigned count = 0;
  EXPECT_EQ(device_->render_buffer_map_all(&table, &count), -1);
  EXPECT_EQ(device_->has_video_cardtype(1), 33) << "nothing enumerated yet";
  // None of the calls above may have touched a device file, not even to open one.
  EXPECT_TRUE(rec().Requests().empty());
}

}  // namespace
}  // namespace loomset_test
