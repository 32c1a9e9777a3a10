// The in-memory form of a hive and the store's locked read and write paths.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "windows.h"

namespace tarn::registry {

// Limits Windows applies, and the store's own bounds on what it loads.
inline constexpr size_t kMaxKeyNameChars = 255;
inline constexpr size_t kMaxValueNameChars = 16383;
inline constexpr size_t kMaxDepth = 512;
inline constexpr size_t kMaxValueBytes = 16u << 20;
inline constexpr size_t kMaxHiveFileBytes = 256u << 20;

struct Value {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};

struct Key {
  std::string name;
  std::map<std::string, std::unique_ptr<Key>> subkeys;  // by case-folded name: enumeration is sorted
  std::vector<Value> values;                            // in creation order

  Key* Find(std::string_view child) const;
  Value* FindValue(std::string_view value_name);
};

enum class Hive { Machine, User };

// Hive text <-> tree. Parse answers false (with a reason) for anything that is
// not a whole, well-formed hive file, and leaves `out` empty then.
std::string SerializeHive(const Key& root);
bool ParseHive(std::string_view text, Key* out, std::string* error);

// Splits "a\b\c" into components; false for empty components or names over
// the limit. A leading or trailing backslash is ignored.
bool SplitPath(std::string_view path, std::vector<std::string>* parts);

// Runs `fn` on the current tree of a hive (reloaded when its file changed).
LONG ReadHive(Hive hive, const std::function<LONG(const Key& root)>& fn);
// Runs `fn` on the tree under the store's cross-process lock; when it answers
// ERROR_SUCCESS and `changed` is set, the hive file is rewritten atomically.
LONG WriteHive(Hive hive, const std::function<LONG(Key& root, bool* changed)>& fn);

// Walks `parts` from `root`; null when a component is missing.
const Key* Walk(const Key& root, const std::vector<std::string>& parts);
Key* Walk(Key& root, const std::vector<std::string>& parts);

}  // namespace tarn::registry
