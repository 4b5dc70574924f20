// Running an outside program (TMalign, gemmi) without a shell: the argument
// vector goes to the program as it is, so no file name can change what runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ProcResult {
  bool started = false;   // false: the program could not be run (see error)
  int status = -1;        // exit status, or 128 + signal number
  int signal = 0;         // the signal that ended it, or 0
  bool timed_out = false;    // stopped at the time limit
  bool overflowed = false;   // stopped for writing more than the output limit
  std::string out, err;   // what it wrote to standard output and error
  std::string error;      // why it could not be run, when !started
};

struct RunLimits {
  double seconds = 0.0;     // > 0: the program's process group is killed after that long
  size_t max_output = 0;    // > 0: killed when both streams together exceed this many bytes
  // Runs it in a process group of its own, which stop_children can end; a
  // terminal's Ctrl-C then reaches it only through its caller.
  bool own_group = false;
};

// Runs argv[0], looked up in PATH, with standard input from /dev/null and
// both output streams captured, within the limits. Safe to call from several
// threads at once. A program stopped at a limit is killed with its process
// group (own_group) and waited for.
ProcResult run_program(const std::vector<std::string>& argv, const RunLimits& limits = {});

// Kills the process group of every own_group program run_program is running
// and waits for them; no program starts after it. For the end of a run on a
// signal.
void stop_children();

// The path of an executable file of that name in PATH, or "" when none.
std::string find_in_path(const std::string& name);

// A path that no program will take for an option: "./" before a relative
// path that begins with '-'.
std::string safe_arg(const std::string& path);
