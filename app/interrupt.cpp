#include "app/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/program.h"
#include "app/progress.h"
#include "app/spawn.h"

namespace {

// Never destroyed: a signal may come while the program exits.
std::recursive_mutex& paths_mutex() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}
std::vector<std::string>& paths() {
  static std::vector<std::string>* p = new std::vector<std::string>;
  return *p;
}

[[noreturn]] void end_run(int sig) {
  // Waits for a step under a SignalHold, then keeps every other thread from
  // changing the list.
  paths_mutex().lock();
  stop_children();
  std::error_code ec;
  for (auto it = paths().rbegin(); it != paths().rend(); ++it) std::filesystem::remove_all(*it, ec);
  const std::string name = program_name().empty() ? "stopped" : program_name();
  terminal_progress().message(name + ": " + (sig == SIGINT ? "interrupted (SIGINT)" : "terminated (SIGTERM)") +
                                  "; stopped, temporary files removed\n", true);
  _exit(128 + sig);
}

}  // namespace

void stop_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    end_run(sig);
  }).detach();
}

void remove_on_signal(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(paths_mutex());
  paths().push_back(path);
}

void keep_on_signal(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(paths_mutex());
  std::vector<std::string>& p = paths();
  const auto it = std::find(p.rbegin(), p.rend(), path);
  if (it != p.rend()) p.erase(std::next(it).base());
}

SignalHold::SignalHold() { paths_mutex().lock(); }
SignalHold::~SignalHold() { paths_mutex().unlock(); }
