// The test hosts' transcript and suite books.
//
// A transcript keeps one line per call; a line equal to the one before is
// counted on it ("... (x3)") rather than listed again, so a loop of equal
// calls reads as one line.
//
// The suite books count acquisitions by "name version"; a release of a suite
// not held is refused, and whatever is still held when the run ends is
// reported by Unbalanced.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace hostbooks {

class Transcript {
 public:
  void Log(const std::string& line) {
    if (!lines_.empty()) {
      std::string& last = lines_.back();
      if (last == line) {
        last += " (x2)";
        return;
      }
      size_t mark = last.rfind(" (x");
      if (mark != std::string::npos && mark == line.size() && last.compare(0, mark, line) == 0) {
        last = line + " (x" + std::to_string(std::atoi(last.c_str() + mark + 3) + 1) + ")";
        return;
      }
    }
    lines_.push_back(line);
  }
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Text() const {
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

class SuiteBooks {
 public:
  static std::string Key(const char* name, int32_t version) {
    return std::string(name ? name : "(null)") + " " + std::to_string(version);
  }
  void Acquired(const char* name, int32_t version) { ++held_[Key(name, version)]; }
  // False when the suite was not held.
  bool Released(const char* name, int32_t version) {
    auto it = held_.find(Key(name, version));
    if (it == held_.end() || it->second == 0) return false;
    if (--it->second == 0) held_.erase(it);
    return true;
  }
  // Appends a line for every suite still held.
  void Unbalanced(std::vector<std::string>* out) const {
    for (auto& [key, n] : held_) out->push_back("suite '" + key + "' held " + std::to_string(n) + " time(s)");
  }

 private:
  std::map<std::string, int> held_;
};

}  // namespace hostbooks
