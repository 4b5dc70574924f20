#include "structure/protein.h"

#include <cstdint>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "structure/pdbline.h"
#include "types/restype.h"

// All per-residue and per-slot tables in one block. It is obtained zeroed from
// calloc, which for a block this size maps fresh zero pages instead of
// clearing memory, so a record costs only the pages a structure touches.
struct Protein::Storage {
  int rtype[mres];
  ResName rnam[mres];
  ResLabel resid[mres];
  ResKey reskey[mres];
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
  reskey = s->reskey;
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
  load_prtypes();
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

namespace {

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

ReadOutcome Protein::rdpdb(FILE* pdb, const ReadOptions& opts) {
  PieceReader reader(pdb);
  ReadOutcome out = read_pieces(reader, opts);
  // A stream that fails (a directory opened as a file, an I/O error) must not
  // pass for a short structure.
  if (ferror(pdb)) {
    if (!opts.errors_returned) die("Error: cannot read a PDB file: %s\n", strerror(errno));
    out.error = std::string("cannot be read: ") + strerror(errno);
  }
  return out;
}

ReadOutcome Protein::rdpdb(std::string_view text, const ReadOptions& opts) {
  PieceReader reader(text);
  return read_pieces(reader, opts);
}

namespace {

void unknown_residue_message(const ReadOptions& opts, std::string_view name) {
  if (!opts.messages) {
    fprintf(stderr, "not found res: %.*s\n", static_cast<int>(name.size()), name.data());
    return;
  }
  std::string m = "not found res: ";
  m += name;
  m += '\n';
  opts.messages(m);
}

void unknown_atom_message(const ReadOptions& opts, std::string_view res, std::string_view atom) {
  if (!opts.messages) {
    fprintf(stderr, "no atom: %.*s %.*s\n", static_cast<int>(res.size()), res.data(), static_cast<int>(atom.size()),
            atom.data());
    return;
  }
  std::string m = "no atom: ";
  m += res;
  m += ' ';
  m += atom;
  m += '\n';
  opts.messages(m);
}

void unplaced_message(const ReadOptions& opts, int n) {
  const std::string m = std::to_string(n) + (n == 1 ? " atom" : " atoms") +
                        " without three readable coordinates left out\n";
  if (opts.messages) opts.messages(m);
  else fputs(m.c_str(), stderr);
}

}  // namespace

ReadOutcome Protein::read_pieces(PieceReader& reader, const ReadOptions& opts) {
  int unplaced = 0;
  struct Report {
    const ReadOptions& opts;
    const int& n;
    ~Report() {
      if (n > 0) unplaced_message(opts, n);
    }
  } report{opts, unplaced};
  ReadOutcome out;
  // Lines other than ATOM records matter only to these options.
  const bool others = opts.first_model_only || opts.untyped;
  int nmodel = 0;
  std::string_view piece;
  char key[10];
  bool have_key = false;
  bool accept = false;
  while (reader.next(piece)) {
    if (!out.lone_cr)
      for (const char* cr = static_cast<const char*>(memchr(piece.data(), '\r', piece.size())); cr;) {
        const size_t at = static_cast<size_t>(cr - piece.data());
        if (at + 1 < piece.size() && piece[at + 1] != '\n' && piece[at + 1] != '\r') {
          out.lone_cr = true;
          break;
        }
        cr = static_cast<const char*>(memchr(cr + 1, '\r', piece.size() - at - 1));
      }
    if (piece.size() < 4 || memcmp(piece.data(), "ATOM", 4) != 0) {
      if (!others) continue;
      if (opts.first_model_only) {
        if (starts_with(piece, "MODEL") && ++nmodel > 1) {
          out.later_models = true;
          break;
        }
        if (starts_with(piece, "ENDMDL")) {
          while (reader.next(piece))
            if (starts_with(piece, "ATOM") || starts_with(piece, "HETATM")) {
              out.later_models = true;
              break;
            }
          break;
        }
      }
      if (opts.untyped && starts_with(piece, "HETATM")) {
        const PdbLine line(piece);
        opts.untyped(UntypedLine{UntypedLine::hetatm, line, false, -1, {}});
      }
      continue;
    }
    const PdbLine line(piece);
    const std::string_view k = line.cols(18, 27);
    bool new_residue = false;
    if (!have_key || memcmp(key, k.data(), sizeof key) != 0) {
      memcpy(key, k.data(), sizeof key);
      have_key = true;
      new_residue = true;
      resid[nres] = line.cols(18, 26);
      reskey[nres] = k;
      const char ch = line.c[21];
      if (static_cast<size_t>(nres) < chain.size()) chain[nres] = ch;
      else chain.push_back(ch);
      const std::string_view name = trim_blanks(line.cols(18, 20));
      const int t = find_restype(name);
      accept = t >= 0;
      if (accept) {
        give_type(nres, t, name);
        ++nres;
        if (nres >= mres) {
          if (!opts.errors_returned) die("increase mres: %d\n", mres);
          out.error = "more than " + std::to_string(mres - 1) + " residues";
          return out;
        }
      } else {
        unknown_residue_message(opts, name);
      }
    }
    if (!accept) {
      if (opts.untyped) opts.untyped(UntypedLine{UntypedLine::unknown_residue, line, new_residue, -1, {}});
      continue;
    }
    const int ir = nres - 1;
    std::string_view atom;
    const int ia = atom_slot(ir, line, &atom);
    if (ia >= 0) {
      if (!place_atom(ir, ia, line)) ++unplaced;
      else if (opts.typed) opts.typed(ir, ia, line);
    } else if (ia != atom_skipped) {
      unknown_atom_message(opts, rnam[ir].view(), atom);
      if (opts.untyped) opts.untyped(UntypedLine{UntypedLine::unknown_atom, line, false, ir, atom});
    }
  }
  return out;
}

int Protein::initAtom(int ir, std::string_view raw) { return store_atom(ir, PdbLine(raw)); }

int Protein::atom_slot(int ir, const PdbLine& line, std::string_view* atom) const {
  std::string_view name = trim_blanks(line.cols(13, 16));
  if (name == "OP1") name = "O1P";
  else if (name == "OP2") name = "O2P";
  else if (name == "OP3") return atom_skipped;
  if (name == "C7" && rnam[ir] == "T") name = "C5M";
  if ((!name.empty() && name[0] == 'H') || name == "OXT") return atom_skipped;
  *atom = name;
  // Atom names have at most 4 characters and are stored zero-filled, so a
  // slot is found by comparing one 32-bit word per slot.
  if (name.size() > 4) return -1;
  uint32_t want = 0;
  memcpy(&want, name.data(), name.size());
  for (int ia = 0; ia < natm[ir]; ++ia) {
    uint32_t have;
    memcpy(&have, atnam[ir][ia].s, sizeof have);
    if (have == want) return ia;
  }
  return -1;
}

int Protein::store_atom(int ir, const PdbLine& line) {
  std::string_view name;
  const int ia = atom_slot(ir, line, &name);
  if (ia == atom_skipped) return 0;
  if (ia < 0) {
    fprintf(stderr, "no atom: %s %.*s\n", rnam[ir].c_str(), static_cast<int>(name.size()), name.data());
    return 0;
  }
  return place_atom(ir, ia, line) ? 1 : 0;
}

bool Protein::place_atom(int ir, int ia, const PdbLine& line) {
  // An atom without all three coordinates has no place: left at the origin it
  // would be scored and counted there. A slot that an earlier record filled
  // keeps that record's atom.
  double v[3];
  if (read_coords(line, v) < 3) return false;
  memcpy(xyz[ir][ia], v, sizeof v);
  isxyz[ir][ia] = 1;
  return true;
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
