// What the harnesses share: handing one input to a reader that takes a path
// or a stream, and closing what a throwing die() leaves behind.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

// A property of the reader broken: said, and the input kept as a crash.
[[noreturn]] inline void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

// A file in memory, rewritten with every input; readers open it by its path.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd_(memfd_create(name, 0)) {
    if (fd_ < 0) {
      perror("memfd_create");
      abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& write(const void* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) fail();
    const char* p = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
      const ssize_t n = pwrite(fd_, p + done, size - done, static_cast<off_t>(done));
      if (n <= 0) fail();
      done += static_cast<size_t>(n);
    }
    return path_;
  }
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] static void fail() {
    perror("memory file");
    abort();
  }
  int fd_;
  std::string path_;
};

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A stream reading the bytes given (fmemopen refuses an empty buffer).
inline File input_stream(const void* data, size_t size) {
  FILE* f = size ? fmemopen(const_cast<void*>(data), size, "r") : fopen("/dev/null", "r");
  if (!f) {
    perror("input stream");
    abort();
  }
  return File(f);
}

inline FILE* null_output() {
  static FILE* out = fopen("/dev/null", "w");
  return out;
}

inline std::string slurp(const std::string& path) {
  std::string s;
  File f(fopen(path.c_str(), "rb"));
  if (!f) {
    perror(path.c_str());
    abort();
  }
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) s.append(buf, n);
  return s;
}

// Ends the run when an input left a file open. LeakSanitizer never reports an
// open FILE: the C library keeps every one in a list of its own. The lowest
// free descriptor shows it, and running out of descriptors would make later
// files fail to open. Made after the harness's own statics, at the start of
// every input; checks when the input is done. (The fuzzer opens descriptors
// of its own between inputs, for the symbolizer, so only one input's change
// counts.)
class FileCheck {
 public:
  FileCheck() : lowest_(lowest_free()) {}
  ~FileCheck() {
    const int now = lowest_free();
    if (now == lowest_) return;
    fprintf(stderr, "an input left a file open; open descriptors:\n");
    for (int d = 0; d <= now; ++d) {
      char link[64], target[512];
      snprintf(link, sizeof link, "/proc/self/fd/%d", d);
      const ssize_t n = readlink(link, target, sizeof target - 1);
      if (n > 0) fprintf(stderr, "  %d -> %.*s\n", d, static_cast<int>(n), target);
    }
    abort();
  }
  FileCheck(const FileCheck&) = delete;
  FileCheck& operator=(const FileCheck&) = delete;

 private:
  static int lowest_free() {
    null_output();  // opened once, on first use
    const int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) {
      perror("an input left files open");
      abort();
    }
    close(fd);
    return fd;
  }
  int lowest_;
};
