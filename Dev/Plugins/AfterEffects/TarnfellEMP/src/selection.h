// The card video mode and memory format for a preview frame.
#pragma once

namespace tfemp {

struct FrameFacts {
  int width, height, depth, pixel_order, row_bytes;
  bool has_pixels;
};

struct Selection {
  int video_mode = -1;
  int memory_format = -1;
  int Code() const { return video_mode * 16 + memory_format; }
};

// High-definition modes need one of the cards that carry them.
inline bool HighDefinitionCard(int card_type) {
  return card_type == 7 || card_type == 9 || (card_type >= 25 && card_type <= 32);
}

inline int ModeWidth(int mode) {
  switch (mode) {
    case 0:
    case 1: return 720;
    case 2: return 1280;
    default: return 1920;
  }
}

// False when the frame is not shown: a height the card has no mode for, a
// high-definition frame on a card without those modes, a width other than
// the mode's, or rows shorter than their pixels.
inline bool Select(const FrameFacts& f, int card_type, double rate, Selection* out) {
  if (!f.has_pixels || f.width <= 0 || f.height <= 0) return false;
  Selection s;
  bool deep = f.depth == 64;
  switch (f.height) {
    case 486:
    case 576:
    case 720:
      if (f.depth != 32 && f.depth != 64) return false;
      if (f.height == 486) s.video_mode = 1;
      if (f.height == 576) s.video_mode = 0;
      if (f.height == 720) {
        if (!HighDefinitionCard(card_type)) return false;
        s.video_mode = 2;
      }
      break;
    case 1080:
      if (!HighDefinitionCard(card_type)) return false;
      if (rate <= 24)
        s.video_mode = 5;
      else if (rate == 25)
        s.video_mode = 8;
      else if (rate >= 30)
        s.video_mode = 10;
      else
        s.video_mode = 9;
      break;
    default: return false;
  }
  if (deep)
    s.memory_format = 5;
  else if (f.pixel_order == 1 || s.video_mode == 1)
    s.memory_format = 6;
  else
    s.memory_format = 0;
  const long long bytes_per_pixel = deep ? 8 : 4;
  if (f.width != ModeWidth(s.video_mode) || f.row_bytes < 0 ||
      static_cast<long long>(f.row_bytes) < f.width * bytes_per_pixel)
    return false;
  *out = s;
  return true;
}

}  // namespace tfemp
