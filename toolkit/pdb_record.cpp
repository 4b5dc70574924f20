#include "toolkit/pdb_record.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Columns from..from+n-1 (1-based), fewer when the line is shorter.
std::string_view cols(std::string_view line, size_t from, size_t n) {
  if (line.size() < from) return {};
  return line.substr(from - 1, n);
}

char col(std::string_view line, size_t at) { return line.size() >= at ? line[at - 1] : ' '; }

// A number of a fixed-column field; false when the field is blank or not a number.
bool field_number(std::string_view field, double* v) {
  field = trim(field);
  if (field.empty() || field.size() > 31) return false;
  char buf[32];
  field.copy(buf, field.size());
  buf[field.size()] = '\0';
  char* end;
  *v = strtod(buf, &end);
  return *end == '\0' && std::isfinite(*v);
}

}  // namespace

std::string aligned_atom_name(std::string_view name, std::string_view element) {
  std::string s;
  const char first = !name.empty() && name[0] >= 'a' && name[0] <= 'z' ? name[0] - 32 : name.empty() ? ' ' : name[0];
  const char el = element.size() == 1 && element[0] >= 'a' && element[0] <= 'z' ? element[0] - 32
                  : element.size() == 1                                       ? element[0]
                                                                              : '\0';
  if (el != '\0' && el == first && name.size() < 4) s += ' ';
  s += name;
  s.resize(4, ' ');
  return s;
}

std::string format_pdb_record(const PdbRecord& r) {
  char occ[8] = "      ", b[8] = "      ";
  if (r.have_occupancy) snprintf(occ, sizeof occ, "%6.2f", r.occupancy);
  if (r.have_b) snprintf(b, sizeof b, "%6.2f", r.b);
  char buf[160];
  const int n = snprintf(buf, sizeof buf, "%-6s%5.5s %-4.4s%c%3.3s%2.2s%4.4s%c   %8.3f%8.3f%8.3f%s%s          %2.2s%-2.2s",
                         r.het ? "HETATM" : "ATOM", r.serial.c_str(), r.name.c_str(), r.altloc, r.resname.c_str(),
                         r.chain.c_str(), r.seq.c_str(), r.icode, r.xyz[0], r.xyz[1], r.xyz[2], occ, b,
                         r.element.c_str(), r.charge.c_str());
  std::string s(buf, n > 0 ? static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1 : 0);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

bool parse_pdb_record(std::string_view line, PdbRecord& r) {
  r = PdbRecord{};
  r.het = line.substr(0, 6) == "HETATM";
  if (line.size() < 54) return false;
  // Free format from column 31, as the structure readers take it: numbers
  // that touch still separate at the sign.
  std::string coord(line.substr(30));
  const char* p = coord.c_str();
  for (int k = 0; k < 3; ++k) {
    char* end;
    r.xyz[k] = strtod(p, &end);
    if (end == p || !std::isfinite(r.xyz[k])) return false;
    p = end;
  }
  r.serial = trim(cols(line, 7, 5));
  r.name = cols(line, 13, 4);
  r.name.resize(4, ' ');
  r.altloc = col(line, 17);
  r.resname = trim(cols(line, 18, 3));
  r.chain = cols(line, 21, 2);
  r.chain.resize(2, ' ');
  r.seq = trim(cols(line, 23, 4));
  r.icode = col(line, 27);
  r.have_occupancy = field_number(cols(line, 55, 6), &r.occupancy);
  r.have_b = field_number(cols(line, 61, 6), &r.b);
  r.element = trim(cols(line, 77, 2));
  r.charge = trim(cols(line, 79, 2));
  return true;
}
