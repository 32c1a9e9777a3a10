// The class table: one block of ten (filter, page) pairs per card, distinct
// class ids, and the number of rows registered per number of cards.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "ClassTable.h"

namespace {

TEST(ClassTable, BlocksPerCardWithDistinctClassIds) {
  EXPECT_EQ(kTFClassTable[0].family, TFFamily::kAbout);
  std::set<std::tuple<uint32_t, uint16_t, uint16_t, uint64_t>> ids;
  for (const TFClassRow& row : kTFClassTable) {
    uint64_t tail;
    std::memcpy(&tail, row.clsid.Data4, 8);
    ids.insert({row.clsid.Data1, row.clsid.Data2, row.clsid.Data3, tail});
  }
  EXPECT_EQ(ids.size(), 61u) << "every row has its own class id";

  for (int card = 1; card <= 3; ++card) {
    std::multiset<std::pair<TFFamily, char>> filters;
    for (int i = 0; i < 20; ++i) {
      const TFClassRow& row = kTFClassTable[1 + (card - 1) * 20 + i];
      EXPECT_EQ(row.card, card);
      EXPECT_EQ(row.page, i % 2 == 1) << "filter first, then its page";
      if (!row.page) filters.insert({row.family, row.channel});
    }
    const std::multiset<std::pair<TFFamily, char>> expected = {
        {TFFamily::kAudioRenderer, 'A'}, {TFFamily::kVideoRenderer, 'A'}, {TFFamily::kVideoRenderer, 'B'},
        {TFFamily::kVideoSource, 'A'},   {TFFamily::kVideoSource, 'B'},   {TFFamily::kEmbAudioRenderer, 'B'},
        {TFFamily::kAudioSource, 'A'},   {TFFamily::kAudioSource, 'B'},   {TFFamily::kEmbAudioSource, 'A'},
        {TFFamily::kEmbAudioSource, 'B'}};
    EXPECT_EQ(filters, expected) << "card " << card;
  }
  // Card 3 keeps its stored order: the audio source of channel A before the
  // embedded-audio renderer.
  EXPECT_EQ(kTFClassTable[51].family, TFFamily::kAudioSource);
  EXPECT_EQ(kTFClassTable[53].family, TFFamily::kEmbAudioRenderer);
}

TEST(ClassTable, NamesAndPageClasses) {
  auto name = [](int row) {
    std::u16string n = kTFClassTable[row].name;
    return std::string(n.begin(), n.end());
  };
  EXPECT_EQ(name(1), "Tarnfell Render Audio C1ChA");
  EXPECT_EQ(name(4), "Tarnfell Render Video Property Page C1ChA");
  EXPECT_EQ(name(16), "Tarnfell Capture Audio C1ChB Property Page");
  EXPECT_EQ(name(59), "Tarnfell Capture EmbAudio C3ChB");
  // The channel-B page rows of the embedded-audio sources make the channel-A
  // page class of their card.
  for (int row : {20, 40, 60}) {
    EXPECT_EQ(kTFClassTable[row].channel, 'B');
    EXPECT_NE(std::string(kTFClassTable[row].className).find("ChA"), std::string::npos) << row;
  }
}

TEST(ClassTable, RowsRegisteredPerNumberOfCards) {
  const int counts[][2] = {{0, 21}, {1, 21}, {2, 41}, {3, 61}, {5, 61}};
  for (auto [cards, rows] : counts) EXPECT_EQ(tfTemplateCount(cards), rows) << cards << " cards";
}

}  // namespace
