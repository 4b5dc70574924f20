// The structure record: residues, their atom slots (the atoms of the residue's
// type, in library order) and coordinates, read from and written to PDB ATOM
// lines. One record has room for mres residues of mratm slots each.
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "structure/pdbline.h"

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
using ResKey = FixedName<11>;    // PDB columns 18-27

// Takes one whole message of the structure reader, its line end included.
using MessageSink = std::function<void(std::string_view)>;

// A line that rdpdb reads but does not type.
struct UntypedLine {
  enum Kind {
    hetatm,           // a HETATM record
    unknown_residue,  // an ATOM record of a residue whose name the library lacks
    unknown_atom,     // an ATOM record naming an atom its residue's type lacks
  };
  Kind kind;
  const PdbLine& line;
  bool new_residue;       // unknown_residue: the first line of its residue
  int res;                // unknown_atom: the residue of the record
  std::string_view atom;  // unknown_atom: the name as the record reads it (OP1 as O1P)
};

// How rdpdb reads; the defaults read as the scorer always has.
struct ReadOptions {
  // The messages about residues and atoms the library lacks ("not found
  // res: ...", "no atom: ...") and, once per read, the count of typed atoms
  // left out because their record lacks three readable coordinates ("N atoms
  // without three readable coordinates left out"); empty: standard error.
  MessageSink messages;
  // Stop at the first ENDMDL record or at a second MODEL record.
  bool first_model_only = false;
  // Sees every untyped line, in file order, after the record has dealt with it.
  std::function<void(const UntypedLine&)> untyped;
  // Sees every line that filled a slot (residue, slot), after it is stored:
  // what else a caller wants of the atoms the record keeps.
  std::function<void(int res, int slot, const PdbLine& line)> typed;
  // A stream that cannot be read or a structure too large for the record
  // ends the read with ReadOutcome::error instead of the fatal message.
  bool errors_returned = false;
};

struct ReadOutcome {
  std::string error;          // errors_returned: why the read stopped short, or ""
  bool later_models = false;  // first_model_only: ATOM or HETATM records of later models were left unread
  // A carriage return not followed by a newline: a file of old Mac OS line
  // ends, whose lines were read as a few long ones.
  bool lone_cr = false;
};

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

  // Adds the residues of the ATOM records of a stream (the caller closes
  // it) or of a text; the text comes in the pieces the stream would give.
  ReadOutcome rdpdb(FILE* pdb, const ReadOptions& opts = ReadOptions());
  ReadOutcome rdpdb(std::string_view text, const ReadOptions& opts = ReadOptions());
  // Fills the slot of an ATOM line of residue ir; 0 when the line names no
  // slot or lacks three readable coordinates (the slot is then left as it was).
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
  ResKey* reskey;  // columns 18-27 as read: resid and the insertion code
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
  bool place_atom(int ir, int ia, const PdbLine& line);
  ReadOutcome read_pieces(PieceReader& reader, const ReadOptions& opts);
  void give_type(int ir, int t, std::string_view name);
};
