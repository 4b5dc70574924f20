// The rankings, sources and methods the evaluation compares beside the one
// rnapredict takes (the combined ranking, the contact consensus): each is
// built from the product's ranking and consensus (sites/evidence.h), so that
// what is compared is what rnapredict would compute.
#pragma once

#include <vector>

#include "scoring/molecule.h"
#include "sites/evidence.h"

// Where a hit's binding residues come from; both: either of contact and
// transfer; agreed: the two at once; wide: within wide_contact. A model that
// touches no residue predicts nothing, whatever the source.
enum class Source { contact, transfer, both, agreed, wide };
std::vector<int> predicted_residues(const HitEvidence& h, Source s);

// The model's score with the atoms of those residues taken out (the trimmed
// energy); the model is left as it was.
double energy_without_residues(Molecule& model, const std::vector<int>& residues);

enum class Ranking { tm, energy, energy_per_contact, tolerant, trimmed, combined };

// The ranking score of a hit, higher better: the TM-score, minus the energy,
// minus the energy per interface contact (pair), minus either clash-tolerant
// energy, or the combined score (rank_score) with w.
double rank_score(const HitEvidence& h, Ranking r, int nquery, const RankWeights& w = {});

// The hits best first by that score, in the product's one order (rank_hits).
std::vector<int> rank_hits(const std::vector<HitEvidence>& hits, Ranking r, int nquery, const RankWeights& w = {});

// The product's consensus (consensus_weights, consensus) of the first k
// hits of order under ranking r, over what source s counts.
std::vector<double> consensus(const std::vector<HitEvidence>& hits, const std::vector<int>& order, Ranking r,
                              int nquery, Source s, int k, double power, const RankWeights& w = {});
std::vector<double> consensus_weights(const std::vector<HitEvidence>& hits, const std::vector<int>& order, Ranking r,
                                      int nquery, int k, double power, const RankWeights& w = {});

// How the evidence of a query's hits is weighed: the ranking, the source of
// the main consensus, its first k hits and the weights' power.
struct SiteMethod {
  Ranking rank = Ranking::tm;
  Source source = Source::contact;
  int k = 1;
  double power = 0.0;
  RankWeights weights;  // Ranking::combined
};

// The template features (sites/evidence.h) under a method: its ranking and
// consensus, the consensus feature of its source.
std::vector<TemplateFeatures> template_features(const std::vector<HitEvidence>& hits, const SiteMethod& m,
                                                int nquery);
// The call features under a method: the consensus of its source kept where
// it repeats none of consensus_contact, _transfer and _wide (both, agreed).
std::vector<CallFeatures> call_features(const std::vector<TemplateFeatures>& t, const SiteMethod& m,
                                        const std::vector<double>* structure,
                                        const std::vector<std::vector<int>>& neighbours,
                                        const std::vector<WeakFeatures>& weak = {});
