// The keyboard layout (US): the character a virtual key types with the
// Shift, Caps Lock and Ctrl states, as TranslateMessage makes WM_CHAR of a
// key, and the key that types a character.
#include "user_internal.h"

namespace tarn::ui {
namespace {

struct OemKey {
  UINT vk;
  char plain, shifted;
};
constexpr OemKey kOemKeys[] = {
    {VK_OEM_1, ';', ':'},      {VK_OEM_PLUS, '=', '+'}, {VK_OEM_COMMA, ',', '<'}, {VK_OEM_MINUS, '-', '_'},
    {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'},    {VK_OEM_3, '`', '~'},     {VK_OEM_4, '[', '{'},
    {VK_OEM_5, '\\', '|'},     {VK_OEM_6, ']', '}'},    {VK_OEM_7, '\'', '"'},
};
constexpr char kShiftedDigits[] = ")!@#$%^&*(";

}  // namespace

char16_t LayoutChar(UINT vk, bool shift, bool caps, bool ctrl) {
  if (vk >= 'A' && vk <= 'Z') {
    if (ctrl) return char16_t(vk - 'A' + 1);
    return char16_t(shift != caps ? vk : vk + 32);  // Caps Lock turns letters only
  }
  switch (vk) {
    case VK_RETURN:
      return u'\r';
    case VK_BACK:
    case VK_TAB:
    case VK_ESCAPE:
    case VK_SPACE:
      return char16_t(vk);
  }
  if (ctrl) {
    // The controls of the bracket keys; no other key types with Ctrl.
    if (vk == VK_OEM_4) return 0x1B;
    if (vk == VK_OEM_5) return 0x1C;
    if (vk == VK_OEM_6) return 0x1D;
    return 0;
  }
  if (vk >= '0' && vk <= '9') return char16_t(shift ? kShiftedDigits[vk - '0'] : char(vk));
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD0 + 9) return char16_t('0' + (vk - VK_NUMPAD0));
  switch (vk) {
    case VK_MULTIPLY:
      return u'*';
    case VK_ADD:
      return u'+';
    case VK_SUBTRACT:
      return u'-';
    case VK_DECIMAL:
      return u'.';
    case VK_DIVIDE:
      return u'/';
  }
  for (const OemKey& k : kOemKeys)
    if (k.vk == vk) return char16_t(shift ? k.shifted : k.plain);
  return 0;
}

UINT LayoutKeyOf(char16_t c, bool* shift) {
  *shift = false;
  if (c >= 'a' && c <= 'z') return UINT(c - 32);
  if (c >= 'A' && c <= 'Z') return *shift = true, UINT(c);
  if (c >= '0' && c <= '9') return UINT(c);
  if (c == ' ') return VK_SPACE;
  for (int d = 0; d < 10; ++d)
    if (c == char16_t(kShiftedDigits[d])) return *shift = true, UINT('0' + d);
  for (const OemKey& k : kOemKeys) {
    if (c == char16_t(k.plain)) return k.vk;
    if (c == char16_t(k.shifted)) return *shift = true, k.vk;
  }
  return 0;
}

}  // namespace tarn::ui
