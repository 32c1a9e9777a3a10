/*
 * Supplies a card chooser that returns one fixed choice whatever it is offered.
 */
#include "CardDialog.h"

CardChooser cardDialogChooser() {
  return [](const std::vector<std::string>&, int) { return CardChoice{false, 0, false}; };
}
