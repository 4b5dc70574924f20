// A structural prefilter in front of TMalign: most templates of a library end
// far below the score threshold, and an exact alignment of each costs far more
// than telling that they will.
//
// Two stages, both from the Cα trace alone:
// - A structural alphabet. Each residue gets one of 18 states from the
//   virtual bond angle at it and the virtual torsion after it (helix, strand
//   and loop fall apart there, and both are invariant under rigid motion).
//   Shared 3-mers of states vote for diagonals (template position minus query
//   position), as a sequence search seeds its alignments; a fold shared at
//   low sequence identity still shares runs of local geometry.
// - A TM-score estimate. Seeds (a gapped local alignment of the two state
//   strings, and the best ungapped segments on the most voted diagonals) are
//   superposed (quaternion fit), the template is aligned to the query in
//   sequence order by dynamic programming on the TM-score terms with the
//   query's d0, and the superposition refined on the pairs that came close.
//   That is TMalign's own search cut to a few starts and rounds, so it ranks
//   as TMalign does, which the alphabet alone cannot (it does not tell one
//   all-helix protein from another). The gapped seed matters most: without
//   it, recall at 20 candidates fell from 95 % to 78 %.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

using CaTrace = std::vector<std::array<double, 3>>;

// What a chain's search needs of it, computed once per chain (a library keeps
// them); about 13 bytes per residue.
struct ChainDescriptor {
  std::vector<std::uint8_t> states;        // per residue; prefilter_undefined near ends and breaks
  std::vector<std::array<float, 3>> ca;    // the trace, centred
};

constexpr int prefilter_nstates = 18;
constexpr std::uint8_t prefilter_undefined = prefilter_nstates;

// Residues further apart than this (Cα-Cα, Å) are taken as a chain break:
// geometry across it means nothing.
constexpr double prefilter_break = 4.3;

ChainDescriptor describe_chain(const CaTrace& ca);

// A query prepared once for scoring against many templates: its 3-mer table
// and d0. Thread-safe once built (score() keeps no state).
class PrefilterQuery {
 public:
  explicit PrefilterQuery(ChainDescriptor d);
  // Estimated TM-score normalised by the query, in [0, 1]; 0 when nothing
  // seeds (a template with no 3-mer in common, or a chain under 3 residues).
  double score(const ChainDescriptor& templ) const;
  int length() const { return static_cast<int>(d_.states.size()); }

 private:
  ChainDescriptor d_;
  double d0_;
  std::vector<int> kmer_start_;  // positions of query 3-mer c: kmer_pos_[kmer_start_[c] .. kmer_start_[c + 1] - 1]
  std::vector<int> kmer_pos_;
};

// The templates in decreasing score (ties by index, so the order is
// deterministic), with their scores.
struct RankedTemplate {
  int index;
  double score;
};
std::vector<RankedTemplate> rank_templates(const PrefilterQuery& q, const std::vector<ChainDescriptor>& templates,
                                           int nthreads = 1);
