/*
 * Turns a text description of a test bench into running models and offers them to the kernel layer
 * at boot. The parsers fill a BenchDescription line by line; the Bench constructor fits the cards
 * on one shared event scheduler, then wires the decks to them by serial line and picture, and
 * starts the deck clocks last. Deck callbacks hold raw pointers into cards and decks, so the
 * destructor stops the scheduler first and frees the decks last. The boot hooks own the single
 * booted Bench behind a lock: InstallBenchMachine sets them up, and RemoveBenchMachine takes the
 * machine down in a fixed order.
 */
#include "workbench/Bench.h"

#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <tarn/paced_clock.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "vtr/VtrLine.h"
#include "vtr/VtrPtyPort.h"

namespace tarnhw {
namespace {

// Carriage returns are stripped too, so a bench file with CRLF line ends parses like one with
// plain newlines.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The tokens are views into the line, so they hold good only while the text being parsed lives.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> t;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Trailing blanks leave j equal to i; the test keeps them from adding an empty token.
    if (j > i) t.push_back(line.substr(i, j - i));
    i = j;
  }
  return t;
}

// Takes a whole decimal or 0x number: "0x210" gives 528, while "12x" and an empty string fail
// because parsing must reach the end. A minus sign is accepted, so callers check the lower bound
// themselves.
bool Number(std::string_view s, long* out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// "none" is a valid choice with its own value, distinct from an unknown name, which fails and
// leaves *mode as it was.
bool Mode(std::string_view s, int* mode) {
  if (s == "none") {
    *mode = kNoVideoMode;
    return true;
  }
  const VideoTiming* t = FindVideoTiming(s);
  if (!t) return false;
  *mode = t->mode;
  return true;
}

// "hh:mm:ss:ff" -> BCD word.
bool Timecode(std::string_view s, uint32_t* bcd) {
  if (s.size() != 11) return false;
  uint32_t v = 0;
  for (int part = 0; part < 4; ++part) {
    const char a = s[size_t(part * 3)], b = s[size_t(part * 3 + 1)];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    // Either separator is taken at each of the three places; it does not set drop frame, which has
    // its own key.
    if (part < 3 && s[size_t(part * 3 + 2)] != ':' && s[size_t(part * 3 + 2)] != ';') return false;
    // Each two-digit part becomes one BCD byte, hours in the top byte: "10:23:45:12" ends as
    // 0x10234512.
    v = v << 8 | uint32_t(a - '0') << 4 | uint32_t(b - '0');
  }
  *bcd = v;
  return true;
}

// These numbers index BenchCard::inputs and are cast to BridgeInput when the card is fitted, so
// the three must stay in step.
int InputIndex(std::string_view name) {
  if (name == "sdia") return 0;
  if (name == "sdib") return 1;
  if (name == "analog") return 2;
  return -1;
}

std::string Where(int line, std::string_view what) {
  return "bench line " + std::to_string(line) + ": " + std::string(what);
}

// "VVVV:DDDD" in hexadecimal.
bool IdPair(std::string_view s, uint16_t* a, uint16_t* b) {
  long x = 0, y = 0;
  // The colon must stand at index 4 of exactly nine characters. The "0x" put before each half
  // makes Number read it as hexadecimal, so "0010" means 16.
  const size_t colon = s.find(':');
  if (colon != 4 || s.size() != 9 || !Number("0x" + std::string(s.substr(0, 4)), &x) ||
      !Number("0x" + std::string(s.substr(5)), &y))
    return false;
  *a = uint16_t(x), *b = uint16_t(y);
  return true;
}

// The failure returns use the comma operator: the message is stored in *error and the value
// returned is false.
bool ParseDevice(const std::vector<std::string_view>& t, int line, BenchDevice* d, std::string* error) {
  if (t.size() < 2 || !IdPair(t[1], &d->vendor, &d->device))
    return *error = Where(line, "a device needs its ids as VVVV:DDDD"), false;
  for (size_t i = 2; i < t.size(); ++i) {
    const size_t eq = t[i].find('=');
    // Without '=' the find gives npos, so the key is the whole token and the value is empty; such
    // a token then fails the checks below and ends in the error.
    const std::string_view key = t[i].substr(0, eq), value = eq == std::string_view::npos ? "" : t[i].substr(eq + 1);
    long v = 0;
    // A known key with a bad value does not continue the loop. It falls through to the same error
    // as an unknown key.
    if (key == "subsys" && IdPair(value, &d->subsystemVendor, &d->subsystem)) continue;
    if (key == "rev" && Number(value, &v) && v >= 0 && v <= 0xFF) {
      d->revision = uint8_t(v);
      continue;
    }
    if (key == "class" && Number(value, &v) && v >= 0 && v <= 0xFFFFFF) {
      d->classCode = uint32_t(v);
      continue;
    }
    return *error = Where(line, "unknown device setting " + std::string(t[i])), false;
  }
  return true;
}

// Fills the card from "card family code key=value...". On failure the card may be half filled,
// which does no harm because ParseBench then drops it.
bool ParseCard(const std::vector<std::string_view>& t, int line, BenchCard* card, std::string* error) {
  if (t.size() < 3) return *error = Where(line, "a card needs a family and a card code"), false;
  card->family = std::string(t[1]);
  const bool quill = card->family == "quill";
  if (card->family != "bridge" && !quill)
    return *error = Where(line, "unknown card family " + card->family), false;
  long code = 0;
  // The range is checked before the code is narrowed to 16 bits; otherwise 0x10210 would be looked
  // up as 0x0210. The family picks which board table must know the code.
  if (!Number(t[2], &code) || code < 0 || code > 0xFFFF ||
      !(quill ? FindQuillBoard(uint32_t(code)) != nullptr : FindBridgeBoard(uint16_t(code)) != nullptr))
    return *error = Where(line, (quill ? "unknown card type " : "unknown card code ") + std::string(t[2])),
           false;
  card->cardCode = uint16_t(code);
  for (size_t i = 3; i < t.size(); ++i) {
    const size_t eq = t[i].find('=');
    if (eq == std::string_view::npos)
      return *error = Where(line, "expected key=value: " + std::string(t[i])), false;
    const std::string_view key = t[i].substr(0, eq), value = t[i].substr(eq + 1);
    const size_t dot = key.find('.');
    const std::string_view head = key.substr(0, dot);
    // A key names its input either alone, as in "sdia=1080i59.94", or after a dot, as in
    // "embedded.sdia=8", where head is "embedded" and input is 0. A key that names no input gives
    // -1, which the branches below refuse before indexing.
    int input = dot == std::string_view::npos ? InputIndex(key) : InputIndex(key.substr(dot + 1));
    if (quill && input == 2) input = -1;  // no analog input
    bool ok = false;
    long n = 0;
    if (key == "output") {
      ok = Mode(value, &card->outputMode);
    } else if (key == "reference") {
      ok = Mode(value, &card->reference);
    } else if (dot == std::string_view::npos && input >= 0) {
      // The test for no dot keeps a key such as "foo.sdia" from being taken as the input's video
      // mode.
      ok = Mode(value, &card->inputs[size_t(input)].mode);
    } else if (head == "embedded" && input >= 0) {
      // The value is stored even when it is out of range; ok then stays false and the whole card
      // is refused.
      ok = Number(value, &n) && n >= 0 && n <= 16;
      card->inputs[size_t(input)].embeddedChannels = int(n);
    } else if (head == "timecode" && input >= 0) {
      ok = Timecode(value, &card->inputs[size_t(input)].timecode);
    } else if (head == "tcrate" && input >= 0) {
      ok = Number(value, &n) && n > 0 && n <= 60;
      card->inputs[size_t(input)].rate = int(n);
    } else if (key == "flashfile" && quill) {
      card->flashFile = std::string(value);
      ok = !value.empty();
    } else if (head == "tcdrop" && input >= 0) {
      ok = Number(value, &n) && (n == 0 || n == 1);
      card->inputs[size_t(input)].dropFrame = n == 1;
    }
    // An unknown key, a key the family lacks and a bad value all arrive here with ok still false.
    if (!ok) return *error = Where(line, "bad card setting " + std::string(t[i])), false;
  }
  return true;
}

// The bench passed in holds the cards parsed so far, so a card must stand above the deck lines
// that refer to it.
bool ParseVtr(const std::vector<std::string_view>& t, int line, const BenchDescription& bench, BenchVtr* vtr,
              std::string* error) {
  if (t.size() < 2) return *error = Where(line, "a deck needs where it is wired"), false;
  const std::string_view where = t[1];
  if (where.substr(0, 4) == "card") {
    const size_t colon = where.find(':');
    long card = -1, port = -1;
    // For "card0:1" the text between "card" and the colon gives card 0 and the rest gives port 1.
    // Both are checked here because the Bench constructor indexes with them unchecked.
    if (colon == std::string_view::npos || !Number(where.substr(4, colon - 4), &card) ||
        !Number(where.substr(colon + 1), &port) || card < 0 || card >= long(bench.cards.size()) || port < 0 ||
        port >= kSerialPorts)
      return *error = Where(line, "bad card port " + std::string(where)), false;
    vtr->card = int(card);
    vtr->port = int(port);
  } else if (where.size() > 3 && (where.substr(0, 3) == "COM" || where.substr(0, 3) == "com")) {
    vtr->comName = std::string(where);
  } else {
    return *error = Where(line, "a deck is wired to COMn or cardN:port, not " + std::string(where)), false;
  }
  for (size_t i = 2; i < t.size(); ++i) {
    const size_t eq = t[i].find('=');
    const std::string_view key = t[i].substr(0, eq),
                           value = eq == std::string_view::npos ? "" : t[i].substr(eq + 1);
    long n = 0;
    bool ok = false;
    if (key == "rate") {
      // DeckFrameRate later turns 30 and 60 into 30000/1001 and 60000/1001; the other rates stay
      // whole numbers.
      ok = Number(value, &n) && (n == 24 || n == 25 || n == 30 || n == 50 || n == 60);
      vtr->config.rate = int(n);
    } else if (key == "drop") {
      ok = Number(value, &n) && (n == 0 || n == 1);
      vtr->config.dropFrame = n == 1;
    } else if (key == "preroll") {
      ok = Number(value, &n) && n >= 0 && n < 100000;
      vtr->config.prerollFrames = uint32_t(n);
    } else if (key == "tape") {
      const size_t dash = value.find('-');
      uint32_t first = 0, end = 0;
      ok = dash != std::string_view::npos && Timecode(value.substr(0, dash), &first) &&
           Timecode(value.substr(dash + 1), &end);
      if (ok) {
        // This tape exists only to turn timecodes into positions. It counts with the rate and drop
        // setting read so far, so rate= and drop= must come before tape= on the line to have an
        // effect on it.
        VtrTape tape(vtr->config.rate, vtr->config.dropFrame, 1);
        vtr->tapeFirst = tape.PositionOf(first);
        vtr->tapeEnd = tape.PositionOf(end);
        // The end is exclusive and must lie after the first frame. The cap is 5,184,000 frames, a
        // full day at 60 frames a second, which bounds the recording loop in the constructor.
        ok = vtr->tapeFirst < vtr->tapeEnd && vtr->tapeEnd - vtr->tapeFirst <= 24u * 3600 * 60;
      }
    } else if (key == "nak") {
      // nak=CMD1.CMD2 or nak=CMD1.CMD2:N (hex command bytes): the deck
      // answers NAK to every such message from the Nth on (default the first).
      const size_t dot = value.find('.'), colon = value.find(':');
      long c1 = -1, c2 = -1, from = 1;
      // For "20.01:3" the dot is at 2 and the colon at 5, so the second command is 5 - 2 - 1 = 2
      // characters long: c1 is 0x20, c2 is 0x01 and from is 3.
      ok = dot != std::string_view::npos && Number("0x" + std::string(value.substr(0, dot)), &c1) &&
           Number("0x" + std::string(value.substr(dot + 1, colon == std::string_view::npos ? colon : colon - dot - 1)),
                  &c2) &&
           (colon == std::string_view::npos || Number(value.substr(colon + 1), &from)) && c1 >= 0 && c1 <= 0xFF &&
           c2 >= 0 && c2 <= 0xFF && from >= 1 && from <= 100000;
      if (ok) {
        VtrFault fault;
        fault.kind = VtrFaultKind::Nak;
        fault.cmd1 = int(c1);
        fault.cmd2 = int(c2);
        // The Nth message is the first one refused, so N - 1 are let through: N = 3 skips 2, and
        // the default of 1 skips none.
        fault.skip = int(from - 1);
        // A count of about a billion stands in for "without end".
        fault.count = 1 << 30;
        vtr->faults.push_back(fault);
      }
    } else if (key == "video") {
      // Only a deck on a COM port may name its video card. A deck wired to a card port gets its
      // pictures from that same card.
      ok = !vtr->comName.empty() && Number(value, &n) && n >= 0 && n < long(bench.cards.size());
      vtr->videoCard = int(n);
    } else if (key == "tapefile") {
      ok = !value.empty();
      vtr->tapeFile = std::string(value);
    } else if (key == "start") {
      uint32_t bcd = 0;
      ok = Timecode(value, &bcd);
      if (ok) {
        // As with tape=, the position is counted with the rate and drop setting given earlier on
        // the line.
        VtrTape tape(vtr->config.rate, vtr->config.dropFrame, 1);
        vtr->config.startPosition = tape.PositionOf(bcd);
      }
    }
    if (!ok) return *error = Where(line, "bad deck setting " + std::string(t[i])), false;
  }
  return true;
}

}  // namespace

