// Running an outside program (TMalign, gemmi) without a shell: the argument
// vector goes to the program as it is, so no file name can change what runs.
#pragma once

#include <string>
#include <vector>

struct ProcResult {
  bool started = false;   // false: the program could not be run (see error)
  int status = -1;        // exit status, or 128 + signal number
  std::string out, err;   // everything it wrote to standard output and error
  std::string error;      // why it could not be run, when !started
};

// Runs argv[0], looked up in PATH, with standard input from /dev/null and
// both output streams captured. Safe to call from several threads at once.
ProcResult run_program(const std::vector<std::string>& argv);

// The path of an executable file of that name in PATH, or "" when none.
std::string find_in_path(const std::string& name);

// A path that no program will take for an option: "./" before a relative
// path that begins with '-'.
std::string safe_arg(const std::string& path);
