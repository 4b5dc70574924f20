#include "structure/protein.h"

#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "types/restype.h"

// All per-residue and per-slot tables in one block. It is obtained zeroed from
// calloc, which for a block this size maps fresh zero pages instead of
// clearing memory, so a record costs only the pages a structure touches.
struct Protein::Storage {
  int rtype[mres];
  ResName rnam[mres];
  ResLabel resid[mres];
  int natm[mres];
  int ikind[mres][mratm];
  double xyz[mres][mratm][3];
  unsigned char isxyz[mres][mratm];
  AtomName atnam[mres][mratm];
  int nneib[mres][mratm];
  int neib[mres][mratm][4];
  int izcrd[mres][mratm][4];
  double zcrd[mres][mratm][4];
};

void Protein::FreeStorage::operator()(Storage* s) const { free(s); }

namespace {
// The scorer makes one record per alignment; a fresh block would cost a page
// fault for every page a structure touches. So each thread keeps the block of
// its last record, cleared back to the state of a new one.
thread_local std::unique_ptr<Protein::Storage, Protein::FreeStorage> spare;
}  // namespace

Protein::Protein() {
  Storage* s = spare.release();
  if (!s) s = static_cast<Storage*>(calloc(1, sizeof(Storage)));
  if (!s) die("Error: out of memory for a structure record of %d residues\n", mres);
  store_.reset(s);
  rtype = s->rtype;
  rnam = s->rnam;
  resid = s->resid;
  natm = s->natm;
  ikind = s->ikind;
  xyz = s->xyz;
  isxyz = s->isxyz;
  atnam = s->atnam;
  nneib = s->nneib;
  neib = s->neib;
  izcrd = s->izcrd;
  zcrd = s->zcrd;
  chain.reserve(256);
  loadPRtypes();
}

Protein::Protein(FILE* pdb) : Protein() { rdpdb(pdb); }

Protein::~Protein() {
  if (!store_ || spare) return;
  init();
  spare = std::move(store_);
}

void Protein::init() {
  // Slots of residues at or beyond nres are never flagged, so clearing the
  // residues held restores the state of a new record.
  memset(isxyz, 0, sizeof(isxyz[0]) * nres);
  memset(xyz, 0, sizeof(xyz[0]) * nres);
  nres = 0;
  chain.clear();
}

// A PDB line with its line end removed and blanks beyond its end, so that a
// column past the end of a short line reads as blank.
struct Protein::Line {
  static constexpr size_t width = 128;
  char c[width + 1];
  size_t len;

  explicit Line(const char* raw) : Line(raw, strnlen(raw, width)) {}
  Line(const char* raw, size_t n) {
    len = n < width ? n : width;
    while (len > 0 && (raw[len - 1] == '\n' || raw[len - 1] == '\r')) --len;
    memcpy(c, raw, len);
    memset(c + len, ' ', width - len);
    c[width] = '\0';
  }
  // Columns first..last, numbered from 1 as in the PDB format.
  std::string_view cols(size_t first, size_t last) const {
    return std::string_view(c + first - 1, last - first + 1);
  }
};

namespace {

// Hands out the lines of a stream as fgets with a 120-byte buffer would: at
// most 119 characters a piece (the rest of a longer line comes as the next
// piece), and nothing after a NUL byte. The stream is read in large blocks,
// which costs less than a library call per line.
class PieceReader {
 public:
  static constexpr size_t piece = 119;
  explicit PieceReader(FILE* f) : f_(f) {}

  bool next(std::string_view& out) {
    if (end_ - pos_ < piece && !eof_) refill();
    if (pos_ == end_) return false;
    const size_t avail = end_ - pos_ < piece ? end_ - pos_ : piece;
    const char* start = buf_.data() + pos_;
    const void* nl = memchr(start, '\n', avail);
    const size_t n = nl ? static_cast<const char*>(nl) - start + 1 : avail;
    pos_ += n;
    const void* nul = memchr(start, '\0', n);
    out = std::string_view(start, nul ? static_cast<const char*>(nul) - start : n);
    return true;
  }

