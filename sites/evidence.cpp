#include "sites/evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "common/text.h"
#include "scoring/driver.h"
#include "scoring/kernel.h"
#include "library/library.h"
#include "library/contact_grid.h"
#include "sites/structure_model.h"
#include "formats/residue_names.h"

AlignmentPositions alignment_positions(std::string_view pdb_text) {
  AlignmentPositions p;
  TMalignResidues residues;
  for_each_line(pdb_text, [&](std::string_view line) {
    if (!residues.take(line)) return;
    p.keys.emplace_back(line.substr(17, 10));
    p.seq += one_letter(trim_blanks(line.substr(17, 3)));
  });
  return p;
}

std::vector<int> position_residues(const AlignmentPositions& p, const Protein& record) {
  std::unordered_map<std::string_view, int> residue_of;
  for (int ir = record.nres - 1; ir >= 0; --ir) residue_of[record.reskey[ir].view()] = ir;
  std::vector<int> out;
  out.reserve(p.keys.size());
  for (const std::string& key : p.keys) {
    const auto it = residue_of.find(key);
    out.push_back(it != residue_of.end() ? it->second : -1);
  }
  return out;
}

std::string position_label(std::string_view key) {
  std::string s(1, one_letter(trim_blanks(key.substr(0, 3))));
  if (key.size() > 5) s += trim_blanks(key.substr(5));
  return s;
}

std::vector<AlignedPair> aligned_pairs(const std::string (&lines)[3], std::string_view query_seq,
                                       std::string_view template_seq, std::string* why) {
  const std::string& a = lines[0];
  const std::string& marks = lines[1];
  const std::string& b = lines[2];
  auto fail = [why](const std::string& w) {
    if (why) *why = w;
    return std::vector<AlignedPair>{};
  };
  if (a.size() != b.size() || marks.size() != a.size()) return fail("the alignment lines differ in length");
  std::vector<AlignedPair> out;
  int i = 0, j = 0;
  for (size_t c = 0; c < a.size(); ++c) {
    const bool in_a = a[c] != '-', in_b = b[c] != '-';
    if (in_a && !query_seq.empty() && (static_cast<size_t>(i) >= query_seq.size() || query_seq[i] != a[c]))
      return fail("the query line is not the query's sequence at residue " + std::to_string(i + 1));
    if (in_b && !template_seq.empty() && (static_cast<size_t>(j) >= template_seq.size() || template_seq[j] != b[c]))
      return fail("the template line is not the template's sequence at residue " + std::to_string(j + 1));
    if (in_a && in_b) out.push_back({i, j, marks[c] == ':'});
    i += in_a;
    j += in_b;
  }
  if (!query_seq.empty() && static_cast<size_t>(i) != query_seq.size())
    return fail("the query line has " + std::to_string(i) + " residues, the query " +
                std::to_string(query_seq.size()));
  if (!template_seq.empty() && static_cast<size_t>(j) != template_seq.size())
    return fail("the template line has " + std::to_string(j) + " residues, the template " +
                std::to_string(template_seq.size()));
  return out;
}

std::vector<int> transfer_binding(const std::vector<AlignedPair>& pairs, const std::vector<int>& query_residues,
                                  const std::vector<char>& template_bound, bool close_only) {
  std::vector<int> out;
  for (const AlignedPair& p : pairs) {
    if (close_only && !p.close) continue;
    if (p.templ < 0 || static_cast<size_t>(p.templ) >= template_bound.size() || !template_bound[p.templ]) continue;
    if (p.query < 0 || static_cast<size_t>(p.query) >= query_residues.size()) continue;
    if (const int r = query_residues[p.query]; r >= 0) out.push_back(r);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TransferChain query_chain(std::string_view pdb_text, const Protein& record) {
  TransferChain c;
  c.pos = alignment_positions(pdb_text);
  c.residues = position_residues(c.pos, record);
  return c;
}

TransferChain template_chain(std::string_view pdb_text, const std::set<std::string>& binding) {
  TransferChain c;
  c.pos = alignment_positions(pdb_text);
  for (const std::string& key : c.pos.keys) c.bound.push_back(binding.count(position_label(key)) > 0);
  return c;
}

std::vector<int> hit_transfer(const TransferChain& query, const TransferChain& templ, const std::string (&lines)[3],
                              bool close_only, std::string* why) {
  const std::vector<AlignedPair> pairs = aligned_pairs(lines, query.pos.seq, templ.pos.seq, why);
  return transfer_binding(pairs, query.residues, templ.bound, close_only);
}

namespace {

bool finite(const double* c) { return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]); }

struct NucleotideAtom {
  double xyz[3];
  int kind;
};

}  // namespace

