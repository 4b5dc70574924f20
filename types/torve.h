// Mol2 atom-type table: every atom kind of the type library mapped to a class
// of SYBYL atom types, loaded from aminorna.mol2.
#pragma once

#include <string>

#include "types/numbers.h"

constexpr int mtype_mol2 = 50;         // names a TYPE line may hold
constexpr int mkind_mol2 = nkind;      // atom kinds the table has room for
constexpr int nprot_mol2 = nprotkind;  // kinds below are protein, the rest nucleotide

// Type names, at most 7 characters each; ntype_mol2 of them are in use.
extern char type_mol2[mtype_mol2][8];
extern int ntype_mol2;
// Class of each atom kind: the position of its type name, plus 12 for a
// nucleotide kind, so the two never share a class; -1 unassigned.
extern int ikind_mol2[mkind_mol2];

// Loads datadir() + "aminorna.mol2". The type library must be loaded. Every
// atom kind the library defines must end up with a class; otherwise fatal.
void initMol2();
// Loads the given file; initMol2 with its path.
void initMol2(const std::string& path);

int mol2Define(std::string name);
