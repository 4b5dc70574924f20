// Residue and atom type library: every residue type the system knows, its
// atoms (each with a library-wide atom kind) and its bonds, loaded once from
// aminorna.dat. Also the one fatal-error helper of the scorer's units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Atomtype {
  int kind = 0;       // running number over all atom lines of the file, from 0
  std::string name;   // as written in the file, e.g. "C5M", "O1P"
};

struct Restype {
  int id = 0;                      // position in PRtype
  std::string name;                // three letters for amino acids, one for nucleotides
  std::vector<std::string> bond1;  // bond k joins bond1[k] and bond2[k]
  std::vector<std::string> bond2;
  std::vector<Atomtype> atoms;     // in file order
};

extern std::vector<Restype> PRtype;

// Loads the type file into PRtype (which must be empty). Returns false, after
// the "Warning, Fail to open file" message, when the file cannot be opened.
// Malformed atom lines are fatal.
bool initPRtypes(std::string path);

// The type of a residue name, -1 when the library lacks it; resDefine_all
// also says so on standard error.
int find_restype(std::string_view name);
int resDefine_all(std::string name);
int atomDefine_all(std::string res, std::string atom);
int getkind_res(std::string name);

// Loads the library from datadir() + "aminorna.dat" if PRtype is still empty.
// A library that cannot be opened is fatal: nothing can be typed without it.
void load_prtypes();

// The data directory prefix, with its trailing slash: the value of DATADIR
// when it is set, otherwise the bundled data directory (installed next to the
// program, or the source tree's data/ for programs run from the build tree).
std::string datadir();

// The value of the environment variable name, into *v: false when it is not
// set. A value that is not one finite number (blanks around it aside) is
// fatal, with the program's and the variable's name: read as 0 it would turn
// energies around without a word.
bool env_number(const char* name, double* v);

// Writes the printf-formatted message to standard error (no newline added) and
// ends the program with exit status 1 through exit(), so standard output is
// flushed. In fuzzing builds (RNA_DIE_THROWS) it throws Fatal instead.
[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct Fatal {
  std::string message;
};

// While one lives on a thread, die() on that thread throws Fatal instead of
// ending the program: a batch of queries keeps one query's fatal error to
// that query.
class DieThrows {
 public:
  DieThrows();
  ~DieThrows();
  DieThrows(const DieThrows&) = delete;
  DieThrows& operator=(const DieThrows&) = delete;

 private:
  bool before_;
};

// Flushes standard output and turns a failed write into exit status 1.
// Programs call it before returning 0, so that a full disk is not success.
int finish_stdout();