std::vector<ClosePair> close_pairs(Molecule& model, int nquery, double max_distance) {
  model.determineRNA();
  CellGrid<NucleotideAtom> grid(std::max(max_distance, 1.0));
  for (int ir = 0; ir < model.nres; ++ir) {
    if (!model.isRNA[ir]) continue;
    for (int ia = 0; ia < model.natm[ir]; ++ia) {
      const double* c = model.xyz[ir][ia];
      if (!model.isxyz[ir][ia] || !finite(c)) continue;
      grid.add(c, {{c[0], c[1], c[2]}, model.ikind[ir][ia]});
    }
  }
  std::vector<ClosePair> out;
  for (int ir = 0; ir < nquery && ir < model.nres; ++ir) {
    if (model.isRNA[ir]) continue;
    for (int ia = 0; ia < model.natm[ir]; ++ia) {
      const double* p = model.xyz[ir][ia];
      if (!model.isxyz[ir][ia] || !finite(p)) continue;
      const int kp = model.ikind[ir][ia];
      grid.for_each_near(p, [&](const NucleotideAtom& n) {
        // As the kernel forms it, so that the bin is the scorer's.
        const double d0 = n.xyz[0] - p[0], d1 = n.xyz[1] - p[1], d2 = n.xyz[2] - p[2];
        const double r2 = d0 * d0 + d1 * d1 + d2 * d2;
        const double d = std::sqrt(r2);
        if (!(d < max_distance)) return;
        ClosePair cp{ir, d, 0.0};
        const int bin = static_cast<int>(2.0 * d);
        if (r2 <= cutoff2 && bin < nbin && usable_kind(n.kind) && usable_kind(kp)) cp.energy = Edis[n.kind][kp][bin];
        out.push_back(cp);
      });
    }
  }
  return out;
}

double energy_without_close_pairs(double energy, const std::vector<ClosePair>& pairs, double cutoff) {
  double close = 0.0;
  for (const ClosePair& p : pairs)
    if (p.d < cutoff) close += p.energy;
  return energy - close;
}

