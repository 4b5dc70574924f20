#include "toolkit/site_call.h"

#include <algorithm>

#include "toolkit/predict.h"

namespace {

// The models that vote on each residue.
constexpr size_t consensus_depth = 5;
constexpr double call_threshold = 0.5;

}  // namespace

double combined_rank_score(const Hit& h) { return h.aln.tm; }

std::vector<ResidueCall> call_residues(const Query& q, const std::vector<Hit>& ranked,
                                       const std::vector<double>& structure) {
  const size_t n = q.mol ? static_cast<size_t>(q.mol->nres) : 0;
  std::vector<ResidueCall> calls(n);
  const size_t depth = std::min(ranked.size(), consensus_depth);
  if (depth > 0) {
    // TM-score-weighted share of the top models in which the residue binds.
    std::vector<double> votes(n, 0.0);
    double weight = 0.0;
    for (size_t k = 0; k < depth; ++k) {
      weight += ranked[k].aln.tm;
      for (int ir : ranked[k].binding)
        if (ir >= 0 && static_cast<size_t>(ir) < n) votes[static_cast<size_t>(ir)] += ranked[k].aln.tm;
    }
    for (size_t ir = 0; ir < n; ++ir) calls[ir].consensus = weight > 0.0 ? votes[ir] / weight : 0.0;
  }
  for (size_t ir = 0; ir < n; ++ir) {
    ResidueCall& c = calls[ir];
    if (ir < structure.size()) c.structure = structure[ir];
    if (!std::isnan(c.consensus)) c.probability = c.consensus;
    else if (!std::isnan(c.structure)) c.probability = c.structure;
    c.predicted = c.probability >= call_threshold;
  }
  return calls;
}
