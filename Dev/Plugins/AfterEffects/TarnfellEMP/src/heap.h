// The plug-in's allocator: its objects are made through the heap manager
// that the entry installs, and a request without one answers null.
#pragma once

#include <cstddef>

namespace tfemp {

class CTarnfellHeapManager {
 public:
  virtual void* Allocate(size_t bytes) = 0;
  virtual void Free(void* block) = 0;

 protected:
  ~CTarnfellHeapManager() = default;
};

// The run-time heap.
class CAEEMPHeapManager : public CTarnfellHeapManager {
 public:
  void* Allocate(size_t bytes) override;
  void Free(void* block) override;
};

void InstallHeapManager(CTarnfellHeapManager* manager);
CTarnfellHeapManager* InstalledHeapManager();

// Objects of the plug-in allocate through the installed manager.
struct TarnfellHeapObject {
  static void* operator new(size_t bytes) noexcept;
  static void operator delete(void* block) noexcept;
};

}  // namespace tfemp