std::vector<int> clashing_residues(const std::vector<ClosePair>& pairs, double cutoff) {
  std::vector<int> out;
  for (const ClosePair& p : pairs)
    if (p.d < cutoff) out.push_back(p.res);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

HitEvidence model_evidence(Molecule& model, int nquery, double tm, double clash_distance) {
  HitEvidence h;
  h.tm = tm;
  h.energy = model.score();
  h.contact = model_binding(model, nquery);
  const std::vector<ClosePair> pairs =
      close_pairs(model, nquery, std::max({contact_distance, clash_distance, near_distance}));
  for (const ClosePair& p : pairs) {
    h.contact_pairs += p.d < contact_distance;
    h.clash_pairs += p.d < clash_pair_distance;
  }
  std::vector<double> nearest(static_cast<size_t>(std::max(nquery, 0)), HUGE_VAL);
  for (const ClosePair& p : pairs) nearest[p.res] = std::min(nearest[p.res], p.d);
  for (int r = 0; r < nquery; ++r)
    if (nearest[r] < near_distance) h.nearest.emplace_back(r, nearest[r]);
  h.tolerant_energy = energy_without_close_pairs(h.energy, pairs, clash_distance);
  h.nclashing = static_cast<int>(clashing_residues(pairs, clash_distance).size());
  return h;
}

std::vector<int> wide_residues(const HitEvidence& h) {
  std::vector<int> out;
  for (const auto& [r, d] : h.nearest)
    if (d < wide_contact) out.push_back(r);
  return out;
}

namespace {

// The log-odds of a structure probability, held within [1e-4, 1 - 1e-4] so
// that a probability of 0 or 1 stays finite.
double structure_logit(double p) {
  p = std::clamp(p, 1e-4, 1.0 - 1e-4);
  return std::log(p / (1.0 - p));
}

}  // namespace

const char* const rank_term_names[nrank_terms] = {"tm", "energy", "energy_per_contact", "tolerant_energy",
                                                  "contact_share", "transfer_share", "structure_lift",
                                                  "transfer_lift"};

std::array<double, nrank_terms> rank_terms(const HitEvidence& h, int nquery) {
  const double n = std::max(nquery, 1);
  return {h.tm,
          h.energy,
          h.energy / std::max(h.contact_pairs, 1),
          h.tolerant_energy,
          static_cast<double>(h.contact.size()) / n,
          static_cast<double>(h.transfer.size()) / n,
          h.structure_lift,
          h.transfer_lift};
}

double structure_lift(const std::vector<int>& residues, const std::vector<double>& prob) {
  if (residues.empty() || prob.empty()) return 0.0;
  double all = 0.0, in = 0.0;
  int nin = 0;
  for (double p : prob) all += structure_logit(p);
  for (int r : residues)
    if (r >= 0 && r < static_cast<int>(prob.size())) in += structure_logit(prob[r]), ++nin;
  if (nin == 0) return 0.0;
  return in / nin - all / static_cast<double>(prob.size());
}

double rank_score(const HitEvidence& h, int nquery, const RankWeights& w) {
  const auto t = rank_terms(h, nquery);
  double s = w.bias;
  for (int k = 0; k < nrank_terms; ++k) s += w.w[k] * t[k];
  return s;
}

std::vector<int> rank_order(const std::vector<RankKey>& keys) {
  std::vector<double> score(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) score[i] = std::isnan(keys[i].score) ? -HUGE_VAL : keys[i].score;
  std::vector<int> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::sort(order.begin(), order.end(), [&](int i, int j) {
    const RankKey& a = keys[i];
    const RankKey& b = keys[j];
    if (score[i] != score[j]) return score[i] > score[j];
    if (a.tm != b.tm) return a.tm > b.tm;
    if (a.energy != b.energy) return a.energy < b.energy;
    if (a.name != b.name) return a.name < b.name;
    return i < j;
  });
  return order;
}

std::vector<int> rank_hits(const std::vector<HitEvidence>& hits, const std::vector<double>& score) {
  std::vector<RankKey> keys(hits.size());
  for (size_t i = 0; i < hits.size(); ++i)
    keys[i] = {hits[i].contact.empty() ? -HUGE_VAL : score[i], hits[i].tm, hits[i].energy, {}};
  return rank_order(keys);
}

std::vector<double> consensus_weights(const std::vector<HitEvidence>& hits, const std::vector<int>& order,
                                      const std::vector<double>& score, int k, double power) {
  const size_t n = k <= 0 ? order.size() : std::min(order.size(), static_cast<size_t>(k));
  double best = -HUGE_VAL;
  for (size_t i = 0; i < n; ++i)
    if (!hits[order[i]].contact.empty()) best = std::max(best, score[order[i]]);
  std::vector<double> weight(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    if (hits[order[i]].contact.empty()) continue;
    const double u = best > 0 ? std::clamp(score[order[i]] / best, 0.0, 1.0) : 1.0;
    weight[i] = std::pow(u, power);
  }
  return weight;
}

std::vector<double> consensus(const std::vector<std::vector<int>>& residues, const std::vector<int>& order,
                              const std::vector<double>& weight, int nquery) {
  std::vector<double> out(static_cast<size_t>(std::max(nquery, 0)), 0.0);
  double total = 0.0;
  for (size_t i = 0; i < weight.size(); ++i) {
    if (!(weight[i] > 0)) continue;
    total += weight[i];
    for (int res : residues[order[i]])
      if (res >= 0 && res < nquery) out[res] += weight[i];
  }
  if (total > 0)
    for (double& v : out) v /= total;
  return out;
}

const char* const template_feature_names[ntemplate_features] = {
    "has_template", "consensus",   "consensus_contact", "consensus_transfer", "consensus_wide",   "top_contact",
    "top_transfer", "top_proximity", "best_tm",         "consensus*best_tm",  "tm_max_contact"};

std::vector<TemplateFeatures> template_features(const std::vector<HitEvidence>& hits, const TemplateConsensus& c,
                                                int nquery) {
  if (hits.empty()) return template_features(hits, {}, {}, {}, nquery);
  std::vector<double> score(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) score[i] = rank_score(hits[i], nquery, c.weights);
  const std::vector<int> order = rank_hits(hits, score);
  const std::vector<double> weight = consensus_weights(hits, order, score, c.k, c.power);
  std::vector<std::vector<int>> contact;
  for (const HitEvidence& h : hits) contact.push_back(h.contact);
  return template_features(hits, order, weight, consensus(contact, order, weight, nquery), nquery);
}

std::vector<TemplateFeatures> template_features(const std::vector<HitEvidence>& hits, const std::vector<int>& order,
                                                const std::vector<double>& weight, const std::vector<double>& main,
                                                int nquery) {
  std::vector<TemplateFeatures> out(static_cast<size_t>(std::max(nquery, 0)), TemplateFeatures{});
  if (hits.empty()) return out;
  std::vector<std::vector<int>> transfer, wide;
  for (const HitEvidence& h : hits) transfer.push_back(h.transfer), wide.push_back(wide_residues(h));
  std::vector<std::vector<int>> contact;
  for (const HitEvidence& h : hits) contact.push_back(h.contact);
  const std::vector<double> cons_contact = consensus(contact, order, weight, nquery),
                            cons_transfer = consensus(transfer, order, weight, nquery),
                            cons_wide = consensus(wide, order, weight, nquery);
  const HitEvidence& top = hits[order[0]];
  const bool touches = !top.contact.empty();
  std::vector<double> proximity(out.size(), 0.0), tm_max(out.size(), 0.0), top_contact(out.size(), 0.0),
      top_transfer(out.size(), 0.0);
  double best_tm = 0.0;
  for (const HitEvidence& h : hits) {
    best_tm = std::max(best_tm, h.tm);
    for (int r : h.contact)
      if (r >= 0 && r < nquery) tm_max[r] = std::max(tm_max[r], h.tm);
  }
  if (touches) {
    for (const auto& [r, d] : top.nearest)
      if (r >= 0 && r < nquery)
        proximity[r] = std::clamp((near_distance - d) / (near_distance - contact_distance), 0.0, 1.0);
    for (int r : top.contact)
      if (r >= 0 && r < nquery) top_contact[r] = 1.0;
    for (int r : top.transfer)
      if (r >= 0 && r < nquery) top_transfer[r] = 1.0;
  }
  for (int r = 0; r < nquery; ++r)
    out[r] = {1.0,          main[r],         cons_contact[r],   cons_transfer[r], cons_wide[r], top_contact[r],
              top_transfer[r], proximity[r], best_tm, main[r] * best_tm, tm_max[r]};
  return out;
}

std::vector<std::vector<int>> residue_neighbours(const Protein& record, double radius) {
  const int n = record.nres;
  std::vector<std::array<double, 3>> at(n);
  std::vector<char> placed(n, 0);
  for (int ir = 0; ir < n; ++ir) {
    int slot = -1;
    for (int ia = 0; ia < record.natm[ir]; ++ia) {
      if (!record.isxyz[ir][ia] || !finite(record.xyz[ir][ia])) continue;
      if (slot < 0 || record.atnam[ir][ia] == "CA") slot = ia;
      if (record.atnam[ir][ia] == "CA") break;
    }
    if (slot < 0) continue;
    placed[ir] = 1;
    for (int k = 0; k < 3; ++k) at[ir][k] = record.xyz[ir][slot][k];
  }
  std::vector<std::vector<int>> out(n);
  const double r2 = radius * radius;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n && placed[a]; ++b) {
      if (!placed[b]) continue;
      double d2 = 0;
      for (int k = 0; k < 3; ++k) d2 += (at[a][k] - at[b][k]) * (at[a][k] - at[b][k]);
      if (d2 < r2) out[a].push_back(b), out[b].push_back(a);
    }
  for (auto& v : out) std::sort(v.begin(), v.end());
  return out;
}

