// The module's registry of long-lived objects: each registered object gets a
// 32-bit id that the host keeps in its records and hands back later. Used from
// host threads only (no lock).
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>

// Ids in use and the last id given; the next id is the last + 1, skipping 0
// and every id still in use.
class IdGenerator {
 public:
  explicit IdGenerator(uint32_t lastId = 0) : m_lastId(lastId) {}
  uint32_t next();
  void release(uint32_t id) { m_inUse.erase(id); }
  bool inUse(uint32_t id) const { return m_inUse.count(id) != 0; }
  void setLastId(uint32_t lastId) { m_lastId = lastId; }

 private:
  std::set<uint32_t> m_inUse;
  uint32_t m_lastId;
};

class GlobalUtils {
 public:
  class GlobalObject {
   public:
    virtual ~GlobalObject() = default;
    uint32_t id() const { return m_id; }

   private:
    friend class GlobalUtils;
    uint32_t m_id = 0;
  };

  // Makes the module's registry (once; a second init keeps the first).
  static void init();
  // Destroys every registered object and the registry.
  static void shutdown();
  static bool initialised();

  // Takes ownership; answers the object's new id (0 without a registry or
  // object, the object then destroyed).
  static uint32_t registerObject(GlobalObject* object);
  // The object of that id, or null.
  static GlobalObject* findObject(uint32_t id);

  // The generator's last id, for tests that start it near the wrap.
  static void setLastIdForTest(uint32_t lastId);

 private:
  struct Registry {
    std::map<uint32_t, std::unique_ptr<GlobalObject>> objects;
    std::map<uint32_t, std::unique_ptr<GlobalObject>>::iterator lastHit;
    IdGenerator ids;
  };
  static std::unique_ptr<Registry>& registry();
};
