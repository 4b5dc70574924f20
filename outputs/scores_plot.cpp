#include "outputs/scores_plot.h"

#include <algorithm>
#include <cstdio>
#include <string>

ScoresPlot plan_scores_plot(const std::vector<double>& energies, const std::vector<size_t>& nbinding, size_t top) {
  ScoresPlot p;
  p.scored = energies.size();
  p.top = std::min(top, energies.size());
  top = p.top;
  if (energies.empty()) return p;
  const double lowest = *std::min_element(energies.begin(), energies.end());
  const double chosen = std::max(0.0, *std::max_element(energies.begin(), energies.begin() + static_cast<long>(top)));
  const double span = std::max(chosen - lowest, 2.0);
  p.cap = chosen + 0.5 * span;
  double highest = chosen;
  for (size_t i = 0; i < energies.size(); ++i) {
    const bool over = energies[i] > p.cap;
    p.above += over;
    if (!over) highest = std::max(highest, energies[i]);
    if (i >= top) {
      p.others_above += over;
      p.others_unbound += !over && i < nbinding.size() && nbinding[i] == 0;
    }
  }
  const double shown = p.above ? p.cap : highest;
  p.lo = lowest - 0.08 * span;
  p.hi = shown + 0.08 * span;
  return p;
}

namespace {

// The columns of scored.tsv in a clause: {R} rank, {T} TM-score, {E} energy,
// {B} binding residues, {F} the test that the row is of the chain drawn.
std::string columns(std::string clause, bool by_chain) {
  const std::pair<const char*, const char*> names[] = {
      {"{F}", by_chain ? "(strcol(1) eq chain) && " : ""}, {"{R}", by_chain ? "$2" : "$1"},
      {"{T}", by_chain ? "4" : "3"}, {"{E}", by_chain ? "$8" : "$7"}, {"{B}", by_chain ? "$9" : "$8"}};
  for (const auto& [from, to] : names)
    for (size_t at; (at = clause.find(from)) != std::string::npos;) clause.replace(at, 3, to);
  return clause;
}

}  // namespace

std::string scores_plot_script(const ScoresPlot& p, bool by_chain) {
  char numbers[256];
  snprintf(numbers, sizeof numbers, "lo = %.6g\nhi = %.6g\ncap = %.6g\nnscored = %zu\nnabove = %zu\nnunbound = %zu\nnabove_rest = %zu\n",
           p.lo, p.hi, p.cap, p.scored, p.above, p.others_unbound, p.others_above);
  std::string s =
      "# Interface energy against TM-score of every scored template, the best TOP\n"
      "# marked with their ranks and listed in the box. Written by rnapredict\n";
  s += by_chain ? "# redraw with  gnuplot -c scores_TAG.gp scored.tsv scores_TAG.png TOP \"LIST\" CHAIN\n"
                  "# (the query's chains were aligned alone; this draws the rows of CHAIN)\n"
                : "# redraw with  gnuplot -c scores.gp scored.tsv scores.png TOP \"LIST\"\n";
  s +=
      "# The energy axis holds the useful range: energies above cap (clashes) are\n"
      "# drawn at cap as triangles and counted.\n"
      "set terminal pngcairo size 960,640 font \",12\" noenhanced\n"
      "set output ARG2\n"
      "top = int(ARG3)\n";
  if (by_chain) s += "chain = ARG5\n";
  s += numbers;
  s += "set datafile separator \"\\t\"\n";
  s += by_chain ? "set title sprintf(\"chain %s: %d scored templates (TM-score >= 0.401); the best %d numbered by "
                  "rank\", chain, nscored, top)\n"
                : "set title sprintf(\"%d scored templates (TM-score >= 0.401); the best %d numbered by rank\", "
                  "nscored, top)\n";
  s +=
      "set xlabel \"TM-score of the alignment, normalised by the query (higher: a closer fold)\"\n"
      "set ylabel \"interface energy, statistical potential (lower: a better interface)\"\n"
      "set xrange [0.39:1.01]\n"
      "set yrange [lo:hi]\n"
      "set grid\n"
      "set key below\n"
      "set rmargin at screen 0.76\n"
      "set label 1 ARG4 at screen 0.78, graph 1 left front font \",10\"\n"
      "if (nabove > 0) set label 2 sprintf(\"%d of %d models have an energy above %.1f: drawn at that edge\", "
      "nabove, nscored, cap) at graph 0.02, graph 0.96 left front font \",11\"\n"
      "e(y) = y > cap ? cap : y\n";
  // Only elements that have points: gnuplot 5.4 fails on an empty labels
  // element, and an empty one would still take a line of the key. The best
  // are never empty.
  std::vector<std::string> plot;
  const size_t others = p.scored > p.top ? p.scored - p.top : 0;
  if (others > p.others_unbound + p.others_above)
    plot.push_back("ARG1 using {T}:({F}{R} > top && {B} > 0 && {E} <= cap ? {E} : NaN) with points pt 7 ps 1.1 lc rgb "
                   "\"#7f8c9a\" title \"scored\"");
  if (p.others_unbound > 0)
    plot.push_back("ARG1 using {T}:({F}{R} > top && {B} == 0 && {E} <= cap ? {E} : NaN) with points pt 6 ps 1.1 lc rgb "
                   "\"#7f8c9a\" title \"no binding residue\"");
  if (p.others_above > 0)
    plot.push_back("ARG1 using {T}:({F}{R} > top && {E} > cap ? cap : NaN) with points pt 9 ps 1.3 lc rgb \"#7f8c9a\" "
                   "title sprintf(\"energy above %.1f, at the edge\", cap)");
  // A point type per point has no sample in the key: the key gets its own.
  plot.push_back("ARG1 using {T}:({F}{R} <= top ? e({E}) : NaN):({B} > 0 ? ({E} > cap ? 9 : 7) : ({E} > cap ? 8 : 6)) with "
                 "points pt variable ps 1.6 lc rgb \"#c0392b\" notitle");
  plot.push_back("keyentry with points pt 7 ps 1.6 lc rgb \"#c0392b\" title sprintf(\"best %d (open: no binding "
                 "residue; a triangle: at the edge)\", top)");
  plot.push_back("ARG1 using {T}:({F}{R} <= top ? e({E}) : NaN):(sprintf(\"%d\", int({R}))) with labels left offset 0.9,0.5 "
                 "font \",11\" notitle");
  for (size_t i = 0; i < plot.size(); ++i) s += (i ? ", \\\n     " : "plot ") + columns(plot[i], by_chain);
  s += "\n";
  return s;
}