std::vector<double> neighbour_mean(const std::vector<std::vector<int>>& neighbours, const std::vector<double>& values) {
  std::vector<double> out(neighbours.size(), 0.0);
  for (size_t r = 0; r < neighbours.size(); ++r) {
    if (neighbours[r].empty()) continue;
    double s = 0;
    for (int b : neighbours[r]) s += values[b];
    out[r] = s / static_cast<double>(neighbours[r].size());
  }
  return out;
}

const char* const call_feature_names[ncall_features] = {
    "intercept",      "has_template",      "consensus",       "consensus_contact",
    "consensus_transfer", "consensus_wide",  "top_contact",     "top_transfer",
    "top_proximity",  "best_tm",           "consensus*best_tm", "tm_max_contact",
    "structure_logit", "structure_logit*has_template", "neighbours_contact", "neighbours_wide",
    "structure_logit_in_chain", "neighbours_structure_logit", "structure_logit*best_tm",
    "weak_transfer",  "weak_tm_max",       "weak_tm_template_max", "weak_transfer*no_template",
    "neighbours_weak"};

std::vector<WeakFeatures> weak_features(const std::vector<WeakEvidence>& weak, int nquery, bool has_template) {
  std::vector<WeakFeatures> out(static_cast<size_t>(std::max(nquery, 0)), WeakFeatures{});
  double total = 0.0;
  for (const WeakEvidence& w : weak) {
    if (!(w.tm >= weak_tm && w.tm < tm_threshold)) continue;
    total += w.tm;
    for (int r : w.transfer) {
      if (r < 0 || r >= nquery) continue;
      out[r][0] += w.tm;
      out[r][1] = std::max(out[r][1], w.tm);
      out[r][2] = std::max(out[r][2], w.tm_template);
    }
  }
  for (WeakFeatures& f : out) {
    if (total > 0) f[0] /= total;
    f[3] = has_template ? 0.0 : f[0];
  }
  return out;
}

