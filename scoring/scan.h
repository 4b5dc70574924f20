// Mutation scan (the Molecule members Mutall, Mut1, score1) and the
// single-residue distance distributions pobs1.
#pragma once

#include <string>

#include "scoring/potential.h"

// Three normalised distributions over the distance bins: [0] the ALPHA power
// law, [1] the pair-distance density of uniform spheres and [2] a sum of
// Gaussian distance terms, both summed over a list of molecules.
extern double pobs1[3][nbin];

// Reads the molecule list at path (label, count, radius of gyration per line)
// and fills pobs1. TORVE_GAMMA, when set, scales the radii.
void initpobs1(std::string path);
