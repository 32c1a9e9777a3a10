/*
 * Buffers text for writing with expanded line breaks, and reads files back with them folded.
 * write() fills the buffer, flush() empties it to the file from 64 KB on or at close(), and
 * m_failed remembers a failure until the next create().
 */
#include "TextFile.h"

namespace {
constexpr size_t kFlushBytes = 64 * 1024;
}

bool TextFileWriter::create(const char* path) {
  close();
  // Reset only after close(), whose flush can still set it for the previous file.
  m_failed = false;
  m_file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return isOpen();
}

bool TextFileWriter::write(const std::string& text) {
  if (!isOpen()) return false;
  for (char c : text) {
    if (c == '\n') m_buffer += '\r';
    m_buffer += c;
  }
  if (m_buffer.size() >= kFlushBytes) flush();
  return !m_failed;
}

bool TextFileWriter::flush() {
  size_t done = 0;
  // WriteFile may take only part of the buffer, so done advances by what was written. Success with
  // zero bytes counts as failure, or the loop would not end.
  while (!m_failed && done < m_buffer.size()) {
    DWORD written = 0;
    if (!WriteFile(m_file, m_buffer.data() + done, DWORD(m_buffer.size() - done), &written, nullptr) ||
        written == 0)
      m_failed = true;
    done += written;
  }
  m_buffer.clear();
  return !m_failed;
}

bool TextFileWriter::close() {
  if (!isOpen()) return !m_failed;
  flush();
  if (!CloseHandle(m_file)) m_failed = true;
  m_file = INVALID_HANDLE_VALUE;
  return !m_failed;
}

bool readTextFile(const char* path, std::string& text, size_t maxBytes) {
  text.clear();
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string raw;
  char chunk[64 * 1024];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    if (raw.size() + got > maxBytes) {
      ok = false;
      break;
    }
    raw.append(chunk, got);
  }
  CloseHandle(file);
  if (!ok) return false;
  text.reserve(raw.size());
  // Only a carriage return directly before a line feed is dropped: "a\r\nb" gives "a\nb", while a
  // lone or final one stays.
  for (size_t i = 0; i < raw.size(); ++i)
    if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text += raw[i];
  return true;
}
