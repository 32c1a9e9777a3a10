/*
 * Does the bookkeeping under a clip: attributes owned and filed by id, pools whose ids stay unique
 * within the process, and stored media names turned into folder and name. Each Clip draws its id
 * from the shared pool as it is constructed. FilePath::resolve runs splitPath on the stored name
 * and, when that gives neither drive nor network folder, once more on the clip's folder joined
 * with it.
 */
#include "Clip.h"

#include "FileMap.h"

AttribContainer::Attrib::~Attrib() = default;

void AttribContainer::Attrib::visit(void*) {}

AttribContainer::~AttribContainer() {
  for (auto& entry : m_attribs) delete entry.second;
}

bool AttribContainer::addAttrib(Attrib* attrib) {
  if (attrib == nullptr) return false;
  return m_attribs.emplace(attrib->id, attrib).second;
}

bool AttribContainer::removeAttrib(INT32 id) {
  auto it = m_attribs.find(id);
  if (it == m_attribs.end()) return false;
  delete it->second;
  m_attribs.erase(it);
  return true;
}

AttribContainer::Attrib* AttribContainer::findAttrib(INT32 id) const {
  auto it = m_attribs.find(id);
  return it == m_attribs.end() ? nullptr : it->second;
}

UINT32 IdPool::allocate() {
  do {
    // After 0xFFFFFFFF the increment wraps to 0, which is replaced by 1; the loop then steps past
    // ids still marked.
    if (++m_counter == 0) m_counter = 1;
  } while (m_used.count(m_counter) != 0);
  m_used.insert(m_counter);
  return m_counter;
}

IdPool& clipIdPool() {
  static IdPool* pool = new IdPool;  // lives until the program ends
  return *pool;
}

IdPool& trimIdPool() {
  static IdPool* pool = [] {
    auto* p = new IdPool;
    p->markUsed(0);
    return p;
  }();
  return *pool;
}

void FilePath::set(const std::string& path) {
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos) {
    folder.clear();
    name = path;
  } else {
    // The backslash stays with the folder, because full() joins the two parts without adding one.
    folder = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
  }
}

void FilePath::resolve(const FilePath& clipPath) {
  std::string drive, dir, fname, ext;
  splitPath(name, &drive, &dir, &fname, &ext);
  name = fname + ext;
  const bool network = dir.size() >= 2 && dir[0] == '\\' && dir[1] == '\\';
  if (drive.empty() && !network) {
    std::string ignored1, ignored2;
    // Folder "D:\proj\" and stored name "audio\a.wav" join to "D:\proj\audio\", giving drive "D:"
    // and dir "\proj\audio\".
    splitPath(clipPath.folder + dir, &drive, &dir, &ignored1, &ignored2);
  }
  folder = drive + dir;
}

void splitPath(const std::string& path, std::string* drive, std::string* dir, std::string* name,
               std::string* ext) {
  constexpr size_t kMax = 255;
  std::string d, f, n, e;
  size_t pos = 0;
  if (path.size() >= 2 && path[1] == ':') {
    d = path.substr(0, 2);
    pos = 2;
  }
  const size_t lastSep = path.find_last_of("\\/");
  if (lastSep != std::string::npos && lastSep >= pos) {
    f = path.substr(pos, lastSep + 1 - pos);
    pos = lastSep + 1;
  }
  const std::string rest = path.substr(pos);
  // Searched only after the last separator, so the dot in "D:\v1.2\clip" does not start an
  // extension.
  const size_t dot = rest.rfind('.');
  if (dot == std::string::npos) {
    n = rest;
  } else {
    n = rest.substr(0, dot);
    e = rest.substr(dot);
  }
  if (drive) *drive = d;
  if (dir) *dir = f.substr(0, kMax);
  if (name) *name = n.substr(0, kMax);
  if (ext) *ext = e.substr(0, kMax);
}

Clip::Clip() : id(clipIdPool().allocate()) {}

Clip::~Clip() {
  audioFile.reset();
  videoFile.reset();
}
