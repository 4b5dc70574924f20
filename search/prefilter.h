// A structural prefilter in front of TMalign: most templates of a library end
// far below the score threshold, and an exact alignment of each costs far more
// than telling that they will.
//
// From the Cα trace alone, in two stages:
// - Words that vote. Each residue gets one of 18 states from the virtual
//   bond angle at it and the virtual torsion after it, and a word for each
//   of its two nearest neighbours in space that are not near in sequence:
//   its class (helix, strand, other), the neighbour's, how their chains run,
//   how far apart they are in sequence and in space. Local geometry alone
//   does not tell one all-helix protein from another; the packing does.
//   Shared words vote, weighted by how rare they are in the library, for the
//   diagonals (template position minus query position) of the residues that
//   share them; the best band of diagonals ranks every template in 3 to 15
//   microseconds. The vote alone tells templates that reach the threshold
//   from the others too weakly to pick a fixed few hundred of a large
//   library: the four best bands' diagonals, superposed on every fourth
//   residue (15 to 200 microseconds), pick those that go on, as many as
//   reach its cut.
// - A TM-score estimate. Seeds (a gapped local alignment of the two state
//   strings, and the best ungapped segments on the most voted bands) start
//   a search of the superposition. The state strings' and the most voted
//   band's seeds are superposed (quaternion fit) and the template aligned to
//   the query in sequence order by dynamic programming on the TM-score terms
//   with the query's d0; the other bands' whole diagonals are taken as they
//   are, gapless. The superposition of that alignment is searched for the
//   TM-score (from fragments of it, refined on the pairs within d0) and the
//   template aligned again under it.
//   Every seed runs first on every second residue (and on the part of a
//   long template it can reach); the best two on all, where the estimate
//   may yet cross the cut-off it is judged by (RefineRule). That is
//   TMalign's own search cut to a few starts and rounds, so it ranks as
//   TMalign does; it costs 2 to 20 ms a template. Measured on the shared complexes
//   (eval/prefilter_recall, on the 198 longest queries): of the templates at
//   TM-score >= 0.401, the 20 best kept 78 % with seeds from 3-mers of
//   states, 89 % with the vote's, 94 % with the search of the superposition.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "formats/ca_trace.h"

// What the search reads of a chain, wherever it is kept (a descriptor, or
// the library's file mapped into memory).
struct ChainView {
  const std::uint8_t* states = nullptr;
  const std::array<float, 3>* ca = nullptr;
  const std::uint16_t* words = nullptr;
  int n = 0;  // residues
};

// What a chain's search needs of it, computed once per chain (a library keeps
// them); 17 bytes per residue.
struct ChainDescriptor {
  std::vector<std::uint8_t> states;        // per residue; prefilter_undefined near ends and breaks
  std::vector<std::array<float, 3>> ca;    // the trace, centred
  std::vector<std::uint16_t> words;        // prefilter_nneighbours per residue; prefilter_no_word where none
  ChainView view() const { return {states.data(), ca.data(), words.data(), static_cast<int>(states.size())}; }
};

constexpr int prefilter_nstates = 18;
constexpr std::uint8_t prefilter_undefined = prefilter_nstates;
constexpr int prefilter_nneighbours = 2;
// 3 classes x (3 neighbour classes x 3 orientations x 6 separations x 2
// distances), and 3 for a residue with no neighbour within 10 Å.
constexpr int prefilter_nwords = 3 * 108 + 3;
constexpr std::uint16_t prefilter_no_word = 0xffff;

// How much a shared word tells, by how rare it is among a library's words.
using WordWeights = std::array<float, prefilter_nwords>;
WordWeights word_weights(const std::vector<ChainView>& library);

// Residues further apart than this (Cα-Cα, Å) are taken as a chain break:
// geometry across it means nothing.
constexpr double prefilter_break = 4.3;

ChainDescriptor describe_chain(const CaTrace& ca);

struct RankedTemplate;

// A query prepared once for scoring against many templates of a library:
// its word table with the library's weights, d0, every second residue.
// Thread-safe once built.
class PrefilterQuery {
 public:
  PrefilterQuery(ChainDescriptor d, const WordWeights& weights);
  // The first stage: the weight of the words the best band of diagonals
  // shares, by query residue; about a microsecond per template.
  double vote(const ChainView& templ) const;
  // A cheap estimate of the TM-score normalised by the query: the whole
  // diagonals of the quick_bands best voted bands, gapless, each
  // superposition searched on every fourth residue and the template aligned
  // under it; 0 when nothing seeds.
  double quick(const ChainView& templ) const;
  // Estimated TM-score normalised by the query, in [0, 1]; 0 when nothing
  // seeds (nothing in common, or a chain under 3 residues).
  double score(const ChainView& templ) const;
  int length() const { return static_cast<int>(d_.states.size()); }