std::vector<CallFeatures> call_features(const std::vector<TemplateFeatures>& t, const std::vector<double>* structure,
                                        const std::vector<std::vector<int>>& neighbours,
                                        const std::vector<WeakFeatures>& weak) {
  const size_t n = t.size();
  constexpr int fs = 1 + ntemplate_features;  // the first structure term
  std::vector<double> contact(n), wide(n), logit(n, 0.0);
  for (size_t r = 0; r < n; ++r) {
    contact[r] = t[r][2], wide[r] = t[r][4];
    if (structure) {
      logit[r] = structure_logit((*structure)[r]);
    }
  }
  const std::vector<double> ncontact = neighbour_mean(neighbours, contact), nwide = neighbour_mean(neighbours, wide),
                            nlogit = neighbour_mean(neighbours, logit);
  double mean = 0, sd = 0;
  for (double v : logit) mean += v / static_cast<double>(std::max<size_t>(n, 1));
  for (double v : logit) sd += (v - mean) * (v - mean) / static_cast<double>(std::max<size_t>(n, 1));
  sd = sd > 1e-12 ? std::sqrt(sd) : 1.0;
  constexpr int fw = fs + nstructure_features;  // the first weak term
  std::vector<double> weak_share(n, 0.0);
  if (weak.size() == n)
    for (size_t r = 0; r < n; ++r) weak_share[r] = weak[r][0];
  const std::vector<double> nweak = neighbour_mean(neighbours, weak_share);
  std::vector<CallFeatures> out(n, CallFeatures{});
  for (size_t r = 0; r < n; ++r) {
    CallFeatures& x = out[r];
    if (weak.size() == n) {
      std::copy(weak[r].begin(), weak[r].end() - 1, x.begin() + fw);
      x[fw + nweak_features - 1] = nweak[r];
    }
    x[0] = 1.0;
    std::copy(t[r].begin(), t[r].end(), x.begin() + 1);
    x[2] = 0.0;
    x[fs + 2] = ncontact[r];
    x[fs + 3] = nwide[r];
    if (!structure) continue;
    x[fs] = logit[r];
    x[fs + 1] = logit[r] * t[r][0];
    x[fs + 4] = (logit[r] - mean) / sd;
    x[fs + 5] = nlogit[r];
    x[fs + 6] = logit[r] * t[r][8];
  }
  return out;
}

