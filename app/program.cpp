#include "app/program.h"

#include <sched.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <new>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "app/spawn.h"
#include "types/restype.h"

#ifndef RNA_VERSION
#define RNA_VERSION "unknown"
#endif
#include "git_commit.h"  // RNA_GIT_COMMIT, written by app/git_commit.cmake at every build

namespace {
std::string the_program_name;

// An allocation that fails where nothing catches it (a structure too large
// for the memory a limit leaves) ends the program with a message and status
// 1, its temporaries removed, instead of an abort.
[[noreturn]] void on_uncaught_exception() {
  try {
    if (const std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    die("%s: out of memory\n", the_program_name.c_str());
  } catch (const std::exception& e) {
    fprintf(stderr, "%s: %s\n", the_program_name.c_str(), e.what());
  } catch (...) {
  }
  abort();
}

}  // namespace

const std::string& program_name() { return the_program_name; }
const char* project_version() { return RNA_VERSION; }
const char* project_commit() { return RNA_GIT_COMMIT; }
void set_program_name(std::string name) {
  the_program_name = std::move(name);
  std::set_terminate(on_uncaught_exception);
}

namespace {

// The word after "Version " in a program's output, or "".
std::string version_in(const std::string& text) {
  const std::string key = "Version ";
  const size_t at = text.rfind(key);
  if (at == std::string::npos) return "";
  size_t end = at + key.size();
  while (end < text.size() && !isspace(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(at + key.size(), end - at - key.size());
}

}  // namespace

std::string tmalign_version() {
  // It answers at once; a TMalign that does not must not hold up the caller.
  RunLimits limits;
  limits.seconds = 10;
  limits.max_output = 1 << 20;
  limits.own_group = true;
  // Debian's build prints its version for -v, not with its usage text; other
  // builds may print it with the usage only.
  ProcResult r = run_program({"TMalign", "-v"}, limits);
  if (!r.started) return "TMalign not installed (Debian package tm-align)";
  std::string v = version_in(r.out + r.err);
  if (v.empty()) {
    r = run_program({"TMalign"}, limits);
    if (r.started) v = version_in(r.out + r.err);
  }
  return v.empty() ? "TMalign (version not reported)" : "TMalign " + v;
}

int finish_output() {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: cannot write to standard output: %s\n", program_name().c_str(), strerror(errno));
    return 1;
  }
  return 0;
}

int available_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}
