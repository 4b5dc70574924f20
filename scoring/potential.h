// The statistical pair potential: contact counts turned into energies over
// pairs of atom kinds and 0.5 A distance bins.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "types/numbers.h"

// Edis[i][j][b]: for a protein kind and a nucleotide kind, the energy of a
// contact in bin b (at most 0.1, bin 29 exactly 0, the same for both orders);
// for two protein or two nucleotide kinds, the symmetrised count; 0 for i == j.
extern double Edis[nkind][nkind][nbin];
extern double ALPHA;  // exponent of the reference state, default 1.81
extern double BETA;   // exponent of the interface-fraction weight, default 0.4

// Loads the potential file into Edis, after taking ALPHA and BETA from
// TORVE_ALPHA and TORVE_BETA when they are set. A file that cannot be opened,
// ends early, holds a count that does not fit 32 bits or a negative count
// ("PATH:LINE: negative count N"), or holds no protein-nucleotide count at
// all ("PATH: holds no protein-nucleotide contact counts") is fatal.
void initEobs(std::string path);

// The energies are defined with flush-to-zero arithmetic: results too small to
// be normal numbers become zero. Every program that scores calls this first.
void flush_to_zero();

// Observed contact counts, as the potential file holds them. About 7.7 MB:
// allocate on the heap.
//   nobs[i][j][b]: contacts between an atom of kind j and an atom of kind i at
//     a distance in bin b; in the file, number i of row j of block b. The
//     table need not be symmetric: (i, j) and (j, i) are added up.
//   nobs0[k][b]: background count of kind k in bin b; in the file, number k of
//     background row b. It only enters the total of each kind.
struct PotentialCounts {
  int32_t nobs[nkind][nkind][nbin];
  int32_t nobs0[nkind][nbin];
};

// Turns counts into Edis (ALPHA and BETA as they are now); fatal when the
// counts of a pair of kinds overflow 32 bits when added.
void counts_to_edis(const PotentialCounts& counts);

// Reads a potential file into counts, every entry written, with the loader's
// messages and fatal errors; the refusals of initEobs (negative counts, no
// protein-nucleotide count) are left to whoever makes energies of them.
// initEobs is this followed by counts_to_edis.
void read_potential(const std::string& path, PotentialCounts& counts);

// Writes counts in the layout read_potential reads: 30 blocks of a header line
// ("bin 0: 0.0-0.5 A") and 253 rows of 253 counts, then a header line and 30
// background rows. Returns false when a write fails.
bool write_potential(FILE* out, const PotentialCounts& counts);

// Reads numbers from the text (up to its first NUL) the way a row of the file
// is read: as stream extraction of a double reads them, stopping at the first
// text that does not read as a number, each truncated toward zero. The first
// cap values go to out; returns the number of values the text holds. *bad is
// set to the first of the stored values that does not fit 32 bits (its text
// begins there), or to null.
int scan_counts(const char* text, int32_t* out, int cap, const char** bad);
