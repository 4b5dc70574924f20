#include "outputs/scores_plot.h"

#include <algorithm>
#include <cmath>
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

const char* const score_part_names[nscore_parts] = {"constant", "fold", "site", "structure", "energy"};

std::array<double, nscore_parts> score_parts(const HitEvidence& e, int nquery, const RankWeights& w) {
  // Which part each of rank_terms falls in, in their order.
  static const int part_of[nrank_terms] = {1, 4, 4, 4, 2, 2, 3, 3};
  const std::array<double, nrank_terms> t = rank_terms(e, nquery);
  std::array<double, nscore_parts> parts{};
  parts[0] = w.bias;
  for (int k = 0; k < nrank_terms; ++k) parts[part_of[k]] += w.w[k] * t[k];
  return parts;
}

namespace {

// The canvas and where the panels sit on it, as fractions of its size; the
// labels are placed in its pixels, so the script fixes every margin.
constexpr int width = 1200, height = 680;
constexpr double left0 = 0.07, left1 = 0.50, right0 = 0.715, right1 = 0.905, bottom = 0.25, top_edge = 0.88;

// The marks' sizes in pixels at the script's point sizes: a marked point
// (ps 1.9), another point (ps 1.0), a rank label in the font of size 11.
constexpr double marked_radius = 7.0, other_radius = 3.5, digit_width = 8.0, label_height = 16.0;

int kind_of(const PlotModel& m, double cap) {
  if (m.nbinding == 0 || std::isinf(m.score)) return 2;  // touches no residue
  return m.energy > cap ? 1 : 0;                         // 1: a clash, drawn at the cap
}

// A model's height in the left panel.
double left_y(const ScoresPicture& p, const PlotModel& m) {
  if (p.rank == Rank::combined) return kind_of(m, p.energy.cap) == 2 ? p.floor_y : m.score;
  return std::min(m.energy, p.energy.cap);
}

// A point of the left panel in the canvas's pixels, y up.
PlotPoint pixel(const ScoresPicture& p, double x, double y) {
  return {width * (left0 + (x - p.xlo) / (p.xhi - p.xlo) * (left1 - left0)),
          height * (bottom + (y - p.ylo) / (p.yhi - p.ylo) * (top_edge - bottom))};
}

// A step of tics that gives the axis at most five.
double tic_step(double span) {
  for (double step : {0.01, 0.02, 0.05, 0.1, 0.2, 0.25, 0.5, 1.0, 2.0, 5.0})
    if (span / step <= 5.0) return step;
  return 10.0;
}

std::string number(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

ScoresPicture plan_scores_picture(const std::vector<PlotModel>& models, const std::vector<size_t>& marked, Rank rank) {
  ScoresPicture p;
  p.rank = rank;
  const bool by_combined = rank == Rank::combined;
  for (size_t i : marked)
    if (i < models.size() && p.marked.size() < max_shown_ranks) p.marked.push_back(i);
  p.shown = p.marked.size();
  const size_t top = marked.size();
  std::vector<double> energies;
  std::vector<size_t> nbinding;
  for (const PlotModel& m : models) {
    energies.push_back(m.energy);
    nbinding.push_back(m.nbinding);
  }
  p.energy = plan_scores_plot(energies, nbinding, top);
  if (models.empty()) return p;

  double tmax = 0.0;
  for (const PlotModel& m : models) tmax = std::max(tmax, m.tm);
  p.xlo = 0.39;
  p.xhi = std::clamp(std::ceil((tmax + 0.03) * 20.0) / 20.0, 0.6, 1.01);

  double smin = HUGE_VAL, smax = -HUGE_VAL;
  for (const PlotModel& m : models) {
    if (kind_of(m, p.energy.cap) == 2) {
      ++p.untouching;
      continue;
    }
    smin = std::min(smin, m.score);
    smax = std::max(smax, m.score);
  }
  if (by_combined) {
    if (smin > smax) smin = smax = 0.0;
    const double span = std::max(smax - smin, 0.05);
    p.floor_y = smin - 0.14 * span;
    p.floor_line = smin - 0.07 * span;
    p.ylo = p.untouching ? p.floor_y - 0.07 * span : smin - 0.08 * span;
    p.yhi = smax + 0.12 * span;
  } else {
    p.ylo = p.energy.lo;
    p.yhi = p.energy.hi;
  }

  // The parts' axis holds each shown bar and its total.
  double lo = 0.0, hi = 0.0;
  for (size_t i : p.marked) {
    const PlotModel& m = models[i];
    if (kind_of(m, p.energy.cap) == 2) continue;
    double neg = 0.0, pos = 0.0;
    for (double v : m.parts) (v < 0 ? neg : pos) += v;
    lo = std::min({lo, neg, m.score});
    hi = std::max({hi, pos, m.score});
  }
  const double pad = 0.06 * std::max(hi - lo, 0.1);
  p.plo = lo - pad;
  p.phi = hi + pad;

  // Labels: the ranks of the marked, beside their points (a label for each
  // of p.marked, in its order).
  std::vector<LabelRequest> requests;
  std::vector<PlotPoint> others;
  std::vector<char> is_marked(models.size(), 0);
  for (size_t i : p.marked) is_marked[i] = 1;
  for (size_t i : p.marked) {
    const PlotPoint at = pixel(p, models[i].tm, left_y(p, models[i]));
    requests.push_back({at, digit_width * static_cast<double>(std::to_string(i + 1).size()) + 6.0, label_height});
  }
  for (size_t i = 0; i < models.size(); ++i)
    if (!is_marked[i]) others.push_back(pixel(p, models[i].tm, left_y(p, models[i])));
  const LabelBox area{width * left0 + 2, height * bottom + 2, width * left1 - 2, height * top_edge - 2};
  p.labels = place_labels(requests, area, marked_radius, others, other_radius);
  return p;
}

namespace {

// What sets rank 1 above rank 2, in two lines over the parts (\n between
// them, as a gnuplot string holds it).
std::string why_first(const ScoresPicture& p, const std::vector<PlotModel>& models) {
  if (models.size() < 2) return "the only scored template";
  const PlotModel& a = models[0];
  const PlotModel& b = models[1];
  char buf[256];
  if (p.rank == Rank::energy) {
    snprintf(buf, sizeof buf, "ranked by energy, lowest first:\\nrank 1 at %.1f, rank 2 at %.1f", a.energy, b.energy);
    return buf;
  }
  if (p.rank == Rank::tm) {
    snprintf(buf, sizeof buf, "ranked by TM-score, highest first:\\nrank 1 at %.3f, rank 2 at %.3f", a.tm, b.tm);
    return buf;
  }
  if (kind_of(a, p.energy.cap) == 2) return "no scored template touches a residue";
  if (kind_of(b, p.energy.cap) == 2) return "rank 2 touches no residue";
  if (a.score > b.score + 5e-4) {
    static const char* const what[nscore_parts] = {"", "its fold", "its site", "the structure predictor",
                                                   "its energy"};
    int most = 1;
    for (int k = 1; k < nscore_parts; ++k)
      if (a.parts[k] - b.parts[k] > a.parts[most] - b.parts[most]) most = k;
    snprintf(buf, sizeof buf, "rank 1 leads rank 2 by %.3f,\\n%s adds the most to it (%+.3f)", a.score - b.score,
             what[most], a.parts[most] - b.parts[most]);
    return buf;
  }
  return "ranks 1 and 2 score alike: the higher TM-score,\\nthen the lower energy, ranks first";
}

}  // namespace

std::string scores_plot_script(const ScoresPicture& p, const std::vector<PlotModel>& models, bool by_chain) {
  const ScoresPlot& e = p.energy;
  const bool by_combined = p.rank == Rank::combined;
  std::string s =
      "# What ranks the scored templates and why the best rank first: on the left\n"
      "# every scored template by TM-score and the score that ranks it, the best\n"
      "# numbered by rank; on the right the combined score of the best in parts.\n"
      "# Written by rnapredict; the data are below, the names an argument:\n";
  s += by_chain ? "# redraw with  gnuplot -c scores_TAG.gp scores_TAG.png \"NAMES\" CHAIN\n"
                  "# (the query's chains were aligned alone; this is of CHAIN)\n"
                : "# redraw with  gnuplot -c scores.gp scores.png \"NAMES\"\n";
  s += "# NAMES: the templates of the numbered models, one a line, as scored.tsv has them.\n";
  char head[512];
  snprintf(head, sizeof head,
           "set terminal pngcairo size %d,%d font \",12\" noenhanced\n"
           "set output ARG1\n"
           "names = ARG2\n%s"
           "nscored = %zu\nshown = %zu\ncap = %s\nnabove = %zu\nuntouching = %zu\n",
           width, height, by_chain ? "chain = ARG3\n" : "", e.scored, p.shown, number(e.cap).c_str(), e.above,
           p.untouching);
  s += head;
  std::string ranks;  // of the marked, in their order
  for (size_t i : p.marked) {
    if (!ranks.empty()) ranks += ' ';
    ranks += std::to_string(i + 1);
  }
  s += "ranks = \"" + ranks + "\"\n";
  std::vector<size_t> place(models.size(), 0);  // among the marked, from 1; 0: not marked
  for (size_t j = 0; j < p.marked.size(); ++j) place[p.marked[j]] = j + 1;

  // rank, TM-score, the y of the left panel, the energy as coloured (at most
  // the cap), kind: 0 scored, 1 energy above the cap, 2 touches no residue;
  // the place among the marked (0: not marked).
  size_t nkind[3][2] = {};  // [kind][marked]
  s += "$models << EOD\n";
  for (size_t i = 0; i < models.size(); ++i) {
    const PlotModel& m = models[i];
    const int kind = kind_of(m, e.cap);
    ++nkind[kind][place[i] > 0];
    s += std::to_string(i + 1) + " " + number(m.tm) + " " + number(left_y(p, m)) + " " + number(std::min(m.energy, e.cap)) +
         " " + std::to_string(kind) + " " + std::to_string(place[i]) + "\n";
  }
  s += "EOD\n";
  // place, part, from, to: each part of a marked model's score, the
  // positive ones stacked right from 0, the negative ones left.
  s += "$parts << EOD\n";
  std::string totals;
  std::vector<size_t> untouched_shown;
  for (size_t j = 0; j < p.marked.size(); ++j) {
    const PlotModel& m = models[p.marked[j]];
    if (kind_of(m, e.cap) == 2) {
      untouched_shown.push_back(j + 1);
      continue;
    }
    double neg = 0.0, pos = 0.0;
    for (int k = 0; k < nscore_parts; ++k) {
      const double v = m.parts[k];
      double& end = v < 0 ? neg : pos;
      s += std::to_string(j + 1) + " " + std::to_string(k) + " " + number(end) + " " + number(end + v) + "\n";
      end += v;
    }
    totals += std::to_string(j + 1) + " " + number(m.score) + "\n";
  }
  s += "EOD\n$totals << EOD\n" + totals + "EOD\n";

  s += "set multiplot\n";
  s += by_chain ? "set label 1 sprintf(\"chain %s: %d scored templates (TM-score >= 0.401)\", chain, nscored) at screen 0.07, screen 0.965 left font \",13\"\n"
                : "set label 1 sprintf(\"%d scored templates (TM-score >= 0.401)\", nscored) at screen 0.07, screen 0.965 left font \",13\"\n";
  char frame[640];
  snprintf(frame, sizeof frame,
           "set lmargin at screen %g\nset rmargin at screen %g\nset bmargin at screen %g\nset tmargin at screen %g\n"
           "set xrange [%s:%s]\nset yrange [%s:%s]\n",
           left0, left1, bottom, top_edge, number(p.xlo).c_str(), number(p.xhi).c_str(), number(p.ylo).c_str(),
           number(p.yhi).c_str());
  s += frame;
  s += "set xlabel \"TM-score of the alignment, normalised by the query (higher: a closer fold)\"\n";
  if (by_combined) {
    s += "set ylabel \"combined score: what ranks the models (higher ranks first)\"\n";
    // Energies in colour: blue below 0, grey at 0, red above, clashes as the cap.
    const double lowest = std::min(0.0, e.lo);
    char palette[320];
    snprintf(palette, sizeof palette,
             "set cbrange [%s:%s]\nset palette defined (%s \"#2166ac\", 0 \"#a0a0a0\", %s \"#b2182b\")\n"
             "set colorbox user origin screen %g, screen %g size screen 0.012, screen %g\n"
             "set cblabel \"interface energy (lower: a better interface)\" offset 0.8,0\n",
             number(lowest).c_str(), number(e.cap).c_str(), number(lowest).c_str(), number(e.cap).c_str(),
             left1 + 0.012, bottom, top_edge - bottom);
    s += palette;
    if (p.untouching)
        s += "set arrow 1 from graph 0, first " + number(p.floor_line) + " to graph 1, first " + number(p.floor_line) +
           " nohead dt 2 lc rgb \"#909090\" back\n";
  } else {
    s += "set ylabel \"interface energy, statistical potential (lower: a better interface)\"\n";
    s += "unset colorbox\n";
  }
  s += "set grid\nset key at screen 0.07, screen 0.155 left top Left reverse vertical width 2 "
       "samplen 1 font \",11\"\n";
  s += "set style textbox opaque noborder margins 0.5,0.5\n";
  // The rank numbers where the layout put them, joined to their points when
  // they had to move away.
  for (size_t i = 0; i < p.labels.size(); ++i) {
    const LabelSpot& l = p.labels[i];
    if (!l.placed) continue;
    char buf[256];
    snprintf(buf, sizeof buf, "set label %zu \"%zu\" at screen %.5f, screen %.5f center front boxed font \",11\"\n",
             i + 10, p.marked[i] + 1, l.centre.x / width, l.centre.y / height);
    s += buf;
    if (l.leader) {
      const PlotModel& m = models[p.marked[i]];
      const double y = left_y(p, m);
      // To the box's point nearest its point.
      const PlotPoint at = pixel(p, m.tm, y);
      const double bx = std::clamp(at.x, l.box.x0, l.box.x1), by = std::clamp(at.y, l.box.y0, l.box.y1);
      snprintf(buf, sizeof buf,
               "set arrow %zu from first %s, first %s to screen %.5f, screen %.5f nohead back lw 1 lc rgb "
               "\"#505050\"\n",
               i + 10, number(m.tm).c_str(), number(y).c_str(), bx / width, by / height);
      s += buf;
    }
  }

  // Only elements that have points: gnuplot 5.4 fails on some empty
  // elements, and an empty one would still take a line of the key.
  const char* colour = by_combined ? "lc palette" : "lc rgb \"#7f8c9a\"";
  const char* marked = by_combined ? "lc palette" : "lc rgb \"#c0392b\"";
  const std::string c3 = by_combined ? ":4" : "";
  std::vector<std::string> plot;
  // The others of each kind, or only its line of the key when just shown
  // ranks are of it.
  const std::string kinds[3][2] = {
      {"pt 7 ps 1.0 " + std::string(colour), "\"scored\""},
      {"pt 9 ps 1.2 " + std::string(colour), "sprintf(\"energy above %.1f (clashes), at %.1f\", cap, cap)"},
      {"pt 6 ps 1.0 lc rgb \"#7f8c9a\"",
       by_combined ? "\"touches no residue: ranked last, drawn below the line\"" : "\"touches no residue\""}};
  for (int k = 0; k < 3; ++k) {
    if (nkind[k][0])
      plot.push_back("$models using 2:($6 == 0 && $5 == " + std::to_string(k) + " ? $3 : NaN)" +
                     (k < 2 ? c3 : "") + " with points " + kinds[k][0] + " title " + kinds[k][1]);
    else if (k > 0 && nkind[k][1])
      plot.push_back("keyentry with points " + (k == 1 ? "pt 9 ps 1.2 lc rgb \"#b2182b\"" : kinds[k][0]) +
                     " title " + kinds[k][1]);
  }
  // The shown: a filled mark in a black ring (a triangle above the cap,
  // open when it touches nothing).
  if (nkind[0][1] + nkind[1][1])
    plot.push_back("$models using 2:($6 > 0 && $5 < 2 ? $3 : NaN):($5 == 1 ? 9 : 7)" + c3 +
                   " with points pt variable ps 1.5 " + marked + " notitle");
  plot.push_back("$models using 2:($6 > 0 ? $3 : NaN):($5 == 1 ? 8 : 6) with points pt variable ps 1.9 lw 1.5 "
                 "lc rgb \"black\" notitle");
  plot.push_back("keyentry with points pt 6 ps 1.9 lw 1.5 lc rgb \"black\" title sprintf(\"the %d written as models, "
                 "numbered by rank\", shown)");
  for (size_t i = 0; i < plot.size(); ++i) s += (i ? ", \\\n     " : "plot ") + plot[i];
  s += "\n";

  // The parts of the shown ranks' scores.
  s += "unset label\nunset arrow\nunset colorbox\nunset grid\n";
  snprintf(frame, sizeof frame,
           "set lmargin at screen %g\nset rmargin at screen %g\n"
           "set xrange [%s:%s]\nset xtics %s\nset yrange [shown + 0.6:0.4]\nset y2range [shown + 0.6:0.4]\n",
           right0, right1, number(p.plo).c_str(), number(p.phi).c_str(), number(tic_step(p.phi - p.plo)).c_str());
  s += frame;
  s += by_combined ? "set label 2 \"why they rank so: the combined score in parts\""
                     : "set label 2 \"the combined score in parts (not what ranks them here)\"";
  s += " at screen 0.81, screen 0.965 center font \",12\"\n";
  s += "set label 3 \"" + why_first(p, models) + "\" at screen 0.81, screen 0.93 center font \",10\"\n";
  s += "set xlabel \"contribution to the combined score\"\nunset ylabel\n";
  s += "set ytics () scale 0 font \",11\"\n"
       "do for [k = 1:shown] {\n"
       "  i = strstrt(names, \"\\n\")\n"
       "  n = i > 0 ? names[1:i - 1] : names\n"
       "  names = i > 0 ? names[i + 1:] : \"\"\n"
       "  set ytics add (sprintf(\"%s  %s\", word(ranks, k), n) k)\n"
       "}\n"
       "set y2tics () scale 0 font \",11\"\nset grid xtics\n"
       "set arrow 1 from 0, graph 0 to 0, graph 1 nohead lc rgb \"black\" back\n"
       "set key at screen 0.6, screen 0.155 left top Left reverse vertical width 1 samplen 1.5 "
       "font \",11\"\n";
  for (size_t r : untouched_shown)
    s += "set label " + std::to_string(r + 10) + " \"touches no residue: ranked last\" at first 0, first " +
         std::to_string(r) + " left offset 0.5,0 font \",10\"\n";
  static const char* const part_colour[nscore_parts] = {"#bdbdbd", "#4c72b0", "#dd8452", "#55a868", "#c44e52"};
  static const char* const part_title[nscore_parts] = {
      "constant (the same for all)", "fold: the TM-score", "site: residues it touches, the template's carried over",
      "structure predictor: its favour of them", "interface energy terms"};
  plot.clear();
  const bool any_parts = p.shown > untouched_shown.size();
  for (int k = 0; k < nscore_parts && any_parts; ++k) {
    char buf[320];
    snprintf(buf, sizeof buf,
             "$parts using (($3 + $4) / 2):($2 == %d ? $1 : NaN):3:4:($1 - 0.34):($1 + 0.34) with boxxyerror fs solid "
             "0.9 noborder lc rgb \"%s\" title \"%s\"",
             k, part_colour[k], part_title[k]);
    plot.push_back(buf);
  }
  if (any_parts)
    plot.push_back("$totals using 2:1:y2tic(sprintf(\"%.3f\", $2)) axes x1y2 with points pt 13 ps 1.6 lc rgb \"black\" "
                   "title \"the score (right)\"");
  else
    plot.push_back("NaN notitle");
  for (size_t i = 0; i < plot.size(); ++i) s += (i ? ", \\\n     " : "plot ") + plot[i];
  s += "\nunset multiplot\n";
  return s;
}
