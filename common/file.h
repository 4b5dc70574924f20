// The one file handle of the readers: closed when it goes out of scope, so a
// reader that stops on a fatal error (which throws in fuzzing builds) never
// leaves its file open, and none closes by hand first.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

class File {
 public:
  File() = default;
  File(const std::string& path, const char* mode) : f_(fopen(path.c_str(), mode)) {}
  // Takes an open stream; standard streams are never closed.
  explicit File(FILE* f) : f_(f) {}
  ~File() { close(); }
  File(File&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      close();
      f_ = std::exchange(o.f_, nullptr);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  // Closes now; false when a write failed or the close did.
  bool close() {
    if (!f_) return true;
    FILE* f = std::exchange(f_, nullptr);
    if (f == stdin || f == stdout || f == stderr) return !ferror(f);
    const bool bad = ferror(f) != 0;
    return (fclose(f) == 0) && !bad;
  }

 private:
  FILE* f_ = nullptr;
};
