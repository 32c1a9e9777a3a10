// Dialogs the layer makes itself (the file dialogs, the message box): an
// extended dialog template built in memory.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "user_internal.h"

namespace tarn::ui {

// Builds the byte image of an extended dialog template: the constructor writes the header, caption
// and font, then each Item call appends one control record, and data() hands out the result.
constexpr WORD kButton = 0x80, kEdit = 0x81, kStatic = 0x82, kCombo = 0x85;

// An in-memory extended dialog template.
class Template {
 public:
  // The item count goes into the header up front, so exactly that many Item calls must follow.
  Template(DWORD style, short cx, short cy, const std::string& caption, WORD items) {
    Word(1), Word(0xFFFF), Dword(0), Dword(0), Dword(style), Word(items);
    Word(0), Word(0), Word(WORD(cx)), Word(WORD(cy));
    Word(0), Word(0);
    String(caption);
    Word(8), Word(FW_NORMAL), data_.push_back(0), data_.push_back(1);
    String("MS Shell Dlg");
  }
  // Pads to a 4-byte boundary first, as control records must start on one: 50 bytes grow to 52.
  void Item(WORD atom, const std::string& text, DWORD id, DWORD style, short x, short y, short cx, short cy) {
    while (data_.size() % 4) data_.push_back(0);
    Dword(0), Dword(0), Dword(style | WS_CHILD | WS_VISIBLE), Word(WORD(x)), Word(WORD(y)), Word(WORD(cx)),
        Word(WORD(cy)), Dword(id);
    Word(0xFFFF), Word(atom);
    String(text);
    Word(0);
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  // Low byte first: 0x1234 is stored as 34 12.
  void Word(WORD w) { data_.insert(data_.end(), {uint8_t(w), uint8_t(w >> 8)}); }
  void Dword(DWORD d) { Word(WORD(d)), Word(WORD(d >> 16)); }
  void String(const std::string& s) {
    for (char16_t c : Widen(s)) Word(WORD(c));
    Word(0);
  }
  std::vector<uint8_t> data_;
};

}  // namespace tarn::ui
