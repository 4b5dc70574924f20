#include "toolkit/pdb_record.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "structure/pdbline.h"

namespace {

// Columns from..from+n-1 (1-based), fewer when the line is shorter.
std::string_view cols(std::string_view line, size_t from, size_t n) {
  if (line.size() < from) return {};
  return line.substr(from - 1, n);
}

char col(std::string_view line, size_t at) { return line.size() >= at ? line[at - 1] : ' '; }

// A number of a fixed-column field; false when the field is blank or not a number.
bool field_number(std::string_view field, double* v) {
  field = trim_blanks(field);
  if (field.empty() || field.size() > 31) return false;
  char buf[32];
  field.copy(buf, field.size());
  buf[field.size()] = '\0';
  const char* p = buf;
  return read_number(p, *v) && *p == '\0' && std::isfinite(*v);
}

// Whether a field reads back as printf("%*.*f") writes its value: blanks,
// an optional minus, the integer digits without a leading zero, the point
// and exactly that many decimals, filling the width.
bool canonical(std::string_view f, size_t decimals) {
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  if (i < f.size() && f[i] == '-') ++i;
  const size_t int_start = i;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
  const size_t nint = i - int_start;
  if (nint == 0 || (nint > 1 && f[int_start] == '0')) return false;
  if (i >= f.size() || f[i] != '.') return false;
  ++i;
  size_t nd = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i, ++nd;
  return nd == decimals && i == f.size();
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
  char numbers[64];
  if (r.numbers_text.size() == 36) {
    memcpy(numbers, r.numbers_text.data(), 36);
    numbers[36] = '\0';
  } else {
    char occ[8] = "      ", b[8] = "      ";
    if (r.have_occupancy) snprintf(occ, sizeof occ, "%6.2f", r.occupancy);
    if (r.have_b) snprintf(b, sizeof b, "%6.2f", r.b);
    snprintf(numbers, sizeof numbers, "%8.3f%8.3f%8.3f%s%s", r.xyz[0], r.xyz[1], r.xyz[2], occ, b);
  }
  // Fields placed by column: a printf per record costs more than the rest.
  char buf[96];
  memset(buf, ' ', sizeof buf);
  auto left = [&](size_t col, size_t width, std::string_view v) { memcpy(buf + col - 1, v.data(), std::min(width, v.size())); };
  auto right = [&](size_t col, size_t width, std::string_view v) {
    const size_t n = std::min(width, v.size());
    memcpy(buf + col - 1 + width - n, v.data(), n);
  };
  left(1, 6, r.het ? "HETATM" : "ATOM");
  right(7, 5, r.serial);
  left(13, 4, r.name);
  buf[16] = r.altloc;
  right(18, 3, r.resname);
  right(21, 2, r.chain);
  right(23, 4, r.seq);
  buf[26] = r.icode;
  left(31, 36, std::string_view(numbers, strnlen(numbers, 36)));
  right(77, 2, r.element);
  left(79, 2, r.charge);
  size_t n = 80;
  while (n > 0 && buf[n - 1] == ' ') --n;
  return std::string(buf, n);
}

bool parse_pdb_record(std::string_view line, PdbRecord& r) {
  r = PdbRecord{};
  r.het = line.substr(0, 6) == "HETATM";
  if (line.size() < 54) return false;
  // Free format from column 31, as the structure readers take it: numbers
  // that touch still separate at the sign.
  std::string coord(line.substr(30));
  const char* p = coord.c_str();
  for (int k = 0; k < 3; ++k)
    if (!read_number(p, r.xyz[k]) || !std::isfinite(r.xyz[k])) return false;
  r.serial = trim_blanks(cols(line, 7, 5));
  r.name = cols(line, 13, 4);
  r.name.resize(4, ' ');
  r.altloc = col(line, 17);
  r.resname = trim_blanks(cols(line, 18, 3));
  r.chain = cols(line, 21, 2);
  r.chain.resize(2, ' ');
  r.seq = trim_blanks(cols(line, 23, 4));
  r.icode = col(line, 27);
  r.have_occupancy = field_number(cols(line, 55, 6), &r.occupancy);
  r.have_b = field_number(cols(line, 61, 6), &r.b);
  r.element = trim_blanks(cols(line, 77, 2));
  if (line.size() >= 66 && canonical(line.substr(30, 8), 3) && canonical(line.substr(38, 8), 3) &&
      canonical(line.substr(46, 8), 3) && canonical(line.substr(54, 6), 2) && canonical(line.substr(60, 6), 2))
    r.numbers_text = line.substr(30, 36);
  r.charge = trim_blanks(cols(line, 79, 2));
  return true;
}
