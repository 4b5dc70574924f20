#include "library/index.h"

#include <fstream>
#include <sstream>

#include "common/text.h"
#include "search/align.h"
#include "app/program.h"
#include "types/restype.h"
#include "common/path.h"

std::vector<IndexRow> read_library_index(const std::string& libdir) {
  std::vector<IndexRow> rows;
  const std::string path = join_path(libdir, "index.tsv");
  std::ifstream in(path);
  if (!in) die("%s: no index.tsv in %s\n", program_name().c_str(), libdir.c_str());
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split_at(line, '\t');
    if (f.size() < 6) die("%s: %s: short line %s\n", program_name().c_str(), path.c_str(), line.c_str());
    IndexRow r{f[0], f[1], {}};
    std::istringstream w(f[5]);
    for (std::string label; w >> label;) r.binding.insert(label);
    rows.push_back(std::move(r));
  }
  return rows;
}