// Builds into a local description and moves it out only at the end, so *bench is untouched when a
// line fails. The first bad line ends the parse, and an empty text gives an empty bench.
bool ParseBench(std::string_view text, BenchDescription* bench, std::string* error) {
  BenchDescription b;
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Blank and comment lines are counted too, so the number in an error matches the line in the
    // file.
    ++number;
    // A '#' starts a comment anywhere in the line, even inside a value, so file names given here
    // cannot contain one.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = Trim(line);
    if (line.empty()) continue;
    // The line is trimmed and not empty here, so there is at least one token and t[0] exists.
    const auto t = Tokens(line);
    if (t[0] == "card") {
      BenchCard card;
      if (!ParseCard(t, number, &card, error)) return false;
      b.cards.push_back(card);
    } else if (t[0] == "device") {
      BenchDevice device;
      if (!ParseDevice(t, number, &device, error)) return false;
      b.devices.push_back(device);
    } else if (t[0] == "vtr") {
      BenchVtr vtr;
      if (!ParseVtr(t, number, b, &vtr, error)) return false;
      b.vtrs.push_back(vtr);
    } else {
      *error = Where(number, "unknown item " + std::string(t[0]));
      return false;
    }
  }
  *bench = std::move(b);
  return true;
}

// Goes through the same parser as a bench file, so the default obeys the same rules: one bridge
// card with a signal on its first input, and a drop-frame deck on its serial port 0.
BenchDescription DefaultBench() {
  BenchDescription b;
  std::string error;
  ParseBench(
      "card bridge 0x210 sdia=1080i59.94 embedded.sdia=8 timecode.sdia=01:00:00:00\n"
      "vtr card0:0 rate=30 drop=1\n",
      &b, &error);
  return b;
}

