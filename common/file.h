// The one file handle of the readers. It is closed when it goes out of scope,
// and a fatal error closes every handle its thread holds before the program
// ends (exit does not unwind the stack), so no reader closes by hand before
// it stops, and none leaves a file open behind a fatal message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class File {
 public:
  File() = default;
  File(const std::string& path, const char* mode);
  // Takes an open stream; standard streams are never closed.
  explicit File(FILE* f);
  ~File() { close(); }
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  // Closes now; false when a write failed or the close did.
  bool close();

  // Closes every handle of the calling thread; the fatal-error path calls it.
  static void close_all();

 private:
  void link();
  void unlink();
  FILE* f_ = nullptr;
  File* prev_ = nullptr;  // the calling thread's open handles, newest first
  File* next_ = nullptr;
};

// Writes text to path whole or not at all: into a temporary beside it,
// renamed into place, so that a full disk or a kill leaves the old file or
// none, never one cut short. A path that is not a regular file (a terminal,
// /dev/stdout, a FIFO) is written directly; a symbolic link keeps pointing
// at the file it names. False, with why ("cannot write PATH: ..."), on
// failure, and nothing of the temporary is left.
bool write_whole_file(const std::string& path, std::string_view text, std::string* why);

// The whole of a regular file; false, with why, when it cannot be read or is
// not a regular file (a FIFO, a device: never waited on).
bool read_regular_file(const std::string& path, std::string& out, std::string* why);

// A checksum of content (64-bit, FNV-1a on words), by which the library's derived files
// know the template files they were made from, and their own content.
std::uint64_t checksum64(std::string_view data);
// "%016llx" of it.
std::string checksum_hex(std::uint64_t sum);

// A derived text file sealed by the checksum of its content: the text (whole
// lines), then the last line "#checksum " and checksum_hex of everything
// before it.
std::string sealed_text(std::string text);
// Of a sealed text, the content before its last line; false when that line is
// not the checksum of what stands before it (edited, damaged or cut short).
bool unseal_text(std::string_view text, std::string_view* content);
