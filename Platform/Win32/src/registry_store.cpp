/*
 * Keeps each registry hive as a text file with an in-memory tree cached in front of it. Reads and
 * writes pass through ReadHive and WriteHive, which lock the cache, reload the tree if the file's
 * stamp has changed, and run a callback on the root. A write also holds a lock file across
 * processes and, if the callback reports a change, replaces the hive file by renaming a finished
 * temporary one. The functions at the end take kernel-style paths, turn them into a hive and key
 * parts, and work through the same two calls.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "registry_store_internal.h"
#include "tarn/registry_store.h"
#include "w2_common.h"

namespace tarn::registry {

using tarn::win32::EqualsNoCase;
using tarn::win32::FoldCase;

// Subkeys are indexed by folded name, so code that inserts one must use FoldCase on the same name
// or it will not be found. The tree keeps ownership of the returned key.
Key* Key::Find(std::string_view child) const {
  auto it = subkeys.find(FoldCase(child));
  return it == subkeys.end() ? nullptr : it->second.get();
}

// A linear, case-insensitive search. The pointer refers into the vector, so adding or erasing a
// value can invalidate it.
Value* Key::FindValue(std::string_view value_name) {
  for (Value& v : values) {
    if (EqualsNoCase(v.name, value_name)) return &v;
  }
  return nullptr;
}

// An empty list of parts yields the root itself; the first missing part yields null.
const Key* Walk(const Key& root, const std::vector<std::string>& parts) {
  const Key* k = &root;
  for (const std::string& p : parts) {
    k = k->Find(p);
    if (!k) return nullptr;
  }
  return k;
}

Key* Walk(Key& root, const std::vector<std::string>& parts) {
  // The cast only restores what the caller already had, a non-const root.
  return const_cast<Key*>(Walk(static_cast<const Key&>(root), parts));
}

// Splits on backslashes after dropping one at each end, so "\A\B\" gives A and B. An empty path
// succeeds with no parts and means the starting key. On failure the list may hold the parts read
// so far.
bool SplitPath(std::string_view path, std::vector<std::string>* parts) {
  parts->clear();
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return true;
  size_t start = 0;
  // Using <= gives a separator left at the end one more round, where it yields an empty part and
  // is rejected. "A\\B" with a doubled separator fails in the same way.
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // The limit is in UTF-16 units, so the part is widened just to be measured.
    if (part.empty() || tarn::win32::Widen(part).size() > kMaxKeyNameChars) return false;
    parts->emplace_back(part);
    if (parts->size() > kMaxDepth) return false;
    start = end + 1;
  }
  return true;
}

// ---- File format ----------------------------------------------------------------
//
//   TARNFELL-REGISTRY 1
//   K :<key path>                  one line per key, parents before children
//   V :<value name> <type> <hex>   values of the key above, in order
//   END <number of K and V lines>
//
// Names are escaped: bytes up to ' ', DEL and '%' as %XX; the ':' keeps an
// empty name a non-empty token.

namespace {

constexpr std::string_view kHeader = "TARNFELL-REGISTRY 1";

// Escaping spaces and line breaks keeps each name a single token on a single line. The name "a b%"
// becomes ":a%20b%25"; bytes from 0x80 up pass through unchanged, so UTF-8 text survives as it is.
void Escape(std::string_view in, std::string* out) {
  static const char* hex = "0123456789ABCDEF";
  out->push_back(':');
  for (unsigned char c : in) {
    if (c <= 0x20 || c == 0x7f || c == '%') {
      out->push_back('%');
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 15]);
    } else {
      out->push_back(char(c));
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string* out) {
  if (in.empty() || in[0] != ':') return false;
  out->clear();
  for (size_t i = 1; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Both digits must be present: ":%41" passes, while ":%4" ends too early and is refused.
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(in[i]);
    }
  }
  return true;
}

// Writes a key, then its values, then its subkeys. ParseHive attaches V lines to the latest K
// line, so values must come before any child.
void SerializeKey(const Key& key, const std::string& path, std::string* out, size_t* lines) {
  out->append("K ");
  Escape(path, out);
  out->push_back('\n');
  ++*lines;
  static const char* hex = "0123456789abcdef";
  for (const Value& v : key.values) {
    out->append("V ");
    Escape(v.name, out);
    out->append(" ").append(std::to_string(v.type)).append(" ");
    for (uint8_t b : v.data) {
      out->push_back(hex[b >> 4]);
      out->push_back(hex[b & 15]);
    }
    out->push_back('\n');
    ++*lines;
  }
  for (const auto& [folded, child] : key.subkeys) {
    SerializeKey(*child, path.empty() ? child->name : path + "\\" + child->name, out, lines);
  }
}

}  // namespace

// The final count covers K and V lines but neither the header nor the END line. An empty hive
// still has a line for its root, so it ends with "END 1".
std::string SerializeHive(const Key& root) {
  std::string out(kHeader);
  out.push_back('\n');
  size_t lines = 0;
  SerializeKey(root, "", &out, &lines);
  out.append("END ").append(std::to_string(lines)).append("\n");
  return out;
}

// All or nothing: any error clears the tree again and sets the message, so a caller does not see
// half a hive.
bool ParseHive(std::string_view text, Key* out, std::string* error) {
  *out = Key{};
  auto fail = [&](const std::string& why) {
    *out = Key{};
    *error = why;
    return false;
  };
  if (text.size() > kMaxHiveFileBytes) return fail("hive file too large");
  size_t pos = text.find('\n');
  if (pos == std::string_view::npos || text.substr(0, pos) != kHeader) return fail("bad header");
  ++pos;
  Key* current = nullptr;
  size_t lines = 0;
  bool ended = false;
  std::vector<std::string> parts;
  std::string name;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line needs its line break too, so a file cut off in the middle of a line is
    // refused.
    if (end == std::string_view::npos) return fail("unterminated line");
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (ended) return fail("data after the end mark");
    // The length check makes substr(2) valid. A space must follow the letter except on the END
    // line, whose second character is "N".
    if (line.size() < 2 || (line[1] != ' ' && line[0] != 'E')) return fail("bad line");
    std::string_view rest = line.substr(2);
    switch (line[0]) {
      case 'K': {
        if (!Unescape(rest, &name) || !SplitPath(name, &parts)) return fail("bad key path");
        Key* k = out;
        for (const std::string& p : parts) {
          // Existing parts are reused, so a repeated key line simply continues that key, and a
          // missing parent is created on the way.
          Key* child = k->Find(p);
          if (!child) {
            auto made = std::make_unique<Key>();
            made->name = p;
            child = made.get();
            k->subkeys.emplace(FoldCase(p), std::move(made));
          }
          k = child;
        }
        // Later V lines go to this key. The pointer stays valid as the tree grows because each key
        // is a separate allocation owned by its parent.
        current = k;
        ++lines;
        break;
      }
      case 'V': {
        if (!current) return fail("value before any key");
        // Names are escaped, so the first two spaces safely delimit name, type and data. A value
        // without data ends in the second space and gives an empty hex string.
        size_t s1 = rest.find(' ');
        if (s1 == std::string_view::npos) return fail("bad value line");
        size_t s2 = rest.find(' ', s1 + 1);
        if (s2 == std::string_view::npos) return fail("bad value line");
        if (!Unescape(rest.substr(0, s1), &name)) return fail("bad value name");
        if (tarn::win32::Widen(name).size() > kMaxValueNameChars) return fail("value name too long");
        std::string_view type_text = rest.substr(s1 + 1, s2 - s1 - 1);
        // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum. Larger
        // ten-digit numbers such as 9999999999 fall to the range check below.
        if (type_text.empty() || type_text.size() > 10) return fail("bad value type");
        uint64_t type = 0;
        for (char c : type_text) {
          if (c < '0' || c > '9') return fail("bad value type");
          type = type * 10 + uint64_t(c - '0');
        }
        if (type > 0xFFFFFFFFu) return fail("bad value type");
        std::string_view hex = rest.substr(s2 + 1);
        if (hex.size() % 2 || hex.size() / 2 > kMaxValueBytes) return fail("bad value data");
        Value v;
        v.name = name;
        v.type = DWORD(type);
        v.data.resize(hex.size() / 2);
        for (size_t i = 0; i < v.data.size(); ++i) {
          int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
          if (hi < 0 || lo < 0) return fail("bad value data");
          v.data[i] = uint8_t(hi * 16 + lo);
        }
        // If a name appears twice under one key, ignoring case, the later line replaces the
        // earlier one in its place.
        if (Value* old = current->FindValue(v.name)) {
          *old = std::move(v);
        } else {
          current->values.push_back(std::move(v));
        }
        ++lines;
        break;
      }
      case 'E': {
        if (line.substr(0, 4) != "END ") return fail("bad end mark");
        std::string_view count = line.substr(4);
        // Twelve digits cannot overflow the 64-bit counter.
        if (count.empty() || count.size() > 12) return fail("bad end mark");
        uint64_t n = 0;
        for (char c : count) {
          if (c < '0' || c > '9') return fail("bad end mark");
          n = n * 10 + uint64_t(c - '0');
        }
        // Catches whole lines that were lost or added, which the checks on single lines cannot
        // notice.
        if (n != lines) return fail("line count does not match");
        ended = true;
        break;
      }
      default: return fail("bad line");
    }
  }
  if (!ended) return fail("no end mark (truncated)");
  return true;
}

// ---- Store ----------------------------------------------------------------------

std::string StoreFolder() {
  // The environment is read on each call and empty variables count as unset. With only
  // HOME=/home/u the result is /home/u/.local/share/tarnfell/registry; without HOME it goes under
  // /tmp.
  const char* env = std::getenv("TARNFELL_REGISTRY");
  if (env && *env) return env;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data) return std::string(data) + "/tarnfell/registry";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/tarnfell/registry";
}

namespace {

std::atomic<void (*)()> g_before_commit{nullptr};

// Identifies the version of a file that was loaded. Save installs a new file by rename, so the
// inode and times show a replacement even when the size is the same.
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const Stamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// If stat fails, the result equals a default Stamp, which stands for "no file".
Stamp StampOf(const std::string& path) {
  Stamp s;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
  }
  return s;
}

// Creates each folder along the path in turn, so "/a/b" tries "/a" and then "/a/b". Those already
// present are accepted.
bool MakeFolders(const std::string& path) {
  std::string p;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    p = path.substr(0, j);
    if (!p.empty() && mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return true;
}

bool ReadWhole(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || size_t(st.st_size) > kMaxHiveFileBytes) {
    close(fd);
    return false;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, size_t(n));
    // The file may grow after the size check, so the limit is tested again while reading.
    // ParseHive then refuses the oversized text.
    if (out->size() > kMaxHiveFileBytes) break;
  }
  close(fd);
  return true;
}

// The lock guards the other fields, which belong together: root is the tree for the named file as
// it was at that stamp.
struct HiveCache {
  std::mutex lock;
  std::string file;  // the file this tree came from
  Stamp stamp;
  Key root;
};

// Allocated once and not freed, so the caches remain usable while the process shuts down.
HiveCache& Cache(Hive hive) {
  static auto* caches = new HiveCache[2];
  return caches[hive == Hive::Machine ? 0 : 1];
}

std::string HiveFile(Hive hive) {
  return StoreFolder() + (hive == Hive::Machine ? "/Machine.hive" : "/User.hive");
}

// Under the cache lock: brings the tree up to date with the file.
void Refresh(HiveCache& c, Hive hive) {
  std::string file = HiveFile(hive);
  Stamp now = StampOf(file);
  // The file name is compared too, because the store folder can change with the environment while
  // the process runs.
  if (file == c.file && now == c.stamp) return;
  c.file = file;
  // The stamp was taken before the file is read. If the file is replaced in between, the next call
  // sees a different stamp and loads it again.
  c.stamp = now;
  c.root = Key{};
  if (!now.exists) return;
  std::string text;
  if (!ReadWhole(file, &text)) return;
  std::string error;
  if (!ParseHive(text, &c.root, &error)) {
    // Not a whole hive: keep the bytes aside for inspection and start empty,
    // so the damaged file is never overwritten.
    std::string aside = file + ".corrupt";
    rename(file.c_str(), aside.c_str());
    // The rename changes what is at this path, so the stamp is taken again to go with the empty
    // tree.
    c.stamp = StampOf(file);
  }
}

// Runs with the cache lock and the lock file held. The text goes to a temporary file in the same
// folder and is then renamed over the hive, so a reader finds either the old file or the new one,
// whole.
bool Save(HiveCache& c, Hive hive) {
  std::string folder = StoreFolder();
  std::string file = HiveFile(hive);
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates saves within one. O_EXCL makes
  // the open fail rather than reuse a leftover file.
  std::string temp = file + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  std::string text = SerializeHive(c.root);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the buffer, so the loop goes on from what has been accepted.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    done += size_t(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the hive's name on an
  // incomplete file.
  if (fsync(fd) != 0) {
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  close(fd);
  // Runs when the new file is complete but the old one is still in place.
  if (auto hook = g_before_commit.load()) hook();
  if (rename(temp.c_str(), file.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable. A failure here is ignored, as the new file
  // is already in place.
  int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  c.file = file;
  // Records this process's own write, so that the next Refresh does not parse it again.
  c.stamp = StampOf(file);
  return true;
}

}  // namespace

// One hook serves both hives; null turns it off.
void SetBeforeCommitHook(void (*hook)()) { g_before_commit = hook; }

// Takes no file lock, since Save replaces the file in a single step. The callback runs under a
// non-recursive mutex, so it must not use the same hive again, nor keep pointers into the tree
// after it returns.
LONG ReadHive(Hive hive, const std::function<LONG(const Key& root)>& fn) {
  HiveCache& c = Cache(hive);
  std::lock_guard l(c.lock);
  Refresh(c, hive);
  return fn(c.root);
}

// The callback edits the tree in place and must set changed, or the edit is not written to the
// file. The same limits apply to it as in ReadHive.
LONG WriteHive(Hive hive, const std::function<LONG(Key& root, bool* changed)>& fn) {
  HiveCache& c = Cache(hive);
  std::lock_guard l(c.lock);
  std::string folder = StoreFolder();
  if (!MakeFolders(folder)) return ERROR_ACCESS_DENIED;
  // A separate file is locked because the rename in Save gives the hive a new inode, and a lock on
  // the old one would no longer keep other processes out.
  std::string lock_path = HiveFile(hive) + ".lock";
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return ERROR_ACCESS_DENIED;
  while (flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Done after the file lock is obtained, so the edit starts from the latest version saved by
  // another process.
  Refresh(c, hive);
  bool changed = false;
  LONG rc = fn(c.root, &changed);
  if (rc == ERROR_SUCCESS && changed && !Save(c, hive)) {
    // The file is unchanged: drop the in-memory edit with a reload.
    c.stamp = Stamp{};
    // Clearing the name forces the reload. The blank stamp alone would match a file that does not
    // exist, and Refresh would then keep the unsaved edit.
    c.file.clear();
    Refresh(c, hive);
    rc = ERROR_CANTWRITE;
  }
  flock(lock_fd, LOCK_UN);
  close(lock_fd);
  return rc;
}

// ---- Kernel-form access -------------------------------------------------------------

namespace {

// Accepts "\Registry\Machine\..." and "\Registry\User\<id>\...". For users the id must be present
// but is dropped, so each id leads to the same user hive: "\Registry\User\X\Software" gives just
// Software.
bool KernelPath(std::string_view path, Hive* hive, std::vector<std::string>* parts) {
  std::vector<std::string> all;
  if (!SplitPath(path, &all) || all.size() < 2 || !EqualsNoCase(all[0], "Registry")) return false;
  if (EqualsNoCase(all[1], "Machine")) {
    *hive = Hive::Machine;
    parts->assign(all.begin() + 2, all.end());
    return true;
  }
  if (EqualsNoCase(all[1], "User")) {
    if (all.size() < 3) return false;
    *hive = Hive::User;
    parts->assign(all.begin() + 3, all.end());
    return true;
  }
  return false;
}

Key* MakePath(Key& root, const std::vector<std::string>& parts, bool* changed) {
  Key* k = &root;
  for (const std::string& p : parts) {
    Key* child = k->Find(p);
    if (!child) {
      auto made = std::make_unique<Key>();
      made->name = p;
      child = made.get();
      k->subkeys.emplace(FoldCase(p), std::move(made));
      *changed = true;
    }
    k = child;
  }
  return k;
}

}  // namespace

// Creates missing parents as well. If the key already exists, changed stays false and the file is
// not rewritten.
LONG CreateKey(std::string_view path) {
  Hive hive;
  std::vector<std::string> parts;
  if (!KernelPath(path, &hive, &parts)) return ERROR_BAD_PATHNAME;
  return WriteHive(hive, [&](Key& root, bool* changed) {
    MakePath(root, parts, changed);
    return LONG(ERROR_SUCCESS);
  });
}

// Returns the bytes as stored, with no text conversion. A missing key and a missing value give the
// same error, and either output pointer may be null.
LONG QueryValue(std::string_view path, std::string_view name, DWORD* type, std::vector<uint8_t>* data) {
  Hive hive;
  std::vector<std::string> parts;
  if (!KernelPath(path, &hive, &parts)) return ERROR_BAD_PATHNAME;
  return ReadHive(hive, [&](const Key& root) {
    const Key* k = Walk(root, parts);
    if (!k) return LONG(ERROR_FILE_NOT_FOUND);
    Value* v = const_cast<Key*>(k)->FindValue(name);
    if (!v) return LONG(ERROR_FILE_NOT_FOUND);
    if (type) *type = v->type;
    if (data) *data = v->data;
    return LONG(ERROR_SUCCESS);
  });
}

// Creates the key path if needed, then replaces or appends the value. Null data is allowed with
// size 0 and stores an empty value.
LONG SetValue(std::string_view path, std::string_view name, DWORD type, const void* data, size_t size) {
  Hive hive;
  std::vector<std::string> parts;
  if (!KernelPath(path, &hive, &parts)) return ERROR_BAD_PATHNAME;
  if ((!data && size) || size > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
  return WriteHive(hive, [&](Key& root, bool* changed) {
    Key* k = MakePath(root, parts, changed);
    Value v{std::string(name), type, std::vector<uint8_t>(static_cast<const uint8_t*>(data),
                                                          static_cast<const uint8_t*>(data) + size)};
    if (Value* old = k->FindValue(name)) {
      old->type = v.type;
      old->data = std::move(v.data);
    } else {
      k->values.push_back(std::move(v));
    }
    *changed = true;
    return LONG(ERROR_SUCCESS);
  });
}

LONG DeleteValue(std::string_view path, std::string_view name) {
  Hive hive;
  std::vector<std::string> parts;
  if (!KernelPath(path, &hive, &parts)) return ERROR_BAD_PATHNAME;
  return WriteHive(hive, [&](Key& root, bool* changed) {
    // Walks instead of using MakePath, so deleting from a missing key does not create it.
    Key* k = Walk(root, parts);
    if (!k) return LONG(ERROR_FILE_NOT_FOUND);
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
      if (EqualsNoCase(it->name, name)) {
        k->values.erase(it);
        *changed = true;
        return LONG(ERROR_SUCCESS);
      }
    }
    return LONG(ERROR_FILE_NOT_FOUND);
  });
}

LONG DeleteKey(std::string_view path) {
  Hive hive;
  std::vector<std::string> parts;
  // An empty path would mean the root of the hive, which has no parent to be erased from.
  if (!KernelPath(path, &hive, &parts) || parts.empty()) return ERROR_BAD_PATHNAME;
  return WriteHive(hive, [&](Key& root, bool* changed) {
    std::vector<std::string> parent_parts(parts.begin(), parts.end() - 1);
    Key* parent = Walk(root, parent_parts);
    // Erasing returns 0 when there was no such child. Unlike RegDeleteKey, this removes a key
    // together with its subkeys.
    if (!parent || !parent->subkeys.erase(FoldCase(parts.back()))) return LONG(ERROR_FILE_NOT_FOUND);
    *changed = true;
    return LONG(ERROR_SUCCESS);
  });
}

LONG EnumSubkeys(std::string_view path, std::vector<std::string>* names) {
  Hive hive;
  std::vector<std::string> parts;
  if (!KernelPath(path, &hive, &parts)) return ERROR_BAD_PATHNAME;
  return ReadHive(hive, [&](const Key& root) {
    const Key* k = Walk(root, parts);
    if (!k) return LONG(ERROR_FILE_NOT_FOUND);
    // Cleared only once the key has been found, so on an error the caller's list is unchanged.
    names->clear();
    for (const auto& [folded, child] : k->subkeys) names->push_back(child->name);
    return LONG(ERROR_SUCCESS);
  });
}

LONG EnumValues(std::string_view path, std::vector<std::string>* names) {
  Hive hive;
  std::vector<std::string> parts;
  if (!KernelPath(path, &hive, &parts)) return ERROR_BAD_PATHNAME;
  return ReadHive(hive, [&](const Key& root) {
    const Key* k = Walk(root, parts);
    if (!k) return LONG(ERROR_FILE_NOT_FOUND);
    names->clear();
    // Names come in stored order, and an unnamed value appears as an empty string.
    for (const Value& v : k->values) names->push_back(v.name);
    return LONG(ERROR_SUCCESS);
  });
}

}  // namespace tarn::registry
