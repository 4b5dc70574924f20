// Small helpers shared by the test suites.
#pragma once

#include <cstdio>
#include <string>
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

// Runs a shell command; returns its exit status and fills out/err.
int run(const std::string& cmd, std::string* out = nullptr, std::string* err = nullptr);

// A fatal error must leave no file open: in fuzzing builds die() throws and
// the caller goes on. Called first in a death test's statement, this notes
// the lowest free descriptor and checks it again when the fatal error ends the
// child; a file left open shows as the further line "a file was left open".
void expect_files_closed_at_exit();
