#include "structure/protein.h"

#include <cmath>
#include <cstdlib>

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

Protein::Protein() {
  Storage* s = static_cast<Storage*>(calloc(1, sizeof(Storage)));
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

void Protein::init() {
  // Slots of residues at or beyond nres are never flagged, so clearing the
  // residues held restores the state of a new record.
  memset(isxyz, 0, sizeof(isxyz[0]) * nres);
  memset(xyz, 0, sizeof(xyz[0]) * nres);
  nres = 0;
  chain.clear();
}

namespace {

// A PDB line with its line end removed and blanks beyond its end, so that a
// column past the end of a short line reads as blank.
struct Line {
  static constexpr size_t width = 128;
  char c[width + 1];
  size_t len;

  explicit Line(const char* raw) {
    len = strnlen(raw, width);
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

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The chain identifier and residue number of a label (PDB columns 22-26).
std::string_view label_tail(const ResLabel& label) {
  const std::string_view v = label.view();
  return v.size() > 4 ? v.substr(4) : std::string_view();
}

}  // namespace

void Protein::give_type(int ir, int t, std::string_view name) {
  const Restype& rt = PRtype[t];
  rnam[ir] = name;
  rtype[ir] = t;
  natm[ir] = static_cast<int>(rt.atoms.size());
  for (size_t ia = 0; ia < rt.atoms.size() && ia < mratm; ++ia) {
    ikind[ir][ia] = rt.atoms[ia].kind;
    atnam[ir][ia] = rt.atoms[ia].name;
  }
}

void Protein::rdpdb(FILE* pdb) {
  char buf[120];
  char key[10];
  bool have_key = false;
  bool accept = false;
  while (fgets(buf, sizeof buf, pdb)) {
    if (strncmp(buf, "ATOM", 4) != 0) continue;
    const Line line(buf);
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
    if (accept) initAtom(nres - 1, std::string_view(line.c, line.len));
  }
}

int Protein::initAtom(int ir, std::string_view raw) {
  char padded[Line::width + 1];
  const size_t n = raw.size() < Line::width ? raw.size() : Line::width;
  memcpy(padded, raw.data(), n);
  padded[n] = '\0';
  const Line line(padded);

  std::string_view name = trim(line.cols(13, 16));
  if (name == "OP1") name = "O1P";
  else if (name == "OP2") name = "O2P";
  else if (name == "OP3") return 0;
  if (name == "C7" && rnam[ir] == "T") name = "C5M";
  if ((!name.empty() && name[0] == 'H') || name == "OXT") return 0;

  int ia = -1;
  for (int i = 0; i < natm[ir]; ++i)
    if (atnam[ir][i] == name) { ia = i; break; }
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
    char* end;
    const double v = strtod(p, &end);
    if (end == p || !std::isfinite(v)) break;
    xyz[ir][ia][k] = v;
    p = end;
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
