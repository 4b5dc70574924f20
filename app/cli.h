// The command line of the tools built on toolkit/: CLI11 parses, and this unit
// gives every program the same help, --version, usage errors and -j.
//
//   -h, --help   the usage line, the operands, one line per option with its
//                default and what goes to standard output; exit status 0
//   --version    the program, the project's version and commit, and the
//                versions of TMalign and gemmi where the program uses them
//   usage error  "PROGRAM: what was wrong" and "Try 'PROGRAM --help'." on
//                standard error, exit status 2
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "app/program.h"

// What a program's --version reports beside the project's own version.
enum Reports : unsigned { reports_tmalign = 1u, reports_gemmi = 2u };

struct ProgramInfo {
  std::string name;     // the program; the first word of each of its messages
  std::string usage;    // the synopsis after "Usage: "; further forms on further lines
  std::string purpose;  // one sentence
  std::string output;   // what goes to standard output
  unsigned reports = 0; // reports_tmalign | reports_gemmi
};

// The bounds of -j/--jobs, the same for every program.
constexpr int max_jobs = 1024;

class CommandLine {
 public:
  // Also makes info.name the program's name for messages.
  explicit CommandLine(ProgramInfo info);

  // Operands and further options are added to it directly; give every value
  // option a default_str (it is shown in the help) and a type_name.
  CLI::App& app() { return app_; }

  // -j/--jobs N: 1 to max_jobs, default the cores available.
  CLI::Option* add_jobs(int& jobs);
  // A whole number from lo to hi; names as CLI11 takes them ("-n", "-n,--top").
  CLI::Option* add_count(const std::string& names, int& value, int lo, int hi, const std::string& description);
  // A number from lo to hi.
  CLI::Option* add_number(const std::string& names, double& value, double lo, double hi,
                          const std::string& description);

  // Parses the command line. --help and --version print and exit 0; a usage
  // error exits 2.
  void parse(int argc, char** argv);
  // A usage error found after parsing (a value the parser cannot judge).
  [[noreturn]] void usage_error(const std::string& what) const;

  std::string help() const;
  std::string version() const;

 private:
  ProgramInfo info_;
  CLI::App app_;
};
