// Names of the backends and families, and the families a bench description
// offers.
#include "stack.h"

namespace stackrun {

const char* BackendName(Backend backend) {
  switch (backend) {
    case Backend::Virtual:
      return "virtual";
    case Backend::Bridge:
      return "bridge";
    case Backend::Quill:
      return "quill";
  }
  // Reached only by a value outside the enumerators, since each of them returns from the switch.
  return "?";
}

std::string FamilyName(const std::string& family) {
  return family == "quill" ? "newest-family" : family == "bridge" ? "bridge-chip" : family;
}

// Gives at most one bench per family, bridge before quill whatever the order of the cards. A card
// without a deck or a signal is passed over for the next of its family.
std::vector<FamilyBench> FamiliesOf(const tarnhw::BenchDescription& d) {
  std::vector<FamilyBench> out;
  for (const char* family : {"bridge", "quill"}) {
    for (size_t c = 0; c < d.cards.size(); ++c) {
      if (d.cards[c].family != family) continue;
      const tarnhw::BenchVtr* deck = nullptr;
      // No break here: of several decks naming this card, the last one wins.
      for (const auto& v : d.vtrs)
        if (v.card == int(c)) deck = &v;
      // Input A is taken when both carry a signal.
      const int input = d.cards[c].inputs[0].mode != tarnhw::kNoVideoMode   ? 0
                        : d.cards[c].inputs[1].mode != tarnhw::kNoVideoMode ? 1
                                                                            : -1;
      if (!deck || input < 0) continue;
      out.push_back(FamilyBench{family, d.cards[c], *deck, input});
      break;
    }
  }
  return out;
}

}  // namespace stackrun
