// The text files of fitted numbers the tools read (the structure predictor's
// model, the call trees): numbers written so that they read back the same,
// and a reader of their lines that says where it stopped and why.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The shortest text that reads back as the same number.
std::string exact_number(double v);
// A finite number and nothing else.
bool parse_finite(std::string_view word, double& v);
// Digits only, at most 18 of them, and not above most.
bool parse_count(std::string_view word, long& v, long most = 999999999999999999L);

// The whole of a file; false, with "cannot read the WHAT PATH: reason".
bool read_whole_file(const std::string& path, const char* what, std::string& text, std::string* why);
// A checksum of a file's bytes (64-bit FNV-1a, 16 hexadecimal digits): what
// a model records of the files it was fitted with, to know them again.
std::string text_checksum(std::string_view text);
// The checksum of a whole file; false, with why, as read_whole_file.
bool file_checksum(const std::string& path, const char* what, std::string& checksum, std::string* why);
// Where a file's feature names first part from the program's, as the message
// that asks to retrain says it.
std::string feature_difference(const std::vector<std::string>& theirs, const std::vector<std::string>& ours);

// A file's lines, read one at a time: each failure returns false with why as
// "PATH:LINE: what".
struct ModelLines {
  ModelLines(std::string_view text, std::string path, std::string* why);
  // The first line, "FORMAT VERSION"; not_this names what the file is not,
  // of_kind what it is of another version. Versions from oldest up to
  // version are read (oldest 0: version only), the one read into *got.
  bool header(const char* format, int version, const char* not_this, const char* of_kind, int oldest = 0,
              int* got = nullptr);
  // The comment lines ('#') that follow, without their '#' and trailing blanks.
  void comments(std::vector<std::string>& out);
  // The next line's words into w: they must start with key and be n in all.
  bool next(const char* key, size_t n, const char* form);
  bool real(std::string_view word, double& v, const char* what);
  bool fail(size_t line, const std::string& what);

  std::vector<std::string_view> lines;
  size_t at = 0;  // lines read
  std::vector<std::string_view> w;
  std::string path;
  std::string* why;
};
