/*
 * Hands out numeric ids for objects that a single registry owns. Nothing can be registered or
 * found before init or after shutdown, and the last entry found is kept to shorten repeated
 * lookups.
 */
#include "GlobalUtils.h"

uint32_t IdGenerator::next() {
  uint32_t id = m_lastId;
  do {
    ++id;
    // Id 0 is registerObject's failure answer, so the count wraps from 0xFFFFFFFF to 1, and ids
    // still in use are passed over.
    if (id == 0) id = 1;
  } while (m_inUse.count(id) != 0);
  m_inUse.insert(id);
  m_lastId = id;
  return id;
}

std::unique_ptr<GlobalUtils::Registry>& GlobalUtils::registry() {
  static std::unique_ptr<Registry> instance;
  return instance;
}

void GlobalUtils::init() {
  auto& reg = registry();
  if (reg) return;
  reg = std::make_unique<Registry>();
  reg->lastHit = reg->objects.end();
}

void GlobalUtils::shutdown() {
  auto& reg = registry();
  if (!reg) return;
  for (auto& entry : reg->objects) {
    reg->ids.release(entry.first);
    entry.second.reset();
  }
  reg.reset();
}

bool GlobalUtils::initialised() { return registry() != nullptr; }

uint32_t GlobalUtils::registerObject(GlobalObject* object) {
  // Ownership is taken at once: even when registration fails, the object is deleted here.
  std::unique_ptr<GlobalObject> owned(object);
  auto& reg = registry();
  if (!reg || !owned) return 0;
  const uint32_t id = reg->ids.next();
  owned->m_id = id;
  reg->lastHit = reg->objects.emplace(id, std::move(owned)).first;
  return id;
}

GlobalUtils::GlobalObject* GlobalUtils::findObject(uint32_t id) {
  auto& reg = registry();
  if (!reg) return nullptr;
  if (reg->lastHit != reg->objects.end() && reg->lastHit->first == id) return reg->lastHit->second.get();
  auto found = reg->objects.find(id);
  reg->lastHit = found;
  return found != reg->objects.end() ? found->second.get() : nullptr;
}

void GlobalUtils::setLastIdForTest(uint32_t lastId) {
  if (auto& reg = registry()) reg->ids.setLastId(lastId);
}
