#include "common/text.h"

#include <charconv>

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view chomp(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  for (std::string_view w; !(w = next_word(s)).empty();) words.push_back(w);
  return words;
}

std::vector<std::string> split_at(std::string_view s, char sep) {
  std::vector<std::string> fields;
  // For "a,,b" split at commas the loop stores "a" and "", and the rest, "b", follows after it; an
  // empty text gives one empty field.
  for (size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + 1)) fields.emplace_back(s.substr(0, at));
  fields.emplace_back(s);
  return fields;
}

std::string_view next_word(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  const size_t start = i;
  while (i < s.size() && !is_space(s[i])) ++i;
  const std::string_view w = s.substr(start, i - start);
  s.remove_prefix(i);
  return w;
}

bool read_line(FILE* in, std::string& line) {
  line.clear();
  int c;
  while ((c = getc(in)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  // A last line without a newline still counts; one cut short by a read error returns false,
  // though its characters stay in line.
  return !line.empty() && !ferror(in);
}

std::string shortest_decimal(double v) {
  char b[32];
  const auto r = std::to_chars(b, b + sizeof b, v);
  return std::string(b, r.ptr);
}
