#include "formats/ca_trace.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>

#include "common/text.h"
#include "formats/residue_names.h"

namespace {

// A fixed-column field: the whole of it, blanks aside, one number, read
// without the locale (a plus sign allowed, as strtod allows it).
bool field_number(std::string_view field, double& v) {
  field = trim(field);
  if (field.size() > 1 && field[0] == '+' && field[1] != '-') field.remove_prefix(1);
  if (field.empty()) return false;
  const char* end = field.data() + field.size();
  const auto r = std::from_chars(field.data(), end, v);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(v);
}

}  // namespace

ChainTrace read_chain_trace(const std::string& pdb_path) {
  ChainTrace c;
  std::ifstream in(pdb_path);
  std::string line, key;
  bool have = false;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "ENDMDL") == 0) break;
    if (line.size() < 54 || line.compare(0, 6, "ATOM  ") != 0) continue;
    if (line.compare(17, 10, key) != 0) key = line.substr(17, 10), have = false;
    if (have || line.compare(12, 4, " CA ") != 0) continue;
    std::array<double, 3> p;
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) ok = field_number(std::string_view(line).substr(30 + 8 * k, 8), p[k]);
    if (!ok) continue;
    c.ca.push_back(p);
    c.sequence += one_letter(trim(std::string_view(line).substr(17, 3)));
    have = true;
  }
  return c;
}

CaTrace read_ca_trace(const std::string& pdb_path) { return read_chain_trace(pdb_path).ca; }
