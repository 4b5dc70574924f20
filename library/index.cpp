#include "library/index.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>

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
  row = IndexRow{f[0], f[1], {}, f.size() == 10 && f[6] != "-" ? f[6] : ""};
  std::string_view labels = f[5];
  for (std::string_view w; !(w = next_word(labels)).empty();) row.binding.emplace(w);
  return true;
}

bool parse_journal(std::string_view text, std::vector<JournalChange>& changes, std::string* why) {
  changes.clear();
  int lineno = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;  // unfinished when its run was killed
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++lineno;
    JournalChange c;
    std::string reason;
    IndexRow r;
    if (line.size() > 2 && line.substr(0, 2) == "+\t" && parse_index_row(line.substr(2), r, &reason)) {
      c.name = r.name;
      c.row = line.substr(2);
    } else if (line.size() > 2 && line.substr(0, 2) == "-\t" && !has_control(line.substr(2))) {
      c.removed = true;
      c.name = line.substr(2);
    } else {
      if (why)
        *why = "line " + std::to_string(lineno) + " is not a change of the index (" +
               (reason.empty() ? std::string("not '+' or '-' and a tab") : reason) + "): " + escape_name(line);
      return false;
    }
    changes.push_back(std::move(c));
  }
  return true;
}

namespace {

// The identity of the index file, by which a reader sees that rnalib put a
// new one in place while it read the journal.
bool index_identity(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

}  // namespace

std::vector<IndexRow> read_library_index(const std::string& libdir) {
  const std::string path = join_path(libdir, "index.tsv"), journal = join_path(libdir, journal_file_name);
  const char* prog = program_name().c_str();
  // The index and then its journal: a run that folds the journal into a new
  // index between the two reads is seen by the index having been replaced,
  // and both are read again.
  for (int tries = 0;; ++tries) {
    struct stat before{}, after{};
    const bool had = index_identity(path, before);
    std::vector<IndexRow> rows;
    std::string text, why;
    if (!read_regular_file(path, text, &why))
      die("%s: cannot read the index %s: %s\n", prog, escape_name(path).c_str(), why.c_str());
    int lineno = 0;
    for_each_line(text, [&](std::string_view line) {
      ++lineno;
      if (line.empty() || line[0] == '#') return;
      IndexRow r;
      if (!parse_index_row(line, r, &why))
        die("%s: %s line %d is not a row of the index (%s): %s; rnalib rewrites it when the library is built again\n",
            prog, escape_name(path).c_str(), lineno, why.c_str(), escape_name(line).c_str());
      rows.push_back(std::move(r));
    });
    std::string changes_text;
    struct stat js;
    const bool have_journal = lstat(journal.c_str(), &js) == 0;
    if (have_journal && !read_regular_file(journal, changes_text, &why)) {
      if (lstat(journal.c_str(), &js) == 0)
        die("%s: cannot read %s: %s\n", prog, escape_name(journal).c_str(), why.c_str());
      changes_text.clear();  // folded into the index meanwhile: seen below
    }
    const bool same = had && index_identity(path, after) && before.st_ino == after.st_ino &&
                      before.st_dev == after.st_dev && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
                      before.st_mtim.tv_nsec == after.st_mtim.tv_nsec && before.st_size == after.st_size;
    if (!same && tries < 20) continue;
    std::vector<JournalChange> changes;
    if (!parse_journal(changes_text, changes, &why))
      die("%s: %s %s; rnalib folds it into the index when it next runs on the library\n", prog,
          escape_name(journal).c_str(), why.c_str());
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < rows.size(); ++i) at[rows[i].name] = i;
    std::vector<bool> gone(rows.size(), false);
    for (const JournalChange& c : changes) {
      const auto it = at.find(c.name);
      if (c.removed) {
        if (it != at.end()) gone[it->second] = true, at.erase(it);
        continue;
      }
      IndexRow r;
      parse_index_row(c.row, r, nullptr);
      if (it != at.end()) {
        rows[it->second] = std::move(r);
      } else {
        at[c.name] = rows.size();
        rows.push_back(std::move(r));
        gone.push_back(false);
      }
    }
    std::vector<IndexRow> out;
    for (size_t i = 0; i < rows.size(); ++i)
      if (!gone[i]) out.push_back(std::move(rows[i]));
    return out;
  }
}
