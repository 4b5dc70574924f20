#include "formats/potential_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/escape.h"
#include "common/file.h"
#include "common/text.h"
#include "scoring/potential.h"

namespace {

// A line as a message quotes it: escaped, and cut where it runs long.
std::string quoted(std::string_view line) {
  const size_t most = 60;
  std::string s = escape_name(line.substr(0, most));
  return "\"" + s + (line.size() > most ? "...\"" : "\"");
}

}  // namespace

std::string potential_shape_error(const std::string& path) {
  const std::string shown = escape_name(path);
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "cannot read the potential " + shown + ": " + strerror(EISDIR);
  const File file(path.c_str(), "r");
  if (!file.get()) return "cannot read the potential " + shown + ": " + strerror(errno);
  std::string header, row;
  const bool have_header = read_line(file.get(), header);
  const bool have_row = have_header && read_line(file.get(), row);
  if (ferror(file.get())) return "cannot read the potential " + shown + ": " + strerror(errno);
  const std::string what = shown + " is not a pair-potential file (line ";
  if (!have_header) return what + "1: the file is empty)";
  const std::string_view h = chomp(header);
  if (h.find(':') == std::string_view::npos)
    return what + "1: " + quoted(h) + " is not a block header such as \"bin 0: 0.0-0.5 A\")";
  if (!have_row) return what + "2: the file ends where the first row of counts was expected)";
  std::vector<int32_t> counts(nkind);
  const char* bad = nullptr;
  const std::string r(chomp(row));
  const int n = scan_counts(r.c_str(), counts.data(), nkind, &bad);
  if (n != nkind || r.find('\0') != std::string::npos)
    return what + "2: " + quoted(r) + " holds " + std::to_string(n) + " counts where a row holds " +
           std::to_string(nkind) + ")";
  return "";
}
