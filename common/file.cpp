/*
 * Ties each open stdio stream to a doubly linked list of its own thread, so that close_all can
 * find and close whatever that thread still holds.
 */
#include "common/file.h"

#include <utility>

namespace {
thread_local File* open_files = nullptr;
}  // namespace

File::File(const std::string& path, const char* mode) : f_(fopen(path.c_str(), mode)) { link(); }

File::File(FILE* f) : f_(f) { link(); }

File::File(File&& o) noexcept {
  f_ = std::exchange(o.f_, nullptr);
  // f_ is already moved, but o still sits in the list; it must leave before link() puts this
  // object at the head.
  o.unlink();
  link();
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    f_ = std::exchange(o.f_, nullptr);
    o.unlink();
    link();
  }
  return *this;
}

void File::link() {
  if (!f_) return;
  prev_ = nullptr;
  next_ = open_files;
  if (next_) next_->prev_ = this;
  open_files = this;
}

void File::unlink() {
  if (prev_) prev_->next_ = next_;
  else if (open_files == this) open_files = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
}

bool File::close() {
  if (!f_) return true;
  unlink();
  FILE* f = std::exchange(f_, nullptr);
  if (f == stdin || f == stdout || f == stderr) return !ferror(f);
  const bool bad = ferror(f) != 0;
  return fclose(f) == 0 && !bad;
}

void File::close_all() {
  while (open_files) open_files->close();
}
