// The pool of pre-allocated frame and sample resources the plug-ins' workers
// pass between them. A resource set guards its resources with one event per
// resource (signalled while free), a use count each and an abort event that
// wakes every waiter.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

#include "EventLock.h"

class ResourceManager {
 public:
  class Res {
   public:
    virtual ~Res() = default;
    int index = -1;  // in its resource set; -1 until a set numbers it
  };

  class ResourceSet {
   public:
    ResourceSet() = default;
    ~ResourceSet() { freeAll(); }
    ResourceSet(const ResourceSet&) = delete;
    ResourceSet& operator=(const ResourceSet&) = delete;

    // Numbers the resources 0..n-1, every one free.
    void assign(const std::vector<Res*>& resources);
    // Takes a free resource with `count` uses; null on abort or after the
    // time-out (no wait while the set is aborted).
    Res* waitFree(DWORD timeoutMs, LONG count);
    // Adds uses to a resource in use; false for a free or foreign one.
    bool addUse(Res* res, LONG n);
    // Gives back uses; the resource is free again when its count reaches
    // exactly 0. Resources of no set or another set are ignored. Answers false.
    bool release(Res* res, LONG n);
    // Frees every resource in use and clears the abort.
    void resetAll();
    void setAbort(bool on);
    void freeAll();

    size_t size() const { return m_resources.size(); }
    LONG useCount(const Res* res) const;

   private:
    bool belongs(const Res* res) const;

    std::vector<Res*> m_resources;  // not owned
    std::vector<HANDLE> m_events;   // one per resource, then the abort event
    std::vector<std::unique_ptr<EventLock>> m_locks;
    std::vector<LONG> m_counts;
    std::atomic<bool> m_abort{false};
  };
};
