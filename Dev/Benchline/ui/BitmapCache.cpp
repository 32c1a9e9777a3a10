/*
 * Decodes a skin picture on its first request and gives out the same entry from then on.
 * setReferenceDC() has to succeed before get() can decode. The map owns its entries: get() and
 * add() fill it, and destroy() frees them for remove(), clear() and the destructor.
 */
#include "BitmapCache.h"

#include <atlimage.h>
#include <objidl.h>

#include <memory>

BitmapCache& BitmapCache::instance() {
  static BitmapCache cache;
  return cache;
}

BitmapCache::~BitmapCache() {
  clear();
  delete m_reference;
}

void BitmapCache::setReferenceDC(CDC* dc) {
  // The new context is made before the old one is deleted, so a failure keeps the former
  // reference.
  auto reference = std::make_unique<CDC>();
  if (!reference->CreateCompatibleDC(dc)) return;
  delete m_reference;
  m_reference = reference.release();
}

BitmapCache::Entry* BitmapCache::get(UINT id) {
  if (auto it = m_entries.find(id); it != m_entries.end()) return it->second;
  if (m_reference == nullptr) return nullptr;

  HRSRC info = ::FindResourceA(nullptr, MAKEINTRESOURCEA(id), "JPEG");
  if (info == nullptr) return nullptr;
  HGLOBAL loaded = ::LoadResource(nullptr, info);
  if (loaded == nullptr) return nullptr;
  const void* bytes = ::LockResource(loaded);
  DWORD size = ::SizeofResource(nullptr, info);
  if (bytes == nullptr || size == 0) return nullptr;

  IStream* stream = nullptr;
  // TRUE makes the stream own its memory, so releasing it frees the copy as well.
  if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, &stream)) || stream == nullptr) return nullptr;
  ULONG written = 0;
  HRESULT hr = stream->Write(bytes, size, &written);
  if (FAILED(hr) || written < size) {
    stream->Release();
    return nullptr;
  }
  // Write left the position at the end, and Load reads from the current position, so it would find
  // no data.
  LARGE_INTEGER zero{};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  CImage image;
  hr = image.Load(stream);
  stream->Release();
  if (FAILED(hr) || image.IsNull()) return nullptr;

  auto entry = std::make_unique<Entry>();
  entry->width = image.GetWidth();
  entry->height = image.GetHeight();
  entry->dc = new CDC;
  entry->bitmap = new CBitmap;
  CWnd* main = AfxGetMainWnd();
  HWND mainHwnd = main != nullptr ? main->GetSafeHwnd() : nullptr;
  // A fresh memory context holds a monochrome bitmap, and a bitmap made compatible with it would
  // lose the colours; the window's context avoids that.
  HDC mainDC = ::GetDC(mainHwnd);
  bool ok = entry->dc->CreateCompatibleDC(m_reference) &&
            entry->bitmap->Attach(::CreateCompatibleBitmap(mainDC, entry->width, entry->height));
  ::ReleaseDC(mainHwnd, mainDC);
  if (!ok) {
    destroy(entry.release());
    return nullptr;
  }
  entry->dc->SelectObject(entry->bitmap);
  image.BitBlt(entry->dc->GetSafeHdc(), 0, 0);
  Entry* result = entry.release();
  m_entries.emplace(id, result);
  return result;
}

UINT BitmapCache::newId() {
  UINT id = m_nextId < FIRST_FREE_ID ? FIRST_FREE_ID : m_nextId;
  while (m_entries.count(id) != 0) ++id;
  // The counter passes the id handed out, so two calls differ even before add(): with 1000 and
  // 1001 in use they give 1002, then 1003.
  m_nextId = id + 1;
  return id;
}

bool BitmapCache::add(UINT id, Entry* entry) {
  // On false the entry stays the caller's to free.
  if (entry == nullptr || m_entries.count(id) != 0) return false;
  m_entries.emplace(id, entry);
  return true;
}

void BitmapCache::destroy(Entry* entry) {
  if (entry->dc != nullptr) entry->dc->DeleteDC();  // lets the bitmap go
  delete entry->bitmap;
  delete entry->dc;
  delete entry;
}

bool BitmapCache::remove(UINT id) {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return false;
  destroy(it->second);
  m_entries.erase(it);
  return true;
}

void BitmapCache::clear() {
  for (auto& [id, entry] : m_entries) destroy(entry);
  m_entries.clear();
}
