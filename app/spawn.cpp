#include "app/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { close_now(); }
  void close_now() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// The programs under way, so that stop_children can end them. A program is
// entered under the lock with its start and left only after it has exited
// but before it is reaped, so no pid here can belong to another process.
struct Child {
  pid_t pid;
  bool own_group;
};
std::mutex& children_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: a signal may come during exit
  return *m;
}
std::vector<Child>& children() {
  static std::vector<Child>* c = new std::vector<Child>;
  return *c;
}
bool stopping = false;

void kill_child(pid_t pid, bool own_group) { kill(own_group ? -pid : pid, SIGKILL); }

void forget_child(pid_t pid) {
  std::lock_guard<std::mutex> lock(children_mutex());
  std::vector<Child>& c = children();
  for (size_t i = 0; i < c.size(); ++i)
    if (c[i].pid == pid) {
      c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
}

// Milliseconds until the deadline, at least 0; -1 without one.
int ms_left(bool limited, std::chrono::steady_clock::time_point deadline) {
  if (!limited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // One more millisecond, so that a poll that wakes at the deadline finds it passed.
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

struct Pipes {
  Fd out_r, out_w, err_r, err_w;
};

// Close-on-exec, so that a child started by another thread at the same time
// does not hold our write ends open.
bool make_pipes(Pipes& p, std::string* error) {
  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0) {
    *error = strerror(errno);
    return false;
  }
  p.out_r.fd = outp[0];
  p.out_w.fd = outp[1];
  if (pipe2(errp, O_CLOEXEC) != 0) {
    *error = strerror(errno);
    return false;
  }
  p.err_r.fd = errp[0];
  p.err_w.fd = errp[1];
  return true;
}

// Starts argv[0] from PATH with standard input from /dev/null and the output
// streams into the pipes, and enters it among the children; 0 or an errno value.
// Forked by hand rather than spawned, so that the child asks to be killed
// when its parent dies: a SIGKILL of the caller, which no handler sees, must
// not leave a TMalign running on under init until its own end.
int spawn_child(const std::vector<std::string>& argv, const RunLimits& limits, const Pipes& p, pid_t* pid) {
  // Everything the child needs is made before the fork: after it, in a
  // program of several threads, only async-signal-safe calls are allowed.
  const std::string exe = find_in_path(argv[0]);
  if (exe.empty()) return ENOENT;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];  // the child's exec error; closed by a successful exec
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = getpid();
  // No signal reaches the child before it has set its own dispositions.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = 0;
  {
    std::lock_guard<std::mutex> lock(children_mutex());
    if (stopping) {
      rc = ECANCELED;
    } else {
      *pid = fork();
      if (*pid == 0) {
        close(report[0]);
        // The child starts with no signal blocked or ignored, whatever the
        // caller has blocked or handled for its own handling of signals.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
        if (limits.own_group) setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int err = 0;
        // The parent may have died before the request was made.
        if (getppid() != parent) _exit(127);
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(p.out_w.fd, 1) < 0 || dup2(p.err_w.fd, 2) < 0) err = errno;
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (err == 0) {
          execv(exe.c_str(), args.data());
          err = errno;
        }
        while (write(report[1], &err, sizeof err) < 0 && errno == EINTR) {
        }
        _exit(127);
      }
      if (*pid < 0) rc = errno;
      else children().push_back({*pid, limits.own_group});
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(report[1]);
  if (rc == 0) {
    int err = 0;
    ssize_t got;
    while ((got = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof err)) {
      // Never started: forgotten once it has exited, then reaped.
      siginfo_t info{};
      while (waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      forget_child(*pid);
      int st;
      while (waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
      }
      rc = err != 0 ? err : ENOEXEC;
    }
  }
  close(report[0]);
  return rc;
}

// Both pipes at once, until they close, the deadline passes or the output
// grows past its cap: a program that fills one while we wait on the other
// would otherwise block for ever.
void read_output(Pipes& p, const RunLimits& limits, bool limited, Clock::time_point deadline, ProcResult& r) {
  pollfd fds[2] = {{p.out_r.fd, POLLIN, 0}, {p.err_r.fd, POLLIN, 0}};
  std::string* sink[2] = {&r.out, &r.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0 && !r.timed_out && !r.overflowed) {
    const int wait = ms_left(limited, deadline);
    if (wait == 0) {
      r.timed_out = true;
      break;
    }
    const int n = poll(fds, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sink[k]->append(buf, static_cast<size_t>(got));
        if (limits.max_output > 0 && r.out.size() + r.err.size() > limits.max_output) r.overflowed = true;
      } else if (got == 0 || errno != EINTR) {
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
}

// The child may go on after closing its output: waits for its end, still
// within the limit (killing it once the limit has passed), then reaps it. It
// stays a zombie (WNOWAIT) until it is forgotten, so its pid cannot be reused
// while stop_children may still signal it.
void reap_child(pid_t pid, const RunLimits& limits, bool limited, Clock::time_point deadline, ProcResult& r) {
  bool killed = r.timed_out || r.overflowed;
  if (killed) kill_child(pid, limits.own_group);
  for (long sleep_us = 500;;) {
    siginfo_t info{};
    const bool block = killed || !limited;
    const int w = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (w == 0 && info.si_pid == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) break;  // reaped already by stop_children
    if (ms_left(limited, deadline) == 0) {
      r.timed_out = killed = true;
      kill_child(pid, limits.own_group);
      continue;
    }
    usleep(static_cast<useconds_t>(sleep_us));
    sleep_us = std::min(sleep_us * 2, 50000L);
  }
  forget_child(pid);
  int st = 0;
  pid_t w;
  while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (w == pid) {
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  }
}

}  // namespace

ProcResult run_program(const std::vector<std::string>& argv, const RunLimits& limits) {
  ProcResult r;
  if (argv.empty()) {
    r.error = "no program named";
    return r;
  }
  Pipes p;
  if (!make_pipes(p, &r.error)) return r;
  pid_t pid;
  const int rc = spawn_child(argv, limits, p, &pid);
  if (rc != 0) {
    r.error = strerror(rc);
    return r;
  }
  r.started = true;
  p.out_w.close_now();
  p.err_w.close_now();
  const bool limited = limits.seconds > 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(limits.seconds, 1e9)));
  read_output(p, limits, limited, deadline, r);
  reap_child(pid, limits, limited, deadline, r);
  return r;
}

void stop_children() {
  // The lock is kept: no program starts and none is forgotten from now on.
  children_mutex().lock();
  stopping = true;
  for (const Child& c : children()) kill_child(c.pid, c.own_group);
  for (const Child& c : children()) {
    int st;
    while (waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  children().clear();
}

std::string find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* env = getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir.assign(1, '.');
    const std::string cand = dir + "/" + name;
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

std::string safe_arg(const std::string& path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}
