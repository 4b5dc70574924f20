// What the evaluation asks of a transfer beyond whether the template's
// residue binds: whether the two residues are alike, where the template's
// CA lies, and how near the template residue is to its own RNA.
#pragma once

#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "sites/evidence.h"

// Residue types taken as alike: the same letter, or both of K R, of D E, of
// F Y W H, of N Q S T, of A V L I M C. G and P are alike to themselves only,
// X (any other name) to nothing.
bool alike_residues(char a, char b);

// The CA coordinates of the positions of TMalign's residue alignment of a
// chain, in the order of alignment_positions.
std::vector<std::array<double, 3>> position_ca(std::string_view pdb_text);

// How near each position of a template chain lies to the template's own
// RNA: the smallest distance of its heavy atoms to a nucleotide heavy atom
// (HUGE_VAL from max_distance on) and how many such pairs are strictly
// closer than 4.5 A. A position's atoms are the records with its key
// (columns 18-27); hydrogens as the library's binding residues take them.
struct PositionContact {
  double distance = HUGE_VAL;
  int contact_pairs = 0;
};
std::vector<PositionContact> position_contacts(const AlignmentPositions& p, std::string_view protein_pdb,
                                               std::string_view rna_pdb, double max_distance);
