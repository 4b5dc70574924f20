// Small helpers shared by the test suites.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Whether the tests run under AddressSanitizer: the long sweeps over the
// shared complexes then take a sample.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

// Path of a complex of the shared set, or "" when the set is not present.
std::string prdb_path(const std::string& file);
bool have_prdb();

// Writes text to a new temporary file and returns its path; removed at exit.
std::string temp_file(const std::string& text, const std::string& suffix = ".txt");
// A new empty temporary directory, with a trailing slash; removed at exit.
std::string temp_dir();

std::string read_file(const std::string& path);

// The lines of a text, line ends removed.
std::vector<std::string> lines_of(const std::string& text);

// A path quoted for the shell commands the tests run (the tests' own names
// hold no single quote).
std::string q(const std::string& s);

// A FILE* reading from an in-memory text.
FILE* text_stream(const std::string& text);

// One ATOM or HETATM record, its fields named; the defaults make a usable
// atom line, and the others are set by name after the common ones.
struct AtomRecord {
  AtomRecord() = default;
  AtomRecord(std::string name_, std::string res_, char chain_, int resnum_, double x_, double y_, double z_)
      : name(std::move(name_)), res(std::move(res_)), chain(chain_), resnum(resnum_), x(x_), y(y_), z(z_) {}

  std::string record = "ATOM";
  int serial = 1;
  // Columns 13-16. A name of fewer than four characters starts in column 14,
  // as the format aligns element symbols of one letter; a name of four
  // characters, or one that begins with a blank, is the field as written.
  std::string name = "CA";
  bool name_at_column_13 = false;  // left-aligned in the field whatever its length
  char altloc = ' ';
  std::string res = "ALA";  // right-aligned in columns 18-20
  char chain = 'A';
  int resnum = 1;
  char icode = ' ';
  // Text for columns 23-27 together, right-aligned, in place of the number
  // and insertion code: "12A", or a number pushed into column 27.
  const char* number_text = nullptr;
  double x = 0, y = 0, z = 0;
  // Text written in place of a coordinate, right-aligned in its 8 columns,
  // for readers' tests that need a bad or empty field.
  const char* xtext = nullptr;
  const char* ytext = nullptr;
  const char* ztext = nullptr;
  // Without an occupancy the line ends after the coordinates (column 54).
  std::optional<double> occupancy = 1.0;
  double bfactor = 0;
  // Columns 77-78, right-aligned (blank for ""); without one the line ends
  // after the B-factor.
  const char* element = nullptr;
};

// The record's line in the columns of the PDB format, with its line end.
std::string pdb_line(const AtomRecord& a);

// Runs a shell command; returns its exit status and fills out/err.
int run(const std::string& cmd, std::string* out = nullptr, std::string* err = nullptr);

// A fatal error must leave no file open: in fuzzing builds die() throws and
// the caller goes on. Called first in a death test's statement, this notes
// the lowest free descriptor and checks it again when the fatal error ends the
// child; a file left open shows as the further line "a file was left open".
void expect_files_closed_at_exit();
