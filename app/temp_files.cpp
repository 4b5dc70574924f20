#include "app/temp_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace {

// The pid namespace, so that a run in another container sharing TMPDIR,
// whose pids mean other processes, is never taken for a dead one of ours.
std::string pid_namespace() {
  std::error_code ec;
  const std::string link = fs::read_symlink("/proc/self/ns/pid", ec).string();  // "pid:[4026531836]"
  std::string digits;
  for (char c : link)
    if (c >= '0' && c <= '9') digits += c;
  return digits.empty() ? "0" : digits;
}

std::string temp_dir() {
  const char* tmp = getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

const std::string& prefix() {
  static const std::string p = "rna." + pid_namespace() + ".";
  return p;
}

}  // namespace

int remove_stale_temporaries(const std::string& dir) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, prefix().size(), prefix()) != 0) continue;
    const size_t end = name.find('.', prefix().size());
    if (end == std::string::npos || end == prefix().size()) continue;
    const std::string digits = name.substr(prefix().size(), end - prefix().size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0 || st.st_uid != getuid()) continue;
    // Alive, or not ours to judge: kept.
    if (pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    if (fs::remove_all(e.path(), rm) > 0) ++removed;
  }
  return removed;
}

std::string temp_template(std::string_view what, std::string_view suffix) {
  static std::once_flag swept;
  std::call_once(swept, [] { remove_stale_temporaries(temp_dir()); });
  return temp_dir() + "/" + prefix() + std::to_string(getpid()) + "." + std::string(what) + ".XXXXXX" +
         std::string(suffix);
}
