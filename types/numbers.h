// The numbers of the data model, in one place: the atom kinds of the type
// library and the distance bins of the pair potential.
#pragma once

constexpr int nkind = 253;      // atom kinds the tables have room for
constexpr int nprotkind = 167;  // kinds 0-166 protein, 167-252 nucleotide
constexpr int nbin = 30;        // distance bins of bin_width up to the cutoff
constexpr double bin_width = 0.5;  // angstrom
constexpr double cutoff = 15.0;    // angstrom: pairs at this distance or beyond do not count
constexpr double cutoff2 = cutoff * cutoff;

// The distance at the middle of bin b (angstrom).
constexpr double bin_centre(int b) { return (b + 0.5) * bin_width; }

static_assert(nbin * bin_width == cutoff, "the bins end at the cutoff");
