// The statistical pair potential: contact counts turned into energies over
// pairs of atom kinds and 0.5 A distance bins.
#pragma once

#include <string>

constexpr int nkind = 253;      // atom kinds the table has room for
constexpr int nprotkind = 167;  // kinds 0-166 protein, 167-252 nucleotide
constexpr int nbin = 30;        // 0.5 A bins up to 15 A

extern double Edis[nkind][nkind][nbin];
extern double ALPHA;
extern double BETA;

void initEobs(std::string path);
