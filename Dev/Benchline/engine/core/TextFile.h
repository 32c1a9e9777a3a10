// Text files as the C run time's text mode keeps them: a line break is
// stored as carriage return and line feed, and read back as a line feed
// (a bare line feed reads the same).
#pragma once

#include <windows.h>

#include <string>

class TextFileWriter {
 public:
  TextFileWriter() = default;
  TextFileWriter(const TextFileWriter&) = delete;
  TextFileWriter& operator=(const TextFileWriter&) = delete;
  ~TextFileWriter() { close(); }

  // Creates (truncates) the file; false when it cannot be created.
  bool create(const char* path);
  bool isOpen() const { return m_file != INVALID_HANDLE_VALUE; }
  // Buffered; false once any write has failed.
  bool write(const std::string& text);
  // Writes what is buffered and closes; false when that, or any earlier
  // write, failed.
  bool close();

 private:
  bool flush();

  HANDLE m_file = INVALID_HANDLE_VALUE;
  std::string m_buffer;
  bool m_failed = false;
};

// The whole file as text-mode reading gives it; false when it cannot be
// opened or read, or holds more than maxBytes.
bool readTextFile(const char* path, std::string& text, size_t maxBytes = size_t(256) << 20);
