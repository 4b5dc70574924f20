// The structure record: residues, their atom slots (the atoms of the residue's
// type, in library order) and coordinates, read from and written to PDB ATOM
// lines. One record has room for mres residues of mratm slots each.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

struct PdbLine;

// A short name held in place: the record keeps hundreds of thousands of them,
// so they live in fixed arrays rather than as separately allocated strings.
template <size_t N>
struct FixedName {
  char s[N];

  // Zero-fills behind the text, so that names can be compared as words.
  void assign(std::string_view v) {
    const size_t n = v.size() < N - 1 ? v.size() : N - 1;
    memset(s, 0, N);
    memcpy(s, v.data(), n);
  }
  FixedName& operator=(std::string_view v) { assign(v); return *this; }
  std::string_view view() const { return std::string_view(s, strnlen(s, N)); }
  operator std::string_view() const { return view(); }
  const char* c_str() const { return s; }
  std::string str() const { return std::string(view()); }
  size_t size() const { return view().size(); }
  bool operator==(std::string_view v) const {
    return v.size() < N && memcmp(s, v.data(), v.size()) == 0 && s[v.size()] == '\0';
  }
  bool operator==(const char* v) const { return *this == std::string_view(v); }
  bool operator==(const std::string& v) const { return *this == std::string_view(v); }
};

using AtomName = FixedName<5>;   // library names have at most 4 characters
using ResName = FixedName<5>;
using ResLabel = FixedName<10>;  // PDB columns 18-26

class Protein {
 public:
  static constexpr int mres = 15000;
  static constexpr int mratm = 30;

  // An empty record (the type library is loaded if it is not yet).
  Protein();
  // A record filled from the ATOM lines of an open stream; the caller closes it.
  explicit Protein(FILE* pdb);
  ~Protein();
  Protein(const Protein&) = delete;
  Protein& operator=(const Protein&) = delete;

  void rdpdb(FILE* pdb);
  int initAtom(int ir, std::string_view line);
  // The slot of residue ir that an ATOM line fills, with the atom name as the
  // record reads it (OP1 as O1P, C7 of T as C5M) in *atom; atom_skipped for
  // hydrogens, OXT and OP3; -1, without a message, for a name the residue's
  // type lacks.
  static constexpr int atom_skipped = -2;
  int atom_slot(int ir, const PdbLine& line, std::string_view* atom) const;
  int setRes(int ir, std::string name);
  int findatom(int ir, std::string name);
  int getResnum(std::string key);
  void xdiff(int ir1, int ia1, int ir2, int ia2, double* d);
  void wrpdb(FILE* out);
  void init();

  // Nucleotide mutation and rebuilding.
  void mutRes(std::string key, std::string name);
  void mutRes0(int ir, std::string name);
  void initneib1(int ir);
  void initAtomint(int ir);
  void initAtomzcrd0(int ir);
  void makexyz_atm(int ir, int ia);

  int nres = 0;
  std::string chain;  // character ir: chain identifier of residue ir
  // Per residue, index 0 .. mres-1.
  int* rtype;
  ResName* rnam;
  ResLabel* resid;
  int* natm;
  // Per slot, [mres][mratm].
  int (*ikind)[mratm];
  double (*xyz)[mratm][3];
  unsigned char (*isxyz)[mratm];
  AtomName (*atnam)[mratm];
  int (*nneib)[mratm];
  int (*neib)[mratm][4];
  int (*izcrd)[mratm][4];
  double (*zcrd)[mratm][4];

  struct Storage;
  struct FreeStorage { void operator()(Storage* s) const; };

 private:
  std::unique_ptr<Storage, FreeStorage> store_;
  int store_atom(int ir, const PdbLine& line);
  void give_type(int ir, int t, std::string_view name);
};
