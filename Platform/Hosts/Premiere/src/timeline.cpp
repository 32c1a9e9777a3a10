// Timeline descriptions: parsing and the node trees (see prhost/timeline.h).
#include "prhost/timeline.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "prhost/host.h"

namespace prhost {
namespace {

// A deterministic 128-bit hash of a node's place (FNV-1a over two seeds).
PrNodeHash MakeHash(const std::string& where) {
  PrNodeHash h{};
  // The two halves start from different values and the second also shifts each byte, so they do
  // not simply repeat each other. The same place text gives the same hash on every run.
  uint64_t a = 0xcbf29ce484222325ULL, b = 0x84222325cbf29ce4ULL;
  for (unsigned char c : where) {
    a = (a ^ c) * 0x100000001b3ULL;
    b = (b ^ (c + 0x5a)) * 0x100000001b3ULL;
  }
  h.part[0] = a;
  h.part[1] = b;
  return h;
}

// A line split into its parts: clip 0 48 media="a b.mov" gives the words clip, 0 and 48, and the
// value "a b.mov" under media.
struct Line {
  std::vector<std::string> words;
  std::map<std::string, std::string> values;
};

bool SplitLine(const std::string& text, Line* out, std::string* why) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    // A # starts a comment only where a word would begin; inside a word, as in a#b, it is an
    // ordinary character.
    if (i >= text.size() || text[i] == '#') break;
    size_t start = i;
    std::string word;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
      if (text[i] == '"') {
        // Quotes may open anywhere in a word. They are dropped and the text between them is kept
        // whole, spaces included, so media="a b" is one word. There is no escape for a quote
        // inside.
        size_t close = text.find('"', i + 1);
        if (close == std::string::npos) {
          *why = "unterminated quoted text";
          return false;
        }
        word += text.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        word += text[i++];
      }
    }
    (void)start;
    // The split is at the first =, so later ones stay in the value. A word that begins with = has
    // no key and counts as a plain word. A key given twice keeps its last value.
    size_t eq = word.find('=');
    if (eq != std::string::npos && eq > 0) {
      out->values[word.substr(0, eq)] = word.substr(eq + 1);
    } else {
      out->words.push_back(word);
    }
  }
  return true;
}

bool ParseInt(const std::string& s, int64_t* v) {
  // Eighteen characters always fit in 64 bits, so strtoll cannot overflow. Empty text is refused
  // here because it would otherwise pass as 0. A minus sign is accepted, so callers check the
  // range themselves.
  if (s.empty() || s.size() > 18) return false;
  char* end = nullptr;
  long long x = std::strtoll(s.c_str(), &end, 10);
  if (*end) return false;
  *v = x;
  return true;
}

}  // namespace

// Both halves must match. The node stays owned by the description, so the pointer must not outlive
// it.
const TimelineNode* TimelineDescription::FindNode(const PrNodeHash& hash) const {
  for (const auto& n : nodes) {
    if (n->hash.part[0] == hash.part[0] && n->hash.part[1] == hash.part[1]) return n.get();
  }
  return nullptr;
}

std::string HashText(const PrNodeHash& hash) {
  // Room for the 32 hex digits and the closing zero.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", (unsigned long long)hash.part[0],
                (unsigned long long)hash.part[1]);
  return buf;
}

// Writes one line per node, parents before children, indented two spaces a level. The operator
// count appears only when it is not zero.
std::string DescribeTree(const TimelineNode* node, int depth) {
  if (!node) return "";
  std::string out(size_t(depth) * 2, ' ');
  out += node->type + " " + HashText(node->hash);
  if (node->operators) out += " operators=" + std::to_string(node->operators);
  for (const auto& [k, v] : node->properties) out += " " + k + "=" + v;
  out += "\n";
  for (const TimelineNode* c : node->children) out += DescribeTree(c, depth + 1);
  return out;
}

