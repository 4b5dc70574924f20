#include "training/rankings.h"

#include <algorithm>
#include <array>
#include <iterator>

std::vector<int> predicted_residues(const HitEvidence& h, Source s) {
  if (h.contact.empty()) return {};
  std::vector<int> out;
  switch (s) {
    case Source::contact: return h.contact;
    case Source::transfer: return h.transfer;
    case Source::both:
      std::set_union(h.contact.begin(), h.contact.end(), h.transfer.begin(), h.transfer.end(),
                     std::back_inserter(out));
      break;
    case Source::agreed:
      std::set_intersection(h.contact.begin(), h.contact.end(), h.transfer.begin(), h.transfer.end(),
                            std::back_inserter(out));
      break;
    case Source::wide: return wide_residues(h);
  }
  return out;
}

double energy_without_residues(Molecule& model, const std::vector<int>& residues) {
  std::vector<std::array<unsigned char, Protein::mratm>> kept(residues.size());
  for (size_t k = 0; k < residues.size(); ++k) {
    std::copy(model.isxyz[residues[k]], model.isxyz[residues[k]] + Protein::mratm, kept[k].begin());
    std::fill(model.isxyz[residues[k]], model.isxyz[residues[k]] + Protein::mratm, 0);
  }
  const double e = model.score();
  for (size_t k = 0; k < residues.size(); ++k) std::copy(kept[k].begin(), kept[k].end(), model.isxyz[residues[k]]);
  return e;
}

double rank_score(const HitEvidence& h, Ranking r, int nquery, const RankWeights& w) {
  switch (r) {
    case Ranking::tm: return h.tm;
    case Ranking::energy: return -h.energy;
    case Ranking::energy_per_contact: return -h.energy / std::max(h.contact_pairs, 1);
    case Ranking::tolerant: return -h.tolerant_energy;
    case Ranking::trimmed: return -h.trimmed_energy;
    case Ranking::combined: break;
  }
  return rank_score(h, nquery, w);
}

namespace {

std::vector<double> scores(const std::vector<HitEvidence>& hits, Ranking r, int nquery, const RankWeights& w) {
  std::vector<double> s(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) s[i] = rank_score(hits[i], r, nquery, w);
  return s;
}

std::vector<std::vector<int>> residues_of(const std::vector<HitEvidence>& hits, Source s) {
  std::vector<std::vector<int>> out;
  out.reserve(hits.size());
  for (const HitEvidence& h : hits) out.push_back(predicted_residues(h, s));
  return out;
}

}  // namespace

std::vector<int> rank_hits(const std::vector<HitEvidence>& hits, Ranking r, int nquery, const RankWeights& w) {
  return rank_hits(hits, scores(hits, r, nquery, w));
}

std::vector<double> consensus_weights(const std::vector<HitEvidence>& hits, const std::vector<int>& order, Ranking r,
                                      int nquery, int k, double power, const RankWeights& w) {
  return consensus_weights(hits, order, scores(hits, r, nquery, w), k, power);
}

std::vector<double> consensus(const std::vector<HitEvidence>& hits, const std::vector<int>& order, Ranking r,
                              int nquery, Source s, int k, double power, const RankWeights& w) {
  return consensus(residues_of(hits, s), order, consensus_weights(hits, order, r, nquery, k, power, w), nquery);
}

std::vector<TemplateFeatures> template_features(const std::vector<HitEvidence>& hits, const SiteMethod& m,
                                                int nquery) {
  if (hits.empty()) return template_features(hits, {}, {}, {}, nquery);
  const std::vector<double> score = scores(hits, m.rank, nquery, m.weights);
  const std::vector<int> order = rank_hits(hits, score);
  const std::vector<double> weight = consensus_weights(hits, order, score, m.k, m.power);
  return template_features(hits, order, weight, consensus(residues_of(hits, m.source), order, weight, nquery),
                           nquery);
}

std::vector<CallFeatures> call_features(const std::vector<TemplateFeatures>& t, const SiteMethod& m,
                                        const std::vector<double>* structure,
                                        const std::vector<std::vector<int>>& neighbours,
                                        const std::vector<WeakFeatures>& weak) {
  std::vector<CallFeatures> x = call_features(t, structure, neighbours, weak);
  if (m.source == Source::both || m.source == Source::agreed)
    for (size_t r = 0; r < x.size(); ++r) x[r][2] = t[r][1];
  return x;
}
