#include "library/index.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/escape.h"
#include "common/file.h"
#include "common/text.h"
#include "search/align.h"
#include "app/program.h"
#include "types/restype.h"
#include "common/path.h"

namespace {

bool is_count(std::string_view s) {
  return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool has_control(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

bool parse_index_row(std::string_view line, IndexRow& row, std::string* why) {
  const std::vector<std::string> f = split_at(line, '\t');
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  // Six fields, or ten with where the template came from (entry, method,
  // resolution, release date), as libraries have been written.
  if (f.size() != 6 && f.size() != 10) return fail(std::to_string(f.size()) + " fields, not 6 or 10");
  if (f[0].empty() || has_control(f[0]) || f[0].find('/') != std::string::npos || f[0] == "." || f[0] == "..")
    return fail("no template name in its first field");
  if (!is_count(f[3]) || !is_count(f[4])) return fail("its residue counts (fields 4 and 5) are not whole numbers");
  for (const std::string& field : f)
    if (has_control(field)) return fail("a control character");
  row = IndexRow{f[0], f[1], {}};
  std::string_view labels = f[5];
  for (std::string_view w; !(w = next_word(labels)).empty();) row.binding.emplace(w);
  return true;
}

std::vector<IndexRow> read_library_index(const std::string& libdir) {
  std::vector<IndexRow> rows;
  const std::string path = join_path(libdir, "index.tsv");
  std::string text, why;
  if (!read_regular_file(path, text, &why))
    die("%s: cannot read the index %s: %s\n", program_name().c_str(), escape_name(path).c_str(), why.c_str());
  int lineno = 0;
  for_each_line(text, [&](std::string_view line) {
    ++lineno;
    if (line.empty() || line[0] == '#') return;
    IndexRow r;
    if (!parse_index_row(line, r, &why))
      die("%s: %s line %d is not a row of the index (%s): %s; rnalib rewrites it when the library is built again\n",
          program_name().c_str(), escape_name(path).c_str(), lineno, why.c_str(), escape_name(line).c_str());
    rows.push_back(std::move(r));
  });
  return rows;
}
