// The complex model: a structure record holding a query protein followed by
// the RNA of a template, with the nucleotide flags the energies need.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "structure/protein.h"

class Molecule : public Protein {
 public:
  Molecule() = default;
  explicit Molecule(FILE* pdb) : Protein(pdb) {}

  int determineRNA();
  void rotPDB(double m[3][4]);
  double score();

  // The same interface energy by two fixed routes, bit-identical to score():
  // every nucleotide atom against every protein atom (the reference), and the
  // cell grid whatever the model's size, with protein cells of cell_edge and
  // runs of nucleotide atoms that fit in boxes of run_edge (angstrom); with a
  // cell_edge of 0, the all-pairs loop over the atoms packed as the grid has them.
  double score_allpairs();
  double score_grid(double cell_edge, double run_edge);

  // Mutation scan.
  void Mutall();
  // The scan line of residue ir; the four energies it prints into energies
  // when that is given.
  void Mut1(int ir, double* energies = nullptr);
  // The energies of residue ir against the protein rebuilt as A, C, G and U,
  // in that order; the residue is left as U.
  void mut_energies(int ir, double e[4]);
  // The scan lines of the nucleotides `wanted` accepts, each line's energies
  // handed to `got`; the protein atoms are gathered once for all of them.
  void Mutall(const std::function<bool(int)>& wanted, const std::function<void(int, const double*)>& got);
  double score1(int ir);

  unsigned char isRNA[mres] = {};
  FILE* fout = nullptr;  // output of the scan; standard output when unset
};
