// Text helpers that every reader of the scorer's side shares, each with one
// meaning. bindres keeps its own: it links nothing of the scorer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// White space as isspace has it in the C locale, whatever the locale.
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// White space removed at both ends.
std::string_view trim(std::string_view s);

// Blanks and tabs removed at both ends: a fixed-column field of a PDB line,
// whose other control characters belong to the field.
std::string_view trim_blanks(std::string_view s);

// The line end ("\n", "\r\n", any run of both) removed.
std::string_view chomp(std::string_view line);

// The words of a text, split at white space.
std::vector<std::string_view> split_words(std::string_view s);

// The fields of s between the separators: n separators give n + 1 fields.
std::vector<std::string> split_at(std::string_view s, char sep);

// The first word of s, removed from it with the white space before it; empty
// when none is left.
std::string_view next_word(std::string_view& s);

// Whether s begins with prefix.
inline bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The shortest decimal that reads back as v ("0.401", "0.3", "15"): a
// constant as a help text states it.
std::string shortest_decimal(double v);

// Reads one whole line, its line end included, however long. Returns false at
// the end of the stream with nothing read, or on a read error (ferror tells).
bool read_line(FILE* in, std::string& line);

// Calls f with each line of a text, line ends removed.
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(chomp(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}