// An unset or empty variable selects the default bench, but a path that cannot be read or parsed
// is an error and does not fall back to it.
bool BenchFromEnvironment(BenchDescription* bench, std::string* error) {
  const char* path = getenv("TARNFELL_BENCH");
  if (!path || !*path) {
    *bench = DefaultBench();
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = std::string("the bench file ") + path + " cannot be read";
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // The parser works on views, yet the temporary string is enough: it lives until the call
  // returns, and the description keeps its own strings.
  if (!ParseBench(text.str(), bench, error)) return false;
  // Tape files are named from the bench file's folder.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // If the bench path has no folder part, folder is empty and the joined name stays relative to
  // the working directory.
  for (BenchVtr& v : bench->vtrs)
    if (!v.tapeFile.empty() && std::filesystem::path(v.tapeFile).is_relative())
      v.tapeFile = (folder / v.tapeFile).string();
  for (BenchCard& c : bench->cards)
    if (!c.flashFile.empty() && std::filesystem::path(c.flashFile).is_relative())
      c.flashFile = (folder / c.flashFile).string();
  return true;
}

namespace {
constexpr uint8_t kTapeMagic[4] = {'T', 'A', 'P', 'E'};
// Writes the low byte first whatever the host's byte order, so a frame reads back the same through
// Get32.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

// Marks a frame so that a test can tell which one it sees: magic, position, timecode, then a check
// word. Position 5 with timecode 0x01000000 gives the check ~0x01000005, which is 0xFEFFFFFA.
std::vector<uint8_t> BenchTapeFrame(uint32_t position, uint32_t timecode) {
  std::vector<uint8_t> frame(kBenchTapeFrameBytes);
  std::copy(std::begin(kTapeMagic), std::end(kTapeMagic), frame.begin());
  Put32(&frame[4], position);
  Put32(&frame[8], timecode);
  Put32(&frame[12], ~(position ^ timecode));
  return frame;
}

// Accepts a longer buffer and looks at its start only. The outputs are written after the magic and
// the check word both match, so a failed read leaves them alone.
bool ReadBenchTapeFrame(const uint8_t* bytes, size_t size, uint32_t* position, uint32_t* timecode) {
  if (!bytes || size < kBenchTapeFrameBytes ||
      !std::equal(std::begin(kTapeMagic), std::end(kTapeMagic), bytes))
    return false;
  const uint32_t p = Get32(bytes + 4), t = Get32(bytes + 8);
  // The inversion matters for blank data: with position and timecode both zero the check must be
  // 0xFFFFFFFF, so zeros after the magic do not pass.
  if (Get32(bytes + 12) != ~(p ^ t)) return false;
  *position = p;
  *timecode = t;
  return true;
}

// The name serves twice: it pairs a card with its driver in PciCards, and RegisterDrivers builds
// the library's file name from it.
std::string DriverServiceOf(const std::string& family) {
  if (family == "bridge") return "TarnDriverMT";
  if (family == "quill") return "TarnQuillDriver";
  return "";
}

// A deck's tape in its file. The deck's recorder counts the frames it takes;
// after each frame of the deck's clock, a recording that has ended (frames
// taken before this frame, none during it) goes to the file. A file that
// could not be read at start is never written over.
class Bench::TapeKeeper {
 public:
  TapeKeeper(VtrModel& model, std::string path) : m_model(model), m_path(std::move(path)) {}

  // Reads the file into the deck when it exists; true when the deck has the
  // file's tape or there is no file yet.
  bool Load() {
    std::error_code ec;
    if (!std::filesystem::exists(m_path, ec)) {
      m_writable = true;
      return true;
    }
    std::string error;
    std::unique_ptr<VtrTape> tape = ReadTapeFile(m_path, &error);
    // The file's tape must count exactly like the deck's configured one, since positions worked
    // out from the bench file would otherwise name other frames.
    if (tape && (tape->Rate() != m_model.Tape().Rate() || tape->DropFrame() != m_model.Tape().DropFrame() ||
                 tape->Length() != m_model.Tape().Length())) {
      error = m_path + ": the tape's rate, count or length is not the deck's";
      tape.reset();
    }
    if (!tape) {
      tarn::kernel::ReportCheck("bench: " + error + " (the deck runs on the bench's tape; the file is kept)");
      return false;
    }
    m_model.LoadTape(std::move(tape));
    // The start position comes from the bench file, so the deck is parked there again once the new
    // tape is in.
    m_model.Park(m_model.Config().startPosition);
    m_writable = true;
    return true;
  }
  // Called by OnAirTake for each frame handed to the recorder; the count is how AfterFrame sees a
  // recording begin and end.
  void Took() { m_takes.fetch_add(1); }
  void AfterFrame() {
    const uint64_t takes = m_takes.load();
    const uint64_t seen = m_seen.exchange(takes);
    // With 3 takes now and 2 seen at the last frame, the recording still runs. At the next frame 3
    // equals 3 and differs from the saved count, so the tape is written. A failed write leaves
    // m_saved behind, so the next frame tries again.
    if (takes == seen && takes != m_saved.load()) Save();
  }
  bool Save() {
    // Saves can come from a deck frame, from SaveTape and from the destructor; the lock keeps two
    // of them from writing the same file at once.
    std::lock_guard l(m_lock);
    if (!m_writable) return false;
    // The count is read before the tape is written. A frame taken in between leaves m_takes ahead
    // of m_saved, which costs one more save instead of losing the frame.
    const uint64_t takes = m_takes.load();
    std::string error;
    // The model's lock keeps the tape still while it is written.
    const bool ok = m_model.WithTape([&](const VtrTape& tape) { return WriteTapeFile(tape, m_path, &error); });
    if (!ok) {
      tarn::kernel::ReportCheck("bench: " + error);
      return false;
    }
    m_saved.store(takes);
    return true;
  }

 private:
  // A reference, so the model must outlive the keeper's use. The model sits on the heap, and
  // moving its Deck into m_vtrs does not move it.
  VtrModel& m_model;
  std::string m_path;
  // Set once Load has taken the file or found none; while false, Save refuses to touch the file.
  bool m_writable = false;
  std::atomic<uint64_t> m_takes{0};
  // The take count as it stood at the previous deck frame.
  std::atomic<uint64_t> m_seen{0};
  std::atomic<uint64_t> m_saved{0};
  std::mutex m_lock;
};

namespace {
// A newest-family card's flash from its file; true when the card has the
// file's content or there is no file yet (a file that cannot be taken is
// kept and never written over).
bool LoadFlashFile(QuillCard& card, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return true;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint16_t> words(bytes.size() / 2);
  // Words are stored low byte first: bytes 0x34 0x12 become 0x1234. SaveFlashFile writes the same
  // order.
  for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  // The halved size above would silently drop an odd last byte, so an odd file is refused here.
  if (bytes.size() % 2 != 0 || !card.LoadFlash(words)) {
    tarn::kernel::ReportCheck("bench: " + path + " is not a flash of " + std::to_string(kFlashWords) +
                              " words (the card keeps its factory flash; the file is kept)");
    return false;
  }
  return true;
}

void SaveFlashFile(const QuillCard& card, const std::string& path) {
  const std::vector<uint16_t> words = card.FlashContent();
  std::vector<uint8_t> bytes(words.size() * 2);
  for (size_t i = 0; i < words.size(); ++i) {
    bytes[2 * i] = uint8_t(words[i]);
    bytes[2 * i + 1] = uint8_t(words[i] >> 8);
  }
  // The content goes to a side file and is renamed over the real one, so a write that fails midway
  // leaves the previous flash file whole.
  const std::string part = path + ".part";
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Closing before the test flushes the stream, so a late write error still shows in out and the
  // rename is skipped.
  out.close();
  std::error_code ec;
  if (!out || (std::filesystem::rename(part, path, ec), ec))
    tarn::kernel::ReportCheck("bench: cannot write the flash file " + path);
}
}  // namespace

// False covers an index out of range, a deck without a tape file and a save that was refused or
// failed.
bool Bench::SaveTape(size_t index) {
  return index < m_vtrs.size() && m_vtrs[index].keeper && m_vtrs[index].keeper->Save();
}

Bench::Bench(const BenchDescription& description)
    : m_description(description),
      m_scheduler(std::make_unique<EventScheduler>()),
      m_alive(std::make_shared<bool>(true)) {
  // Cards are fitted first because the deck loop below reaches them by index and takes raw
  // pointers to them.
  for (size_t i = 0; i < description.cards.size(); ++i) {
    const BenchCard& c = description.cards[i];
    Fitted fitted;
    if (c.family == "quill") {
      QuillCardConfig config;
      config.cardType = c.cardCode;
      config.outputMode = c.outputMode;
      // The slot is the card's index in the bench, the same order PciCards reports.
      config.slot = int(i);
      fitted.quill = std::make_unique<QuillCard>(*m_scheduler, config);
      for (int in = 0; in < 2; ++in) fitted.quill->SetInputSignal(in, c.inputs[size_t(in)]);
      fitted.quill->SetReference(c.reference);
      // keepsFlash stays false when the file was refused, and the destructor then leaves that file
      // as it is.
      if (!c.flashFile.empty()) fitted.keepsFlash = LoadFlashFile(*fitted.quill, c.flashFile);
    } else {
      BridgeCardConfig config;
      config.cardCode = c.cardCode;
      config.outputMode = c.outputMode;
      config.slot = int(i);
      fitted.bridge = std::make_unique<BridgeCard>(*m_scheduler, config);
      for (int in = 0; in < 3; ++in) fitted.bridge->SetInputSignal(BridgeInput(in), c.inputs[size_t(in)]);
      fitted.bridge->SetReference(c.reference);
    }
    m_cards.push_back(std::move(fitted));
  }
  for (size_t i = 0; i < description.vtrs.size(); ++i) {
    const BenchVtr& v = description.vtrs[i];
    Deck deck;
    deck.model = std::make_unique<VtrModel>(v.config);
    for (const VtrFault& fault : v.faults) deck.model->ArmFault(fault);
    // Means "never driven by a card". Halving the minimum keeps the subtraction in RunDeckClock
    // from overflowing while still giving a huge age, so the deck runs on its own clock.
    deck.referencedAt = std::make_shared<std::atomic<int64_t>>(INT64_MIN / 2);
    VtrTape& tape = deck.model->Tape();
    // Records the marked frames from tape= before the file is loaded, so they remain the deck's
    // tape when there is no usable file.
    for (uint32_t p = v.tapeFirst; p < v.tapeEnd && p < tape.Length(); ++p)
      tape.Record(p, BenchTapeFrame(p, tape.TimecodeAt(p)));
    if (!v.tapeFile.empty()) {
      deck.keeper = std::make_shared<TapeKeeper>(*deck.model, v.tapeFile);
      deck.keeper->Load();
    }
    if (v.card >= 0) {
      Fitted& card = m_cards[size_t(v.card)];
      // One of the two pointers is null, as a slot holds a card of one family; the callbacks below
      // test both.
      BridgeCard* bridge = card.bridge.get();
      QuillCard* quill = card.quill.get();
      const int port = v.port;
      deck.line = std::make_unique<VtrLine>(*deck.model, [bridge, quill, port](const uint8_t* b, size_t n) {
        if (bridge) bridge->SerialReceive(port, b, n);
        if (quill) quill->SerialReceive(port, b, n);
      });
      // The raw pointer stays valid when the Deck is moved into m_vtrs, because the line itself
      // lives on the heap.
      VtrLine* line = deck.line.get();
      auto toDeck = [line](const uint8_t* b, size_t n) { line->FromController(b, n); };
      if (bridge) bridge->ConnectSerialPort(port, toDeck);
      if (quill) quill->ConnectSerialPort(port, toDeck);
    } else {
      deck.pty = std::make_unique<VtrPtyPort>(*deck.model);
      if (!deck.pty->Open(v.comName.c_str()))
        tarn::kernel::ReportCheck("bench: cannot open a pseudo-terminal for " + v.comName);
    }
    // Must follow the keeper's creation, since both wiring calls copy deck.keeper. A negative
    // index means the deck has no video card and runs on its own clock alone.
    if (const int video = v.card >= 0 ? v.card : v.videoCard; video >= 0) {
      Fitted& card = m_cards[size_t(video)];
      if (BridgeCard* bridge = card.bridge.get()) {
        WireDeckVideo(*bridge, deck);
        ReferenceDeckToOutput(*bridge, deck);
      }
      if (QuillCard* quill = card.quill.get()) {
        WireDeckVideo(*quill, deck);
        ReferenceDeckToOutput(*quill, deck);
      }
    }
    m_vtrs.push_back(std::move(deck));
  }
  // Clocks start once m_vtrs is complete: a tick reaches its deck by index, and a later push_back
  // could move the decks under it. Frame 1 falls due one frame after the start.
  for (size_t i = 0; i < m_vtrs.size(); ++i) RunDeckClock(i, tarn::clock::Now(), 1);
}

namespace {

// What a recording deck takes: the first bytes of the frame on air on the
// card's output, as the card last showed them.
class OnAirTake : public VtrVideoSource {
 public:
  explicit OnAirTake(std::shared_ptr<Bench::TapeKeeper> keeper) : m_keeper(std::move(keeper)) {}
  // Comes from the card while TakeFrame comes from the deck, so both go through m_lock.
  void Show(const std::vector<uint8_t>& head) {
    std::lock_guard l(m_lock);
    m_head = head;
  }
  bool TakeFrame(uint32_t, std::vector<uint8_t>* frame) override {
    std::lock_guard l(m_lock);
    // Nothing has been on air yet, so no frame is given and none is counted as taken.
    if (m_head.empty()) return false;
    *frame = m_head;
    if (m_keeper) m_keeper->Took();
    return true;
  }

 private:
  std::shared_ptr<Bench::TapeKeeper> m_keeper;
  std::mutex m_lock;
  std::vector<uint8_t> m_head;
};

}  // namespace

// The deck's video on its card: what it plays begins each picture the card's
// inputs capture, and what it records is the card's output (channel 0 of a
// bridge-chip card). The card's lock is taken before the deck's, never the
// other way round: the recording side goes through the take's own lock.
template <typename Card>
void Bench::WireDeckVideo(Card& card, Deck& deck) {
  VtrModel* model = deck.model.get();
  card.SetInputPictureHead([model](auto) {
    std::vector<uint8_t> frame;
    // A deck with no frame to show, or one too short to carry the marks, yields an empty head.
    if (!model->OutputFrame(nullptr, nullptr, &frame) || frame.size() < kBenchTapeFrameBytes)
      return std::vector<uint8_t>{};
    frame.resize(kBenchTapeFrameBytes);
    return frame;
  });
  auto take = std::make_unique<OnAirTake>(deck.keeper);
  // The card's watcher and the model keep this raw pointer, while deck.recorder owns the object.
  // The destructor therefore clears the cards before the decks.
  OnAirTake* shown = take.get();
  card.SetOnAirHeadWatcher(kBenchTapeFrameBytes,
                           [shown](const std::vector<uint8_t>& head) { shown->Show(head); });
  model->SetVideoSource(take.get());
  deck.recorder = std::move(take);
}

namespace {

// A deck's frame rate, num / den frames a second (30 and 60 are the
// 1000/1001 rates of the 525-line world).
void DeckFrameRate(const VtrConfig& c, int64_t* num, int64_t* den) {
  *num = (c.rate == 30 || c.rate == 60) ? int64_t(c.rate) * 1000 : c.rate;
  *den = (c.rate == 30 || c.rate == 60) ? 1001 : 1;
}

}  // namespace

// A deck and the card it is wired to share the house reference: while the
// card's output runs at the deck's frame rate, the deck's tape moves as each
// output frame begins, so a frame the card puts on air at a field count is
// the one the deck records at the position it reaches there (and a deck's
// reading taken at that field count names that position). The card's lock
// is held, then the deck's, as on the picture paths. The card's inputs, fed
// by the deck, are on the same reference.
template <typename Card>
void Bench::ReferenceDeckToOutput(Card& card, Deck& deck) {
  VtrModel* model = deck.model.get();
  int64_t num = 0, den = 0;
  DeckFrameRate(model->Config(), &num, &den);
  card.SetInputsReferenced(true);
  card.SetOutputFrameWatcher(
      [model, at = deck.referencedAt, keeper = deck.keeper, num, den](int mode, int64_t dueNs) {
        const VideoTiming* t = FindVideoTiming(mode);
        // Compares the two rates by cross-multiplying, so nothing is rounded: 60000/2002 equals
        // 30000/1001 because both products are 60,060,000. At another rate the deck is left to its
        // own clock.
        if (!t || int64_t(t->rateNum) * den != num * int64_t(t->rateDen)) return;
        // Records when this frame fell due, which tells RunDeckClock that the card is driving the
        // tape.
        at->store(dueNs);
        model->OnVideoFrame();
        if (keeper) keeper->AfterFrame();
      });
}

// The deck's tape moves a frame at a time at its video rate, on its own
// clock unless the card's output has given it its frame lately. Both are
// judged by when the frames fell due, not by when the bench's thread got to
// them: a thread held back runs the late frames in order and the tape moves
// once for each, never twice.
void Bench::RunDeckClock(size_t index, int64_t start, uint64_t frame) {
  int64_t num = 0, den = 0;
  DeckFrameRate(m_vtrs[index].model->Config(), &num, &den);
  // Rounded down, 33,366,666 ns at 30000/1001. It serves only for the lateness test, so the
  // rounding does not add up.
  const int64_t period = 1'000'000'000 * den / num;
  // Each due time is worked out from the start, not from the previous tick, so the clock does not
  // drift. The 128-bit product is needed: frame * 1001 * 1,000,000,000 passes 64 bits after about
  // 9.2 million frames, some 85 hours at 30000/1001.
  const int64_t due = start + int64_t((__int128)frame * den * 1'000'000'000 / num);
  std::weak_ptr<bool> alive = m_alive;
  m_vtrs[index].tick = m_scheduler->At(due, [this, alive, index, start, frame, period](int64_t dueNs) {
    if (alive.expired()) return;
    Deck& d = m_vtrs[index];
    // One and a half periods leave room for the card's frames to fall at another phase than this
    // clock. At 30000/1001 the limit is about 50 ms: a card frame due 20 ms ago holds this tick
    // back, one due 60 ms ago does not.
    if (dueNs - d.referencedAt->load() > period * 3 / 2) {
      d.model->OnVideoFrame();
      if (d.keeper) d.keeper->AfterFrame();
    }
    // The tick schedules its successor even when the card moved the tape, so the deck's own clock
    // is ready once the card stops driving it.
    RunDeckClock(index, start, frame + 1);
  });
}

Bench::~Bench() {
  // Shutdown waits for an event that is running, so no deck clock reads the
  // flag while it goes.
  m_scheduler->Shutdown();
  m_alive.reset();
  // The frame watchers and serial callbacks hold raw pointers to deck parts, so they are taken off
  // the cards before the decks are closed.
  for (auto& card : m_cards) {
    if (card.bridge) card.bridge->SetOutputFrameWatcher(nullptr);
    if (card.quill) card.quill->SetOutputFrameWatcher(nullptr);
    for (int port = 0; port < kSerialPorts; ++port) {
      if (card.bridge) card.bridge->ConnectSerialPort(port, nullptr);
      if (card.quill) card.quill->ConnectSerialPort(port, nullptr);
    }
  }
  for (auto& d : m_vtrs) {
    if (d.pty) d.pty->Close();
    // Catches a recording that was still running, for which AfterFrame had not yet seen the end.
    if (d.keeper) d.keeper->Save();
  }
  // Flash is read back from the live cards, so this must come before m_cards is cleared.
  for (size_t i = 0; i < m_cards.size(); ++i)
    if (m_cards[i].keepsFlash) SaveFlashFile(*m_cards[i].quill, m_description.cards[i].flashFile);
  // The cards were built with a reference to the scheduler and call into the decks, so they go
  // before both.
  m_cards.clear();
  m_scheduler.reset();
  m_vtrs.clear();
}

// Null means either that there is no such slot or that the slot holds a card of the other family.
BridgeCard* Bench::Bridge(size_t index) {
  return index < m_cards.size() ? m_cards[index].bridge.get() : nullptr;
}
QuillCard* Bench::Quill(size_t index) {
  return index < m_cards.size() ? m_cards[index].quill.get() : nullptr;
}

// The model is armed first, then the kernel's bus is told, so the card already acts as gone when
// the removal is handled.
bool Bench::SurpriseRemoveCard(size_t index) {
  if (index >= m_cards.size()) return false;
  if (m_cards[index].bridge)
    m_cards[index].bridge->ArmFault(CardFault::SurpriseRemoval);
  else
    m_cards[index].quill->ArmFault(CardFault::SurpriseRemoval);
  // The cards take the first slots of the bus, in bench order (PciCards).
  return tarn::kernel::SurpriseRemovePciDevice(index);
}

std::vector<std::pair<std::string, tarn::kernel::PciCard>> Bench::PciCards() {
  std::vector<std::pair<std::string, tarn::kernel::PciCard>> out;
  for (size_t i = 0; i < m_cards.size(); ++i)
    out.emplace_back(DriverServiceOf(m_description.cards[i].family), m_cards[i].Pci().Card());
  // Plain devices come after the cards, which keeps a card's bench index equal to its place on the
  // bus, as SurpriseRemoveCard needs.
  for (const BenchDevice& d : m_description.devices) {
    tarn::kernel::PciCard card;
    card.vendor_id = d.vendor, card.device_id = d.device;
    card.subsystem_vendor_id = d.subsystemVendor, card.subsystem_id = d.subsystem;
    card.revision = d.revision, card.class_code = d.classCode;
    out.emplace_back(std::string(), card);
  }
  return out;
}

void Bench::InstallFirmwareFiles() {
  const std::string folder = tarn::kernel::SystemRoot() + "/System32/Drivers";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct File {
    const char* name;
    FpgaDesign design;
    uint32_t version;
  };
  for (const File& f :
       {File{"Miren_423.rbf", FpgaDesign::Miren, 423}, File{"Tolv_089.rbf", FpgaDesign::Tolv, 89}}) {
    const std::string path = folder + "/" + f.name;
    // A file that is already there is kept, whatever its content.
    if (std::filesystem::exists(path, ec)) continue;
    const auto image = MakeFpgaImage(f.design, f.version, 64 * 1024, f.version);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
}

namespace {
// Guards g_booted. It is held while a Bench is built and destroyed and is not recursive, so code
// run from either must not call BootedBench.
std::mutex g_bootLock;
std::unique_ptr<Bench> g_booted;

void Install(std::function<bool(BenchDescription*, std::string*)> describe) {
  tarn::kernel::BootBench hooks;
  // Runs when the kernel layer fits the bench, not when it is installed, so a bench file is read
  // at that moment. A description that fails is reported and gives a machine without cards.
  hooks.fit = [describe] {
    std::vector<std::pair<std::string, tarn::kernel::PciCard>> cards;
    BenchDescription description;
    std::string error;
    if (!describe(&description, &error)) {
      tarn::kernel::ReportCheck("bench: " + error);
      return cards;
    }
    Bench::InstallFirmwareFiles();
    std::lock_guard l(g_bootLock);
    g_booted = std::make_unique<Bench>(description);
    return g_booted->PciCards();
  };
  hooks.unfit = [] {
    std::lock_guard l(g_bootLock);
    g_booted.reset();
  };
  tarn::kernel::SetBootBench(std::move(hooks));
}
}  // namespace

void InstallBenchForBoot() { Install(BenchFromEnvironment); }

void InstallBenchForBoot(const BenchDescription& description) {
  // The description is copied into the hook, so the caller's object need not outlive this call.
  Install([description](BenchDescription* b, std::string*) {
    *b = description;
    return true;
  });
}

namespace {
void RegisterDrivers(const BenchDescription& bench, const std::string& driverFolder) {
  // The set registers a driver once however many cards share it: two bridge cards give a single
  // libTarnDriverMT.so.
  std::set<std::string> services;
  for (const BenchCard& card : bench.cards) services.insert(DriverServiceOf(card.family));
  for (const std::string& service : services)
    tarn::kernel::RegisterBootDriverLibrary(service, driverFolder + "/lib" + service + ".so");
}

// The program's machine clock (TARNFELL_CLOCK=paced): lockstep from the
// moment the bench's cards are fitted.
class MachineClock {
 public:
  void Start() {
    m_stop = false;
    m_clock.Start();
    // The bench is fitted later, during boot, so a thread polls for it. It must have been joined
    // before Start runs again, as assigning over a joinable std::thread ends the program.
    m_fitted = std::thread([this] {
      while (!m_stop && BootedBench() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!m_stop) m_clock.Lockstep(true);
    });
  }
  void BeforeRemoval() {
    // Without the flag the join below could wait forever when no bench was ever fitted.
    m_stop = true;
    if (m_fitted.joinable()) m_fitted.join();
    m_clock.Lockstep(false);
  }
  void Stop() { m_clock.Stop(); }

 private:
  tarn::kernel::PacedClock m_clock;
  std::atomic<bool> m_stop{false};
  std::thread m_fitted;
};

MachineClock& TheMachineClock() {
  static MachineClock* clock = new MachineClock;  // outlives every static user
  return *clock;
}
}  // namespace

// Drivers and hooks are in place before booting is enabled, so the boot finds both.
void InstallBenchMachine(const BenchDescription& bench, const std::string& driverFolder) {
  RegisterDrivers(bench, driverFolder);
  InstallBenchForBoot(bench);
  tarn::kernel::EnableBoot();
}

void InstallBenchMachine(const std::string& driverFolder) {
  const char* clock = std::getenv("TARNFELL_CLOCK");
  if (clock != nullptr && std::string_view(clock) == "paced") TheMachineClock().Start();
  BenchDescription bench;
  std::string error;
  // The environment is read here for the driver names and again when the bench is fitted. An error
  // is dropped here because the fitting hook reports it.
  if (BenchFromEnvironment(&bench, &error)) RegisterDrivers(bench, driverFolder);
  InstallBenchForBoot();
  tarn::kernel::EnableBoot();
}

void RemoveBenchMachine() {
  // Ends the polling thread before the bench goes away. It also runs when the clock was never
  // started; there is then no thread to join.
  TheMachineClock().BeforeRemoval();
  tarn::kernel::ShutdownBoot();
  // The hooks stay set throughout ShutdownBoot and are cleared after it; the machine clock is
  // stopped last of all.
  tarn::kernel::SetBootBench({});
  tarn::kernel::Stop();
  TheMachineClock().Stop();
}

// Null before the bench is fitted and after it is removed. The lock covers only the read, so the
// pointer must not be used past the removal of the bench.
Bench* BootedBench() {
  std::lock_guard l(g_bootLock);
  return g_booted.get();
}

}  // namespace tarnhw
