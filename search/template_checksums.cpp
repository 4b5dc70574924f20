#include "search/template_checksums.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "common/file.h"
#include "common/path.h"
#include "common/text.h"

namespace {

const char* const cache_magic = "rnalib checksums 1\n";

struct Stamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

bool stamp_of(const std::string& path, Stamp* s) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  s->dev = static_cast<std::uint64_t>(st.st_dev);
  s->ino = static_cast<std::uint64_t>(st.st_ino);
  s->size = static_cast<std::uint64_t>(st.st_size);
  s->mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s->ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

// A file's times tick coarsely (a few ms), so a file written again just
// after its checksum was taken can keep its stamp; a stamp is trusted only
// once its file has been left alone longer than a tick.
constexpr std::int64_t settle_ns = 100'000'000;

std::int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool settled(const Stamp& s, std::int64_t at) { return at - std::max(s.mtime_ns, s.ctime_ns) >= settle_ns; }

// By device and inode, so that one file reached by two spellings of its path
// is one entry.
struct Memo {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<Stamp, std::uint64_t>> sums;
  std::set<std::string> libraries_loaded;
};

Memo& memo() {
  static Memo m;
  return m;
}

void remember(const Stamp& s, std::uint64_t sum) {
  Memo& m = memo();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.sums[{s.dev, s.ino}] = {s, sum};
}

bool parse_u64(std::string_view field, std::uint64_t* v, int base = 10) {
  if (field.empty() || field.size() > 20) return false;
  std::uint64_t x = 0;
  for (char c : field) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    if (x > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
    x = x * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  *v = x;
  return true;
}

}  // namespace

namespace {

// The checksum of path, and in *stamp the stamp it holds for; false in
// *trusted when the file was written to while it was read, or too recently
// for its stamp to tell a later change.
bool checksum_at_stamp(const std::string& path, std::uint64_t* sum, Stamp* stamp, bool* trusted) {
  *trusted = false;
  if (!stamp_of(path, stamp)) return false;
  {
    Memo& m = memo();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto it = m.sums.find({stamp->dev, stamp->ino});
    if (it != m.sums.end() && it->second.first == *stamp) {
      *sum = it->second.second;
      *trusted = true;
      return true;
    }
  }
  const std::int64_t read_at = now_ns();
  std::string text;
  if (!read_regular_file(path, text, nullptr)) return false;
  *sum = checksum64(text);
  Stamp after;
  *trusted = settled(*stamp, read_at) && stamp_of(path, &after) && after == *stamp;
  if (*trusted) remember(*stamp, *sum);
  return true;
}

}  // namespace

bool template_checksum(const std::string& path, std::uint64_t* sum) {
  Stamp stamp;
  bool trusted;
  return checksum_at_stamp(path, sum, &stamp, &trusted);
}

void load_checksum_cache(const std::string& libdir) {
  {
    Memo& m = memo();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.libraries_loaded.insert(libdir).second) return;
  }
  std::string text;
  if (!read_regular_file(join_path(libdir, checksum_cache_name), text, nullptr)) return;
  const std::string_view magic = cache_magic;
  std::string_view content;
  if (!starts_with(text, magic) || !unseal_text(text, &content)) return;
  std::vector<std::pair<Stamp, std::uint64_t>> rows;
  bool whole_cache = true;
  for_each_line(content.substr(magic.size()), [&](std::string_view line) {
    const std::vector<std::string> f = split_at(line, '\t');
    Stamp s;
    std::uint64_t mtime = 0, ctime = 0, sum = 0;
    if (f.size() != 7 || !parse_u64(f[0], &s.dev) || !parse_u64(f[1], &s.ino) || !parse_u64(f[2], &s.size) ||
        !parse_u64(f[3], &mtime) || !parse_u64(f[4], &ctime) || !parse_u64(f[5], &sum, 16) ||
        mtime > INT64_MAX || ctime > INT64_MAX) {
      whole_cache = false;
      return;
    }
    s.mtime_ns = static_cast<std::int64_t>(mtime), s.ctime_ns = static_cast<std::int64_t>(ctime);
    rows.push_back({s, sum});
  });
  if (!whole_cache) return;
  // What this process read itself stands before what the cache says.
  Memo& m = memo();
  std::lock_guard<std::mutex> lock(m.mutex);
  for (const auto& [s, sum] : rows) m.sums.try_emplace({s.dev, s.ino}, s, sum);
}

std::string checksum_cache_text(const std::string& libdir, const std::vector<std::string>& names) {
  std::string out = cache_magic;
  const std::string protdir = join_path(libdir, "protein");
  // The files just written are read once more after a tick, so that their
  // stamps can be recorded.
  bool waited = false;
  for (const std::string& name : names) {
    const std::string path = join_path(protdir, name + ".pdb");
    Stamp s;
    std::uint64_t sum = 0;
    bool trusted = false;
    if (!checksum_at_stamp(path, &sum, &s, &trusted)) continue;
    if (!trusted) {
      if (!waited) std::this_thread::sleep_for(std::chrono::nanoseconds(settle_ns));
      waited = true;
      if (!checksum_at_stamp(path, &sum, &s, &trusted) || !trusted) continue;
    }
    char line[160];
    snprintf(line, sizeof line, "%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRId64 "\t%" PRId64 "\t%016" PRIx64 "\t",
             s.dev, s.ino, s.size, s.mtime_ns, s.ctime_ns, sum);
    out.append(line).append(name).append(1, '\n');
  }
  return sealed_text(std::move(out));
}
