// rnapredict's scores.gp: interface energy against TM-score of every scored
// template, drawn by gnuplot from scored.tsv. The energy axis holds the useful
// range (the best models and what competes with them); models of higher
// energy (clashes) are drawn at its top edge and counted. The script holds
// numbers only: names reach gnuplot as data and as an argument, never as code.
#pragma once

#include <string>
#include <vector>

// What the plot shows, from the scored templates ranked lowest energy first.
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

// The script, run as  gnuplot -c scores.gp scored.tsv scores.png TOP "LIST".
// by_chain: scored.tsv of a query of several chains, whose first column is
// the chain; the script draws the rows of one, run as
// gnuplot -c scores_TAG.gp scored.tsv scores_TAG.png TOP "LIST" CHAIN.
std::string scores_plot_script(const ScoresPlot& p, bool by_chain = false);
