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

  // Mutation scan.
  void Mutall();
  void Mut1(int ir);
  double score1(int ir);

  unsigned char isRNA[mres] = {};
  FILE* fout = nullptr;  // output of the scan; standard output when unset
};
