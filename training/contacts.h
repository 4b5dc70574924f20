// Atom contacts of real protein-RNA complexes, counted by atom kind and
// distance bin: the observations a pair potential is made from.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scoring/potential.h"
#include "structure/protein.h"

// The row of the count tables that stands for every background atom: one past
// the atom kinds.
constexpr int kbackground = nkind;
constexpr int ncountkind = nkind + 1;

struct ContactAtom {
  double xyz[3];
  int kind;  // atom kind, or kbackground
  int res;   // residue of a typed atom in the record; -1 for every background atom
};

// The atoms of one complex as the counts see them: typed atoms exactly as the
// structure record reads them (first the record's slots in order), then the
// heavy atoms that the library gives no kind (HETATM records and ATOM residues
// of unknown names, waters left out).
struct ComplexAtoms {
  std::vector<ContactAtom> atoms;
  int nprotein = 0;     // typed atoms with coordinates, protein kinds
  int nnucleotide = 0;  // typed atoms with coordinates, nucleotide kinds
  int nbackground = 0;
  int nresidues = 0;         // residues held by the record
  int unknown_residues = 0;  // ATOM residues whose names the library lacks
  int unknown_atoms = 0;     // ATOM lines of known residues naming an atom the type lacks
  std::string unknown_examples;  // the first few of those as "RES ATOM", for a verbose report
  bool later_models = false;     // models after the first were present and not read
  void clear();
};

// Reads one complex into out, using scratch (emptied first) for the typed
// atoms. Only the first model of a multi-model file is read. The structure
// record's messages about unknown residues and atoms are not written; they
// are counted in out. Returns "" or, without the path, what made the file
// unusable (it cannot be read, it has more residues than the record holds).
std::string read_complex(FILE* pdb, Protein& scratch, ComplexAtoms& out);
std::string read_complex(const std::string& path, Protein& scratch, ComplexAtoms& out);
std::string read_complex_text(std::string_view text, Protein& scratch, ComplexAtoms& out);

// Counts of atom pairs of different residues closer than 15 A by distance bin
// (the integer part of 2 d). The table keeps both orders of a pair of kinds as
// the counting visited them; count() and to_potential_counts() join the two.
struct ContactCounts {
  std::vector<int64_t> pair;  // [ncountkind][ncountkind][nbin]
  int ncomplexes = 0;

  ContactCounts();
  int64_t* row(int k1, int k2) { return &pair[(static_cast<size_t>(k1) * ncountkind + k2) * nbin]; }
  const int64_t* row(int k1, int k2) const { return &pair[(static_cast<size_t>(k1) * ncountkind + k2) * nbin]; }
  void clear();
  void add(const ContactCounts& o);
  void subtract(const ContactCounts& o);
  // Pairs of typed kinds k1 and k2 in bin b, each pair once; with
  // k2 = kbackground, pairs of a k1 atom and a background atom.
  int64_t count(int k1, int k2, int b) const;
  int64_t typed_pairs() const;      // pairs of two typed atoms
  int64_t background_pairs() const; // pairs of a typed and a background atom
};

// The bin of a squared distance below 15 A without a square root, with the
// result of the integer part of 2 sqrt(d2) to the last bit: first[k] is the
// smallest d2 whose bin is k (a few units in the last place below k*k/4),
// coarse[int(4 d2)] the bin of the exact square root.
struct DistanceBins {
  double first[nbin + 1];
  unsigned char coarse[nbin * nbin];
  DistanceBins();
  // d2 < first[nbin], which is 225 or a few units in the last place below.
  int bin(double d2) const {
    const int k = coarse[static_cast<int>(4.0 * d2)];
    return k + (d2 >= first[k + 1]);
  }
};
const DistanceBins& distance_bins();

// Counts the contacts of complexes with a cell grid, into its own table; one
// counter per thread, which keeps its scratch between complexes.
class ContactCounter {
 public:
  // narrow_limit: pairs the 32-bit table takes before it is moved into the
  // 64-bit one (lower only to test that move).
  explicit ContactCounter(int64_t narrow_limit = INT32_MAX);
  // Adds the atom pairs of one complex.
  void count(const ComplexAtoms& cx);
  // Adds everything counted since the last drain to counts and starts again.
  void drain(ContactCounts& counts);

 private:
  int64_t narrow_limit_;
  std::vector<int32_t> table_;  // [ncountkind][ncountkind][nbin]; half the cache of 64-bit counts
  std::vector<int64_t> wide_;   // what table_ held before a count could pass 2^31 - 1
  int64_t pending_ = 0;         // pairs in table_ and the buckets since the last spill
  int ncomplexes_ = 0;
  void spill();

  static constexpr uint32_t bucket_len = 4096;
  std::vector<uint16_t> bucket_;  // [ncountkind][bucket_len]: partner kind * nbin + bin
  std::vector<uint32_t> fill_;
  void flush(int k);

  // The atoms sorted by cell, as separate arrays for the inner loop.
  std::vector<double> x_, y_, z_;
  std::vector<int> kind_, res_;
  std::vector<uint64_t> cell_key_;    // per occupied cell, ascending
  std::vector<uint32_t> cell_start_;  // per occupied cell, into the atom arrays; one extra at the end
  std::vector<std::pair<uint64_t, uint32_t>> order_;
  std::vector<double> near_d2_;  // partners of one atom
  std::vector<int> near_k_;
};

// Moves counts into the table of the potential file: a pair of typed kinds at
// [smaller kind][larger kind], the other order 0, so that the loader's
// symmetrisation counts every pair once. Fatal when a count does not fit the
// file's 32-bit counts.
void to_potential_counts(const ContactCounts& counts, PotentialCounts& out);

// What became of one complex of a training run.
struct ComplexReport {
  std::string error;  // why it was left out; "" when it was counted
  bool cannot_open = false;
  int unknown_residues = 0;
  int unknown_atoms = 0;
  std::string unknown_examples;
  bool later_models = false;
};

// The text of one complex in PDB format, for complexes that are not read as
// plain files (other formats); error "" when it could be read, cannot_open
// when the file could not be opened.
struct ComplexText {
  std::string text;
  std::string error;
  bool cannot_open = false;
};
// Called from several threads at once.
using ComplexReader = std::function<ComplexText(const std::string& path)>;

// Reads and counts the complexes with nthreads threads, each as a plain PDB
// file or, when read is given, from the text it returns. A complex that
// cannot be read or has no protein or no nucleotide atom is left out, with
// the reason in its report. The counts do not depend on the number of
// threads. progress, when given, is called from the calling thread now and
// then with the number of complexes done.
void count_complexes(const std::vector<std::string>& paths, int nthreads, ContactCounts& counts,
                    std::vector<ComplexReport>& reports, void (*progress)(int done, int total) = nullptr,
                    const ComplexReader& read = {});
