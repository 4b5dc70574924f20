#include "formats/pdb_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <utility>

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

// Whether columns 31-66 are what the fields give: %8.3f three times, %6.2f twice.
bool numbers_as_read(std::string_view line) {
  return line.size() >= 66 && canonical(line.substr(30, 8), 3) && canonical(line.substr(38, 8), 3) &&
         canonical(line.substr(46, 8), 3) && canonical(line.substr(54, 6), 2) && canonical(line.substr(60, 6), 2);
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

namespace {

// v at to as printf("%*.*f", width, decimals) writes it, at most max
// characters; to has room for any double. Returns the length.
size_t put_fixed(char* to, double v, size_t width, int decimals, size_t max) {
  char num[400];  // the longest double in fixed notation
  const auto res = std::to_chars(num, num + sizeof num, v, std::chars_format::fixed, decimals);
  const size_t n = res.ec == std::errc() ? static_cast<size_t>(res.ptr - num) : 0;
  const size_t pad = n < width ? width - n : 0;
  memset(to, ' ', pad);
  memcpy(to + pad, num, n);
  return std::min(pad + n, max);
}

// An empty field may have no data at all: nothing is copied from it.
void put_left(char* buf, size_t col, size_t width, std::string_view v) {
  if (!v.empty()) memcpy(buf + col - 1, v.data(), std::min(width, v.size()));
}
void put_right(char* buf, size_t col, size_t width, std::string_view v) {
  const size_t n = std::min(width, v.size());
  if (n > 0) memcpy(buf + col - 1 + width - n, v.data(), n);
}

// The record without trailing blanks, and its line end. A control byte of
// a field (a newline or tab for a chain or insertion code) would split the
// record or shift its columns: it is written as '_'.
void append_line(char* buf, std::string& out) {
  for (size_t k = 0; k < 80; ++k)
    if (static_cast<unsigned char>(buf[k]) < 0x20 || buf[k] == 0x7f) buf[k] = '_';
  size_t n = 80;
  while (n > 0 && buf[n - 1] == ' ') --n;
  out.append(buf, n);
  out += '\n';
}

}  // namespace

void append_pdb_record(const PdbRecord& r, std::string& out) {
  // Fields placed by column: a printf per record costs more than the rest.
  char buf[80];
  memset(buf, ' ', sizeof buf);
  if (r.numbers_text.size() == 36) {
    memcpy(buf + 30, r.numbers_text.data(), 36);
  } else {
    // As one printf of the five would write them, the two of 6 columns each
    // cut at 7 characters: wider values push the later ones right, and the
    // whole is cut at column 66.
    char numbers[5 * 400];
    size_t n = 0;
    for (const double v : r.xyz) n += put_fixed(numbers + n, v, 8, 3, 400);
    for (const auto& [have, v] : {std::pair{r.have_occupancy, r.occupancy}, std::pair{r.have_b, r.b}}) {
      if (have) {
        n += put_fixed(numbers + n, v, 6, 2, 7);
      } else {
        memset(numbers + n, ' ', 6);
        n += 6;
      }
    }
    memcpy(buf + 30, numbers, std::min<size_t>(n, 36));
  }
  put_left(buf, 1, 6, r.het ? "HETATM" : "ATOM");
  put_right(buf, 7, 5, r.serial);
  put_left(buf, 13, 4, r.name);
  buf[16] = r.altloc;
  put_right(buf, 18, 3, r.resname);
  put_right(buf, 21, 2, r.chain);
  put_right(buf, 23, 4, r.seq);
  buf[26] = r.icode;
  put_right(buf, 77, 2, r.element);
  put_left(buf, 79, 2, r.charge);
  append_line(buf, out);
}

std::string format_pdb_record(const PdbRecord& r) {
  std::string out;
  append_pdb_record(r, out);
  out.pop_back();
  return out;
}

bool append_pdb_record(std::string_view line, int serial, std::string& out) {
  if (!numbers_as_read(line)) {
    PdbRecord r;
    if (!parse_pdb_record(line, r)) return false;
    r.serial = std::to_string(serial);
    append_pdb_record(r, out);
    return true;
  }
  // The fields as parse_pdb_record reads them, without a copy: the numbers
  // stand as they are, so the coordinates need not be read.
  char buf[80];
  memset(buf, ' ', sizeof buf);
  memcpy(buf, line.substr(0, 6) == "HETATM" ? "HETATM" : "ATOM  ", 6);
  for (int v = serial, k = 10; k >= 6; --k, v /= 10) buf[k] = v || k == 10 ? static_cast<char>('0' + v % 10) : ' ';
  memcpy(buf + 12, line.data() + 12, 5);  // the atom name and the alternate location
  put_right(buf, 18, 3, trim_blanks(line.substr(17, 3)));
  memcpy(buf + 20, line.data() + 20, 2);  // the chain
  put_right(buf, 23, 4, trim_blanks(line.substr(22, 4)));
  buf[26] = line[26];
  memcpy(buf + 30, line.data() + 30, 36);
  put_right(buf, 77, 2, trim_blanks(cols(line, 77, 2)));
  put_left(buf, 79, 2, trim_blanks(cols(line, 79, 2)));
  append_line(buf, out);
  return true;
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
  if (numbers_as_read(line)) r.numbers_text = line.substr(30, 36);
  r.charge = trim_blanks(cols(line, 79, 2));
  return true;
}

RecordExtras record_extras(std::string_view line) {
  RecordExtras e;
  PdbRecord r;
  if (!parse_pdb_record(line, r)) return e;
  e.known = true;
  e.occupancy = r.have_occupancy ? r.occupancy : 1.0;
  e.b = r.have_b ? r.b : 0.0;
  e.element = r.element;
  e.altloc = r.altloc;
  return e;
}