 private:
  friend std::vector<RankedTemplate> rank_templates(const PrefilterQuery&, const std::vector<ChainView>&, int, int,
                                                    const struct RefineRule&, int, int, double);
  struct Coarse;
  void diagonal_votes(const ChainView& t, std::vector<float>& votes) const;
  // The best ungapped segment on each of the nbands best voted bands.
  void band_seeds(const ChainView& t, int nbands, std::vector<float>& votes, std::vector<float>& bands,
                  std::vector<std::vector<std::pair<int, int>>>& seeds) const;
  static constexpr int quick_bands = 4;
  // score() in its two steps: the seeds on every second residue (that
  // estimate returned; the seeds stop at the first that reaches enough),
  // then the best on every residue.
  double coarse(const ChainView& t, Coarse& c, double enough = std::numeric_limits<double>::infinity()) const;
  double refine(const ChainView& t, const Coarse& c) const;

  ChainDescriptor d_;
  WordWeights weights_;
  double d0_;
  std::vector<int> word_start_;  // positions of query word w: word_pos_[word_start_[w] .. word_start_[w + 1] - 1]
  std::vector<int> word_pos_;
  static constexpr int vote_block = 8;
  // Per word (and prefilter_nwords for none): its first vote_block positions
  // and their weights, and where the rest are in word_pos_.
  struct VoteBlock {
    int pos[vote_block] = {};
    float weight[vote_block] = {};
    int extra_begin = 0, extra_end = 0;
  };
  std::vector<VoteBlock> blocks_;
  std::vector<std::array<float, 3>> half_ca_, quarter_ca_;
};

// Which estimates on every second residue are refined on every residue: the
// `best` highest and any others at lo or above, up to hi (best 0: all of
// them). One at hi or above is taken as it is, its seeds stopping at the
// first that reaches hi.
struct RefineRule {
  int best = 0;
  double lo = 0.0, hi = 0.0;
};
// For a choice of the k best templates and those estimated at a cut-off or
// more (rnapredict's --prefilter K --prefilter-score S), the order of the
// best being refined too: refining moves an estimate too little to carry it
// across the cut-off from outside [cut - 0.15, cut + 0.16). On the shared
// complexes (eval/prefilter_recall -R 0 --dump), of the estimates on every
// second residue at 0.5 or more none ended below 0.47 refined, and none
// under 0.19 rose to 0.34 (one at 0.197 did, for a query of 70 residues).
// With K = 10 and the cut-off at 0.34, 396 of the 397 queries keep the
// templates they keep with every estimate refined (the other, of 44
// residues, keeps one at TM-score 0.28 instead of one at 0.25), and those of 250 residues
// or more refine 62 % of the 300.
constexpr int prefilter_refined = 20;
RefineRule refine_around(double cut, int k);

// The templates ranked in stages: all by vote(), the first_stage best voted
// (0: all) by the estimate on every second residue, those the rule says of
// them by the estimate on every residue (score() is both). The ones
// estimated come first, in decreasing score (the last estimate made), then
// the others in decreasing vote (their score is -1); ties by index, so the
// order is deterministic. Templates of fewer than min_residues residues are
// neither voted for nor estimated (vote and score -1, last): a TM-score
// normalised by the query cannot pass the templates' share of its length,
// and a library of short chains would otherwise crowd a long query's first
// stage with templates it can never use.
constexpr int prefilter_first_stage = 300;
struct RankedTemplate {
  int index;
  double score;
  double vote;
  double coarse;  // the estimate on every second residue; -1 when not made
  double quick;   // PrefilterQuery::quick(); -1 when not made
};
// With quick_stage != 0 the quick_stage best voted (below 0: all voted) get
// the quick estimate, and the first stage takes the first_stage best by it
// instead, and every one it puts at prefilter_quick_keep or more. A design
// constant: on the shared complexes (eval/prefilter_recall -Q -1 --dump), of
// the templates at TM-score >= 0.401 for queries of 250 residues or more,
// 95 % have a quick estimate at 0.30 or more, and 4 % of all templates do.
constexpr double prefilter_quick_keep = 0.30;
// For queries under 250 residues the quick estimate is rougher (a quarter of
// a short chain's residues is few), and their templates at the threshold are
// many: at 0.30 a library of 10,000 moved copies of the shared complexes
// keeps 67 % of those of queries of 100 to 249 residues, at 0.15 98 %
// (eval/prefilter_recall -Q -1 -K, the --every 4 sample).
constexpr double prefilter_quick_keep_short = 0.15;
// From so many residues a query is a long one, to the quick estimate as to
// rnapredict's cut-off (predict/predict.h).
constexpr size_t prefilter_long_length = 250;
// The quick estimate's cut-off for a query of so many residues.
inline double prefilter_quick_keep_for(size_t query_residues) {
  return query_residues >= prefilter_long_length ? prefilter_quick_keep : prefilter_quick_keep_short;
}
// As rnapredict ranks: every voted template gets the quick estimate. By the
// vote alone the first stage keeps a fixed number, so that its share of the
// templates that reach the threshold falls as the library grows; by the
// quick estimate and its cut it grows with them.
constexpr int prefilter_quick_stage = -1;
std::vector<RankedTemplate> rank_templates(const PrefilterQuery& q, const std::vector<ChainView>& templates,
                                           int first_stage, int nthreads = 1, const RefineRule& refine = {},
                                           int min_residues = 0, int quick_stage = 0,
                                           double quick_keep = prefilter_quick_keep);
