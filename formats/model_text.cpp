#include "formats/model_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/file.h"
#include "common/text.h"

std::string exact_number(double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool parse_finite(std::string_view word, double& v) {
  if (word.empty() || word.size() > 64) return false;
  const std::string s(word);
  char* end = nullptr;
  errno = 0;
  v = strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && errno != ERANGE && std::isfinite(v);
}

bool parse_count(std::string_view word, long& v, long most) {
  if (word.empty() || word.size() > 18) return false;
  v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v <= most;
}

bool read_whole_file(const std::string& path, const char* what, std::string& text, std::string* why) {
  text.clear();
  const File file(path.c_str(), "rb");
  if (file.get()) {
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file.get())) > 0) text.append(buf, n);
    if (!ferror(file.get())) return true;
  }
  if (why) *why = std::string("cannot read the ") + what + " " + path + ": " + strerror(errno);
  return false;
}

std::string text_checksum(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

bool file_checksum(const std::string& path, const char* what, std::string& checksum, std::string* why) {
  std::string text;
  if (!read_whole_file(path, what, text, why)) return false;
  checksum = text_checksum(text);
  return true;
}

std::string feature_difference(const std::vector<std::string>& theirs, const std::vector<std::string>& ours) {
  size_t k = 0;
  while (k < theirs.size() && k < ours.size() && theirs[k] == ours[k]) ++k;
  if (k < theirs.size() && k < ours.size())
    return "feature " + std::to_string(k + 1) + " is " + theirs[k] + " where this program computes " + ours[k];
  return "it has " + std::to_string(theirs.size()) + " features where this program computes " +
         std::to_string(ours.size());
}

ModelLines::ModelLines(std::string_view text, std::string p, std::string* y) : path(std::move(p)), why(y) {
  for_each_line(text, [&](std::string_view l) { lines.push_back(l); });
}

bool ModelLines::fail(size_t line, const std::string& what) {
  if (why) *why = path + ":" + std::to_string(line) + ": " + what;
  return false;
}

bool ModelLines::header(const char* format, int version, const char* not_this, const char* of_kind, int oldest,
                        int* got) {
  const std::string expected = std::string(format) + " " + std::to_string(version);
  if (lines.empty() || split_words(lines[0]).empty() || split_words(lines[0])[0] != format)
    return fail(1, std::string(not_this) + " (its first line should be '" + expected + "')");
  w = split_words(lines[at++]);
  int read = -1;
  for (int v = oldest > 0 ? oldest : version; v <= version; ++v)
    if (w.size() == 2 && w[1] == std::to_string(v)) read = v;
  if (read < 0)
    return fail(1, std::string(of_kind) + " of another format version (" + std::string(lines[0]) +
                       "); this program reads '" + expected + "'");
  if (got) *got = read;
  return true;
}

void ModelLines::comments(std::vector<std::string>& out) {
  while (at < lines.size() && !lines[at].empty() && lines[at][0] == '#') {
    std::string_view c = lines[at++].substr(1);
    while (!c.empty() && is_space(c.back())) c.remove_suffix(1);
    out.emplace_back(c);
  }
}

bool ModelLines::next(const char* key, size_t n, const char* form) {
  if (at == lines.size()) return fail(at + 1, std::string("the file ends; expected '") + form + "'");
  w = split_words(lines[at++]);
  if (w.empty() || w[0] != key || w.size() != n) return fail(at, std::string("expected '") + form + "'");
  return true;
}

bool ModelLines::real(std::string_view word, double& v, const char* what) {
  if (!parse_finite(word, v)) return fail(at, std::string(what) + " is not a finite number: " + std::string(word));
  return true;
}