std::vector<int> by_probability(const std::vector<double>& prob) {
  std::vector<int> order(prob.size());
  for (size_t r = 0; r < order.size(); ++r) order[r] = static_cast<int>(r);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return prob[a] > prob[b]; });
  return order;
}

std::vector<char> call_residues(const std::vector<double>& prob, const CallRule& rule) {
  return call_residues(prob, by_probability(prob), rule);
}

std::vector<char> call_residues(const std::vector<double>& prob, const std::vector<int>& order, const CallRule& rule) {
  const int n = static_cast<int>(prob.size());
  std::vector<char> pred(n, 0);
  int ncall = 0;
  if (rule.mcc_scale > 0) {
    double total = 0;
    for (double p : prob) total += std::min(1.0, rule.mcc_scale * p);
    double tp = 0, best = -2;
    for (int k = 1; k <= n; ++k) {
      tp += std::min(1.0, rule.mcc_scale * prob[order[k - 1]]);
      const double fp = k - tp, fn = total - tp, tn = n - k - fn;
      const double mcc = Confusion{tp, fp, fn, tn}.mcc();
      if (mcc > best) best = mcc, ncall = k;
    }
  } else if (rule.count > 0) {
    double sum = 0;
    for (double p : prob) sum += p;
    ncall = static_cast<int>(std::lround(rule.count * sum));
  } else {
    const bool relative = rule.relative > 0 && n > 0;
    const double theta = relative ? rule.relative * *std::max_element(prob.begin(), prob.end()) : rule.theta;
    // A chain of probabilities 0 has nothing to call beyond the least share.
    for (int r = 0; r < n; ++r) pred[r] = prob[r] >= theta && (!relative || prob[r] > 0);
  }
  const int nmin = n == 0 ? 0 : std::max(1, static_cast<int>(std::lround(rule.min_share * n)));
  for (int r = 0; r < std::max(nmin, ncall) && r < n; ++r) pred[order[r]] = 1;
  return pred;
}

std::vector<int> model_binding(Molecule& model, int nquery) {
  model.determineRNA();
  ContactGrid grid;
  for (int ir = 0; ir < model.nres; ++ir) {
    if (!model.isRNA[ir]) continue;
    for (int ia = 0; ia < model.natm[ir]; ++ia)
      if (model.isxyz[ir][ia]) grid.add(model.xyz[ir][ia]);
  }
  std::vector<int> out;
  for (int ir = 0; ir < nquery && ir < model.nres; ++ir) {
    if (model.isRNA[ir]) continue;
    bool bound = false;
    for (int ia = 0; ia < model.natm[ir] && !bound; ++ia)
      bound = model.isxyz[ir][ia] && grid.touches(model.xyz[ir][ia]);
    if (bound) out.push_back(ir);
  }
  return out;
}
