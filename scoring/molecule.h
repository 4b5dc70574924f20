// The complex model: a structure record holding a query protein followed by
// the RNA of a template, with the nucleotide flags the energies need.
#pragma once

#include <cstdio>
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
  void Mut1(int ir);
  double score1(int ir);

  unsigned char isRNA[mres] = {};
  FILE* fout = nullptr;  // output of the scan; standard output when unset
};
