// What the harnesses that score complexes need: small structures made from
// the type library, and a small valid potential loaded into Edis.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzzutil.h"
#include "scoring/potential.h"
#include "types/restype.h"

// Residue i has type names[i % 4]; residues sit on a lattice of the given
// step, five along x and y, from origin, their atoms 0.9 A apart.
inline std::string residues(const char* const* names, int n, double origin, double step) {
  std::string s;
  int serial = 0;
  for (int i = 0; i < n; ++i) {
    const int t = resDefine_all(names[i % 4]);
    if (t < 0) abort();
    int ia = 0;
    for (const Atomtype& a : PRtype[t].atoms) {
      const double x = origin + step * (i % 5) + 0.9 * (ia % 3);
      const double y = origin + step * (i / 5 % 5) + 0.9 * (ia / 3 % 3);
      const double z = origin + step * (i / 25) + 0.9 * (ia / 9);
      char line[100];
      snprintf(line, sizeof line, "ATOM  %5d  %-3s %3s A%4d    %8.3f%8.3f%8.3f  1.00  0.00\n", ++serial % 100000,
               a.name.c_str(), PRtype[t].name.c_str(), i + 1, x, y, z);
      s += line;
      ++ia;
    }
  }
  return s;
}

inline const char* const protein_types[] = {"GLY", "ALA", "SER", "LYS"};
inline const char* const nucleotide_types[] = {"G", "A", "C", "U"};

// Counts of a few contacts in every pair and bin, written with write_potential
// into file and loaded.
inline void load_small_potential(MemFile& file) {
  const auto counts = std::make_unique<PotentialCounts>();
  for (int i = 0; i < nkind; ++i)
    for (int j = 0; j < nkind; ++j)
      for (int b = 0; b < nbin; ++b) counts->nobs[i][j][b] = (i * 7 + j * 3 + b) % 5;
  for (int k = 0; k < nkind; ++k)
    for (int b = 0; b < nbin; ++b) counts->nobs0[k][b] = (k + b) % 3;
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  if (!out || !write_potential(out, *counts)) abort();
  fclose(out);
  initEobs(file.write(buf, len));
  free(buf);
}
