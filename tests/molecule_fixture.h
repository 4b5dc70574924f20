// Models of hand-placed atoms for the scorer's tests: each residue gets the
// name and atom kinds given here, whatever the type library says.
#pragma once

#include <vector>

#include "scoring/molecule.h"

struct Atom {
  double x, y, z;
  int kind;
  bool known = true;  // false: a slot without coordinates
};

inline void add_residue(Molecule& m, const char* name, const std::vector<Atom>& atoms) {
  const int ir = m.nres++;
  m.rnam[ir] = name;
  m.natm[ir] = static_cast<int>(atoms.size());
  for (size_t ia = 0; ia < atoms.size(); ++ia) {
    m.xyz[ir][ia][0] = atoms[ia].x;
    m.xyz[ir][ia][1] = atoms[ia].y;
    m.xyz[ir][ia][2] = atoms[ia].z;
    m.ikind[ir][ia] = atoms[ia].kind;
    m.isxyz[ir][ia] = atoms[ia].known;
  }
}