// Reads line by line, building each item's node tree as it goes, and checks nesting once all
// timelines are known. On the first error it returns null and drops what was built; error may be
// null if the reason is not wanted.
std::unique_ptr<TimelineDescription> ParseTimelines(const std::string& text, std::string* error) {
  auto d = std::make_unique<TimelineDescription>();
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  Timeline* current = nullptr;
  auto fail = [&](const std::string& why) {
    if (error) *error = "timeline description line " + std::to_string(number) + ": " + why;
    return nullptr;
  };
  // The description owns each node through a unique_ptr, so the raw pointers used in the trees
  // stay good while the list of nodes grows.
  auto node = [&](const std::string& type, const std::string& where) {
    d->nodes.push_back(std::make_unique<TimelineNode>());
    TimelineNode* n = d->nodes.back().get();
    n->type = type;
    n->hash = MakeHash(where);
    return n;
  };
  while (std::getline(in, raw)) {
    ++number;
    Line line;
    std::string why;
    if (!SplitLine(raw, &line, &why)) return fail(why);
    if (line.words.empty()) {
      if (!line.values.empty()) return fail("an item name is expected");
      continue;
    }
    const std::string& kind = line.words[0];
    if (kind == "timeline") {
      int64_t id;
      if (line.words.size() != 2 || !ParseInt(line.words[1], &id) || id < 0 || id > INT32_MAX)
        return fail("timeline <id> expected");
      if (d->timelines.count(int32_t(id))) return fail("timeline " + line.words[1] + " described twice");
      Timeline t;
      t.id = int32_t(id);
      for (const auto& [k, v] : line.values) {
        int64_t x;
        if (k == "width" || k == "height") {
          if (!ParseInt(v, &x) || x < 1 || x > 16384) return fail(k + " must be 1 to 16384");
          (k == "width" ? t.width : t.height) = int32_t(x);
        } else if (k == "rate") {
          // Without a slash the whole text is the value and the divisor stays 1, so 25 means 25/1.
          size_t slash = v.find('/');
          int64_t num, den = 1;
          if (!ParseInt(v.substr(0, slash), &num) ||
              (slash != std::string::npos && !ParseInt(v.substr(slash + 1), &den)) || num < 1 || den < 1 ||
              num > 1000000 || den > 1000000)
            return fail("rate must be <value>/<divisor>");
          t.rate = {int32_t(num), int32_t(den)};
        } else {
          return fail("unknown timeline setting '" + k + "'");
        }
      }
      t.ticksPerFrame = kTicksPerSecond * t.rate.divisor / t.rate.value;
      // Following items go into this entry. Its address stays valid when further timelines are
      // added to the map.
      current = &(d->timelines[t.id] = t);
      continue;
    }
    if (!current) return fail("an item before any timeline");
    static const char* kKinds[] = {"clip", "render", "transition", "hold", "nested", "multicam", "preview"};
    bool known = false;
    for (const char* k : kKinds) known |= kind == k;
    if (!known) return fail("unknown item '" + kind + "'");
    int64_t start, end;
    if (line.words.size() != 3 || !ParseInt(line.words[1], &start) || !ParseInt(line.words[2], &end) ||
        start < 0 || end <= start || end > 100000000)
      return fail(kind + " <start> <end> expected, with start before end");
    TimelineSegment seg;
    seg.kind = kind;
    // The text counts in frames, the segment in ticks; this needs ticksPerFrame, which is why it
    // is set when the timeline line ends.
    seg.start = start * current->ticksPerFrame;
    seg.end = end * current->ticksPerFrame;
    // The place is the timeline's number and the item's index, so the first item of timeline 7 is
    // "7/0" and its media node "7/0/c/m". Hashes follow the place, not the content: inserting an
    // item changes those of the items after it.
    std::string where = std::to_string(current->id) + "/" + std::to_string(current->segments.size());
    std::string media = line.values.count("media") ? line.values["media"] : "";
    if ((kind == "clip" || kind == "hold" || kind == "preview") && media.empty())
      return fail(kind + " needs media=");
    if (line.values.count("offset")) {
      int64_t off;
      if (!ParseInt(line.values["offset"], &off) || off < 0 || off > 100000000)
        return fail("offset must be frames");
      seg.mediaOffset = off * current->ticksPerFrame;
    }
    auto media_node = [&](const std::string& type, const std::string& at) {
      TimelineNode* m = node(type, at);
      if (!media.empty()) {
        m->properties["MediaNode::MediaInstanceString"] = media;
        m->properties["MediaNode::StreamFrameWidth"] = std::to_string(current->width);
        m->properties["MediaNode::StreamFrameHeight"] = std::to_string(current->height);
        m->properties["MediaNode::StreamFrameRate"] = std::to_string(current->ticksPerFrame);
      }
      // Any key with :: in it is passed on as a node property. This runs after the defaults above,
      // so a line can override them.
      for (const auto& [k, v] : line.values) {
        if (k.find("::") != std::string::npos) m->properties[k] = v;
      }
      return m;
    };
    // Multicam and preview items are a single node. The others get a compositor whose child is a
    // transition, or a clip with a media node below it; the nesting check at the end relies on
    // that last shape.
    if (kind == "multicam") {
      seg.node = node(kPrNodeMulticam, where);
    } else if (kind == "preview") {
      seg.node = media_node(kPrNodePreview, where);
    } else {
      seg.node = node(kPrNodeCompositor, where);
      if (kind == "transition") {
        seg.node->children.push_back(node(kPrNodeTransition, where + "/t"));
      } else {
        TimelineNode* clip = node(kPrNodeClip, where + "/c");
        if (kind == "render") clip->operators = 1;
        if (kind == "hold") clip->properties["ClipNode::FrameHoldAtTime"] = std::to_string(seg.start);
        TimelineNode* m = media_node(kPrNodeMedia, where + "/c/m");
        if (kind == "nested") {
          int64_t id;
          if (!line.values.count("timeline") || !ParseInt(line.values["timeline"], &id) || id < 0 ||
              id > INT32_MAX)
            return fail("nested needs timeline=<id>");
          // Stored as text on the media node and read back by the check below. The inner timeline
          // may be described later in the text.
          m->properties["MediaNode::NestedSequenceTimelineID"] = std::to_string(id);
        }
        clip->children.push_back(m);
        seg.node->children.push_back(clip);
      }
    }
    current->segments.push_back(seg);
  }
  // A nested timeline must be described, and no timeline may contain itself.
  for (const auto& [id, t] : d->timelines) {
    for (const auto& s : t.segments) {
      if (s.kind != "nested") continue;
      int32_t inner =
          std::stoi(s.node->children[0]->children[0]->properties["MediaNode::NestedSequenceTimelineID"]);
      // Walks all timelines reachable from this one. The seen set ends the walk on loops that do
      // not include it: if 1 nests 2, and 2 and 3 nest each other, the walk from 1 stops, and the
      // walk from 2 reports the loop.
      std::set<int32_t> seen{id};
      std::vector<int32_t> todo{inner};
      while (!todo.empty()) {
        int32_t n = todo.back();
        todo.pop_back();
        auto it = d->timelines.find(n);
        if (it == d->timelines.end()) {
          number = 0;
          return fail("timeline " + std::to_string(id) + " nests timeline " + std::to_string(n) +
                      ", which is not described");
        }
        if (n == id) {
          number = 0;
          return fail("timeline " + std::to_string(id) + " contains itself");
        }
        if (!seen.insert(n).second) continue;
        for (const auto& s2 : it->second.segments) {
          if (s2.kind == "nested")
            todo.push_back(std::stoi(
                s2.node->children[0]->children[0]->properties["MediaNode::NestedSequenceTimelineID"]));
        }
      }
    }
  }
  return d;
}

}  // namespace prhost
