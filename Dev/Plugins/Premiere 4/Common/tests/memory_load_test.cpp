// The low-memory warning: above 90 per cent only.
#include <gtest/gtest.h>
#include <tarn/ui_test.h>

#include "MemoryLoad.h"

namespace {

TEST(PremiereMemoryLoad, WarnsAboveNinetyPerCent) {
  std::vector<std::string> boxes;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
    boxes.push_back(box.caption + ": " + box.text);
    return IDOK;
  });
  for (const auto& [load, warned] :
       {std::pair{0u, false}, std::pair{90u, false}, std::pair{91u, true}, std::pair{100u, true}}) {
    boxes.clear();
    EXPECT_EQ(warnOnMemoryLoad(load), warned) << load;
    ASSERT_EQ(boxes.size(), warned ? 1u : 0u) << load;
    if (warned) {
      EXPECT_EQ(boxes[0], "Attention: Memory is running low. It is reccomended to save your project now");
    }
  }
  // The machine's own load: at most the one warning (the table's last case
  // left its box behind).
  boxes.clear();
  checkMemoryLoad();
  EXPECT_LE(boxes.size(), 1u);
  tarn::ui::SetModalResponder(nullptr);
}

}  // namespace
