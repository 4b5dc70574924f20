// rnapredict's scores.gp and scores.png: what ranks the scored templates
// and why the best rank first. On the left every scored template by its
// TM-score and the score that ranks it (the combined score, its interface
// energy in colour; under --rank energy or tm, the energy), the best
// numbered by rank with labels placed so that none covers another or a
// marked point; on the right the combined score of the best split into its
// parts. The script holds its data as numbers; names reach gnuplot only as
// an argument, never as code.
#pragma once

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "outputs/label_layout.h"
#include "predict/predict.h"
#include "sites/evidence.h"

// The energy range the plot shows, from the scored templates ranked.
struct ScoresPlot {
  double lo = 0.0, hi = 0.0;  // the energy axis
  double cap = 0.0;           // energies above it are drawn at it
  size_t scored = 0, top = 0, above = 0;
  size_t others_unbound = 0, others_above = 0;  // beyond the best top
};

// The useful energy range: from the lowest energy to half the span of the
// chosen models' energies (and 0) above the higher of 0 and their highest,
// so that a few clashing models cannot squeeze the rest into a line.
// nbinding: the number of binding residues of each model.
ScoresPlot plan_scores_plot(const std::vector<double>& energies, const std::vector<size_t>& nbinding, size_t top);

// The combined score in the parts the picture shows, which sum to it: the
// constant, the fold (TM-score), the site (the shares of the query the model
// touches and the template's binding residues cover), the structure
// predictor's lift, and the three energy terms.
constexpr int nscore_parts = 5;
extern const char* const score_part_names[nscore_parts];
std::array<double, nscore_parts> score_parts(const HitEvidence& e, int nquery, const RankWeights& w);

// A scored template as the picture shows it.
struct PlotModel {
  double tm = 0.0, energy = 0.0;
  double score = 0.0;  // the combined score; -inf: it touches no residue
  size_t nbinding = 0;
  std::array<double, nscore_parts> parts{};
};

// The picture of scored templates in rank order.
struct ScoresPicture {
  Rank rank = Rank::combined;  // what ranks them
  size_t shown = 0;            // the marked, numbered and split into parts: so many
  std::vector<size_t> marked;  // their places in the rank order, ascending
  size_t untouching = 0;    // of all, those that touch no residue
  ScoresPlot energy;        // the energy range: the colours, or the y axis
  double xlo = 0.0, xhi = 0.0, ylo = 0.0, yhi = 0.0;  // the left panel
  double floor_y = 0.0;     // where the combined score puts those that touch nothing,
  double floor_line = 0.0;  // below this line
  double plo = 0.0, phi = 0.0;  // the axis of the parts
  std::vector<LabelSpot> labels;  // of the shown, in screen pixels
};

// The most ranks marked and split into parts, whatever -n asks.
constexpr size_t max_shown_ranks = 20;

// marked: the places of the models written (in the rank order, ascending;
// at most max_shown_ranks of them are marked). Copies of one redundancy group
// are written once, so these need not be the first ranks.
ScoresPicture plan_scores_picture(const std::vector<PlotModel>& models, const std::vector<size_t>& marked, Rank rank);

// The script, run as  gnuplot -c scores.gp scores.png "NAMES"  where NAMES
// holds the templates of the marked models, one a line. by_chain: the plot of
// one chain of a query of several, run with the chain as a third argument.
std::string scores_plot_script(const ScoresPicture& p, const std::vector<PlotModel>& models, bool by_chain = false);