 private:
  void refill() {
    const size_t keep = end_ - pos_;
    if (buf_.size() < block) buf_.resize(block);
    memmove(buf_.data(), buf_.data() + pos_, keep);
    pos_ = 0;
    end_ = keep;
    while (end_ < block && !eof_) {
      const size_t got = fread(buf_.data() + end_, 1, block - end_, f_);
      end_ += got;
      if (got == 0) eof_ = true;
    }
  }

  static constexpr size_t block = 1 << 16;
  FILE* f_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Reads one free-format number from a NUL-terminated text as strtod does,
// advancing p past it; false when no number starts there. Coordinates are
// short decimals, which are converted exactly (and so identically to strtod)
// by one division of two exactly representable values; everything else
// (long mantissas, exponents, hexadecimal, inf, nan) goes to strtod itself.
bool read_number(const char*& p, double& v) {
  static constexpr double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* q = p;
  while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
  const bool negative = *q == '-';
  if (*q == '-' || *q == '+') ++q;
  uint64_t mantissa = 0;
  int ndigits = 0, nfrac = 0;
  while (*q >= '0' && *q <= '9') mantissa = mantissa * 10 + (*q++ - '0'), ++ndigits;
  if (*q == '.') {
    ++q;
    while (*q >= '0' && *q <= '9') mantissa = mantissa * 10 + (*q++ - '0'), ++ndigits, ++nfrac;
  }
  const bool simple = ndigits > 0 && ndigits <= 15 && *q != 'e' && *q != 'E' && *q != 'x' && *q != 'X';
  if (simple) {
    const double m = static_cast<double>(mantissa);
    v = negative ? -(m / pow10[nfrac]) : m / pow10[nfrac];
    p = q;
    return true;
  }
  char* end;
  v = strtod(p, &end);
  if (end == p) return false;
  p = end;
  return true;
}

// The chain identifier and residue number of a label (PDB columns 22-26).
std::string_view label_tail(const ResLabel& label) {
  const std::string_view v = label.view();
  return v.size() > 4 ? v.substr(4) : std::string_view();
}

}  // namespace

void Protein::give_type(int ir, int t, std::string_view name) {
  const Restype& rt = PRtype[t];
  // The library does not bound its types; the record's slots do.
  if (rt.atoms.size() > static_cast<size_t>(mratm))
    die("Error: residue type %s has %zu atoms; a residue of the structure record holds at most %d\n",
        rt.name.c_str(), rt.atoms.size(), mratm);
  rnam[ir] = name;
  rtype[ir] = t;
  natm[ir] = static_cast<int>(rt.atoms.size());
  for (size_t ia = 0; ia < rt.atoms.size(); ++ia) {
    ikind[ir][ia] = rt.atoms[ia].kind;
    atnam[ir][ia] = rt.atoms[ia].name;
  }
}

void Protein::rdpdb(FILE* pdb) {
  PieceReader reader(pdb);
  std::string_view piece;
  char key[10];
  bool have_key = false;
  bool accept = false;
  while (reader.next(piece)) {
    if (piece.size() < 4 || memcmp(piece.data(), "ATOM", 4) != 0) continue;
    const Line line(piece.data(), piece.size());
    const std::string_view k = line.cols(18, 27);
    if (!have_key || memcmp(key, k.data(), sizeof key) != 0) {
      memcpy(key, k.data(), sizeof key);
      have_key = true;
      resid[nres] = line.cols(18, 26);
      const char ch = line.c[21];
      if (static_cast<size_t>(nres) < chain.size()) chain[nres] = ch;
      else chain.push_back(ch);
      const std::string_view name = trim(line.cols(18, 20));
      const int t = resDefine_all(std::string(name));
      if (t < 0) {
        accept = false;
        continue;
      }
      give_type(nres, t, name);
      accept = true;
      ++nres;
      if (nres >= mres) die("increase mres: %d\n", mres);
    }
    if (accept) store_atom(nres - 1, line);
  }
}

int Protein::initAtom(int ir, std::string_view raw) {
  char text[Line::width + 1];
  const size_t n = raw.size() < Line::width ? raw.size() : Line::width;
  memcpy(text, raw.data(), n);
  text[n] = '\0';
  return store_atom(ir, Line(text));
}

int Protein::store_atom(int ir, const Line& line) {
  std::string_view name = trim(line.cols(13, 16));
  if (name == "OP1") name = "O1P";
  else if (name == "OP2") name = "O2P";
  else if (name == "OP3") return 0;
  if (name == "C7" && rnam[ir] == "T") name = "C5M";
  if ((!name.empty() && name[0] == 'H') || name == "OXT") return 0;

  // Atom names have at most 4 characters and are stored zero-filled, so a
  // slot is found by comparing one 32-bit word per slot.
  int ia = -1;
  if (name.size() <= 4) {
    uint32_t want = 0;
    memcpy(&want, name.data(), name.size());
    for (int i = 0; i < natm[ir]; ++i) {
      uint32_t have;
      memcpy(&have, atnam[ir][i].s, sizeof have);
      if (have == want) { ia = i; break; }
    }
  }
  if (ia < 0) {
    fprintf(stderr, "no atom: %s %.*s\n", rnam[ir].c_str(), static_cast<int>(name.size()), name.data());
    return 0;
  }

  // Free-format numbers from column 31 to 59. A value that is not finite
  // counts as unreadable: NaN or infinite coordinates would poison every
  // distance computed from them.
  char num[30];
  const std::string_view c = line.cols(31, 59);
  memcpy(num, c.data(), c.size());
  num[c.size()] = '\0';
  const char* p = num;
  for (int k = 0; k < 3; ++k) {
    double v;
    if (!read_number(p, v) || !std::isfinite(v)) break;
    xyz[ir][ia][k] = v;
  }
  isxyz[ir][ia] = 1;
  return 1;
}

int Protein::setRes(int ir, std::string name) {
  const int t = resDefine_all(name);
  if (t < 0) return 0;
  give_type(ir, t, name);
  return 1;
}

int Protein::findatom(int ir, std::string name) {
  for (int ia = 0; ia < natm[ir]; ++ia)
    if (atnam[ir][ia] == name) return ia;
  fprintf(stderr, "no atom: %s %s\n", rnam[ir].c_str(), name.c_str());
  return -1;
}

int Protein::getResnum(std::string key) {
  for (int ir = 0; ir < nres; ++ir)
    if (label_tail(resid[ir]) == key) return ir;
  const std::string example = nres > 0 ? std::string(label_tail(resid[0])) : std::string();
  die("fail to find res: %s(%s)\n", key.c_str(), example.c_str());
}

void Protein::xdiff(int ir1, int ia1, int ir2, int ia2, double* d) {
  for (int k = 0; k < 3; ++k) d[k] = xyz[ir2][ia2][k] - xyz[ir1][ia1][k];
}

void Protein::wrpdb(FILE* out) {
  int serial = 0;
  for (int ir = 0; ir < nres; ++ir) {
    const char ch = static_cast<size_t>(ir) < chain.size() ? chain[ir] : ' ';
    for (int ia = 0; ia < natm[ir]; ++ia) {
      if (!isxyz[ir][ia]) continue;
      fprintf(out, "ATOM%7d  %-4s%3s %c%4d    %8.3f%8.3f%8.3f\n", ++serial, atnam[ir][ia].c_str(),
              rnam[ir].c_str(), ch, ir + 1, xyz[ir][ia][0], xyz[ir][ia][1], xyz[ir][ia][2]);
    }
  }
}
