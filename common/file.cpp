#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

namespace {

bool write_fd(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool write_whole_file(const std::string& path, std::string_view text, std::string* why) {
  auto fail = [&](int err) {
    if (why) *why = "cannot write " + path + ": " + strerror(err);
    return false;
  };
  std::string target = path;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = realpath(path.c_str(), nullptr);
    if (real) {
      target = real;
      free(real);
    }
  }
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    const bool ok = write_fd(fd, text);
    const int err = errno;
    if (close(fd) != 0 && ok) return fail(errno);
    return ok ? true : fail(err);
  }
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "." + base + ".tmp.XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return fail(errno);
  // The permissions of a new file, not mkstemp's 0600.
  const mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0 && write_fd(fd, text);
  int err = errno;
  if (close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    unlink(temp.c_str());
    return fail(err);
  }
  return true;
}

bool read_regular_file(const std::string& path, std::string& out, std::string* why) {
  out.clear();
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    out.clear();
    return false;
  };
  // Without O_NONBLOCK the open of a FIFO waits for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return fail(strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return fail(S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return fail(strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::uint64_t checksum64(std::string_view data) {
  // FNV-1a on 8-byte words, each product folded back on itself so that the
  // high bits reach the low ones: a few times the speed of the byte-wise
  // form, which the library's files are read with on every search.
  std::uint64_t h = 0xcbf29ce484222325ull ^ data.size();
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t w;
    memcpy(&w, data.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 32;
  }
  for (; i < data.size(); ++i) h = (h ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ull;
  return h;
}

std::string checksum_hex(std::uint64_t sum) {
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(sum));
  return buf;
}

namespace {
const std::string_view seal_prefix = "#checksum ";
}

std::string sealed_text(std::string text) {
  const std::string sum = checksum_hex(checksum64(text));
  return text.append(seal_prefix).append(sum).append(1, '\n');
}

bool unseal_text(std::string_view text, std::string_view* content) {
  const size_t last = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string_view::npos;
  const std::string_view tail = last == std::string_view::npos ? text : text.substr(last + 1);
  const std::string_view before = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
  if (tail != std::string(seal_prefix) + checksum_hex(checksum64(before)) + "\n") return false;
  *content = before;
  return true;
}
