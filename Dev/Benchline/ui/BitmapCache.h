// The process-wide cache of pictures as memory device contexts: the skin
// pictures decoded once from the program's JPEG resources (ids below 1000),
// and bitmaps the windows build themselves under ids handed out from 1000 up.
#pragma once

#include <afxwin.h>

#include <map>

class BitmapCache {
 public:
  struct Entry {
    CDC* dc = nullptr;  // the bitmap is selected into it
    CBitmap* bitmap = nullptr;
    int width = 0;
    int height = 0;
  };
  static constexpr UINT FIRST_FREE_ID = 1000;

  // The program's cache; tests build caches of their own.
  static BitmapCache& instance();
  BitmapCache() = default;
  BitmapCache(const BitmapCache&) = delete;
  BitmapCache& operator=(const BitmapCache&) = delete;
  ~BitmapCache();

  // Keeps a memory context compatible with dc; pictures are loaded only once
  // one is set.
  void setReferenceDC(CDC* dc);
  CDC* referenceDC() const { return m_reference; }
  // The cached entry, else the JPEG resource of that id decoded into a new
  // entry; null when there is no reference context or no such picture.
  Entry* get(UINT id);
  // The smallest id at least the counter and 1000 that is not in use.
  UINT newId();
  // Takes ownership; false when the id is taken or the entry is null.
  bool add(UINT id, Entry* entry);
  bool remove(UINT id);
  void clear();

 private:
  static void destroy(Entry* entry);

  std::map<UINT, Entry*> m_entries;
  CDC* m_reference = nullptr;
  UINT m_nextId = FIRST_FREE_ID;
};
