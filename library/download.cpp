#include "library/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "app/program.h"
#include "types/restype.h"
#include "app/progress.h"
#include "common/text.h"
#include "formats/structure_file.h"
#include "library/sources.h"

namespace {

// One file in the making per download thread, readable by a signal handler.
constexpr int max_jobs = 64;
struct TempSlot {
  std::atomic<int> dir{-1};
  char name[32] = {};
};
TempSlot temp_slots[max_jobs];

// Names a file can have in the cache, by its content.
const char* const cache_suffixes[] = {".cif.gz", ".pdb.gz", ".cif", ".pdb"};

std::string subdir_of(const std::string& id) {
  std::string s = id.substr(1, 2);
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A directory under the cache, made when absent, never a symbolic link.
int open_cache_dir(int parent, const std::string& name, std::string* why) {
  if (mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
    *why = strerror(errno);
    return -1;
  }
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) *why = errno == ELOOP || errno == ENOTDIR ? "not a directory (a symbolic link or a file)" : strerror(errno);
  return fd;
}

// The name of the entry's file in dir, "" when the cache has none.
std::string cached_name(int dir, const std::string& id) {
  for (const char* suffix : cache_suffixes) {
    const std::string name = id + suffix;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      return name;
  }
  return "";
}

// Writes bytes under a temporary name of dir and renames them to name, the
// data on disk first; "" when done, else why not (nothing is left behind).
std::string put_file(int dir, int slot, const std::string& name, const std::string& bytes) {
  static std::mutex mu;
  static std::mt19937_64 gen(std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32));
  TempSlot& t = temp_slots[slot];
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    {
      std::lock_guard<std::mutex> lock(mu);
      snprintf(t.name, sizeof t.name, ".rnalib.%016llx", static_cast<unsigned long long>(gen()));
    }
    t.dir.store(dir);
    fd = openat(dir, t.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      t.dir.store(-1);
      if (errno != EEXIST) return std::string("cannot write in the cache: ") + strerror(errno);
    }
  }
  if (fd < 0) return "cannot make a file in the cache";
  std::string why;
  for (size_t done = 0; done < bytes.size() && why.empty();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) why = std::string("cannot write in the cache: ") + strerror(n < 0 ? errno : ENOSPC);
    else done += static_cast<size_t>(n);
  }
  if (why.empty() && fsync(fd) != 0) why = std::string("cannot write in the cache: ") + strerror(errno);
  if (close(fd) != 0 && why.empty()) why = std::string("cannot write in the cache: ") + strerror(errno);
  if (why.empty() && renameat(dir, t.name, dir, name.c_str()) != 0)
    why = std::string("cannot write in the cache: ") + strerror(errno);
  if (!why.empty()) unlinkat(dir, t.name, 0);
  t.dir.store(-1);
  return why;
}

}  // namespace

void remove_download_temps() {
  for (TempSlot& t : temp_slots) {
    const int dir = t.dir.load();
    if (dir >= 0) unlinkat(dir, t.name, 0);
  }
}

std::string default_cache_dir() {
  if (const char* x = getenv("XDG_CACHE_HOME"); x && x[0] == '/') return std::string(x) + "/rnalib/pdb";
  if (const char* h = getenv("HOME"); h && h[0]) return std::string(h) + "/.cache/rnalib/pdb";
  return ".cache/rnalib/pdb";
}

std::string check_structure_bytes(const std::string& bytes, bool* mmcif) {
  std::string inflated, why;
  const bool gz = is_gzip(bytes);
  if (gz && !gunzip(bytes, inflated, &why)) return why;
  const std::string& text = gz ? inflated : bytes;
  if (mmcif) *mmcif = is_mmcif(text);
  if (is_mmcif(text)) {
    std::string pdb;
    if (!mmcif_to_pdb(text, "entry", pdb, nullptr, &why)) return why;
    return "";
  }
  bool atoms = false;
  for_each_line(text, [&](std::string_view line) { atoms = atoms || starts_with(line, "ATOM  "); });
  if (atoms) return "";
  const std::string_view start = trim(std::string_view(text).substr(0, 512));
  if (starts_with(start, "<")) return "an HTML page, not a structure file";
  return "neither mmCIF nor PDB text with ATOM records";
}

std::vector<EntryFile> download_entries(const std::vector<std::string>& ids, const DownloadOptions& o) {
  const char* prog = program_name().c_str();
  std::vector<EntryFile> out(ids.size());
  if (ids.empty()) return out;
  if (o.cache.empty()) die("%s: no cache directory (--cache is empty)\n", prog);
  std::string why;
  if (mkdir(o.cache.c_str(), 0777) != 0 && errno != EEXIST) {
    // The parents too, as mkdir -p.
    std::error_code ec;
    std::filesystem::create_directories(o.cache, ec);
    if (ec) die("%s: cannot make the cache %s: %s\n", prog, o.cache.c_str(), ec.message().c_str());
  }
  const int root = open(o.cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) die("%s: cannot open the cache %s: %s\n", prog, o.cache.c_str(), strerror(errno));
  const std::string shown = o.cache.back() == '/' ? o.cache : o.cache + "/";

  // The folders first, once each: the threads then only read the table.
  std::vector<std::string> subs;
  for (const std::string& id : ids) subs.push_back(subdir_of(id));
  std::vector<std::string> names = subs;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<int> fds(names.size());
  for (size_t k = 0; k < names.size(); ++k)
    if ((fds[k] = open_cache_dir(root, names[k], &why)) < 0)
      die("%s: cannot write into the cache %s%s: %s\n", prog, shown.c_str(), names[k].c_str(), why.c_str());
  auto dir_of = [&](size_t i) { return fds[std::lower_bound(names.begin(), names.end(), subs[i]) - names.begin()]; };

  Progress& progress = terminal_progress();
  progress.begin({"downloading", ids.size(), true, true, true});
  std::atomic<size_t> next{0};
  auto work = [&](int slot) {
    Fetcher fetcher;
    std::string body;
    for (size_t i; (i = next.fetch_add(1)) < ids.size();) {
      EntryFile& e = out[i];
      e.id = ids[i];
      const int dir = dir_of(i);
      std::string name = cached_name(dir, e.id);
      if (!name.empty()) {
        e.state = EntryFile::reused;
      } else {
        bool cif = false;
        auto check = [&](const std::string& bytes) { return check_structure_bytes(bytes, &cif); };
        const FetchResult r = fetcher.fetch(entry_url(o.url_pattern, e.id), body, o.fetch, check);
        if (!r.ok) {
          e.error = r.error + (r.tries > 1 ? " (after " + std::to_string(r.tries) + " tries)" : "");
        } else {
          name = e.id + (cif ? ".cif" : ".pdb") + (is_gzip(body) ? ".gz" : "");
          e.error = put_file(dir, slot, name, body);
          if (e.error.empty()) e.state = EntryFile::fetched;
        }
      }
      if (e.state != EntryFile::failed) e.path = shown + subs[i] + "/" + name;
      progress.advance(e.state == EntryFile::failed);
      if (e.state == EntryFile::failed) progress.message(std::string(prog) + ": " + e.id + ": " + e.error + "\n");
    }
  };
  const int jobs = std::clamp(o.jobs, 1, std::min<int>(max_jobs, static_cast<int>(ids.size())));
  std::vector<std::thread> threads;
  for (int t = 1; t < jobs; ++t) threads.emplace_back(work, t);
  work(0);
  for (std::thread& t : threads) t.join();
  progress.end();
  for (int fd : fds) close(fd);
  close(root);
  return out;
}
