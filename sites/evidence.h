// What a template hit says about the query's binding residues: the residues
// its moved model touches, the residues its template's own binding residues
// map onto through TMalign's residue alignment, scores that rank hits beyond
// the exact energy, and the consensus of the best-ranked hits per residue.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/molecule.h"
#include "search/align.h"

// The positions of TMalign's residue alignment of a chain: the CA records it
// reads (TMalignResidues), in file order.
struct AlignmentPositions {
  std::vector<std::string> keys;  // columns 18-27 of each
  std::string seq;                // their one-letter codes, 'X' for other names
};
AlignmentPositions alignment_positions(std::string_view pdb_text);

// Per position, the residue of the record that has its key; -1 where the
// record holds none (a residue of a name the type library lacks). Residues
// without a CA have no position.
std::vector<int> position_residues(const AlignmentPositions& p, const Protein& record);

// A position as the library's index and bindres name binding residues:
// one-letter code, number and insertion code ("K12", "S52A").
std::string position_label(std::string_view key);

// A column of the alignment with a residue of both chains, as positions into
// each; close: TMalign marks the pair ':' (closer than 5 A in the superposition).
struct AlignedPair {
  int query = 0, templ = 0;
  bool close = false;
};

// The aligned columns of TMalign's three alignment lines (query, marks,
// template; '-' a gap). Empty, with why, when the lines do not fit the
// chains: lines of different lengths, or residues on a line that are not the
// chain's sequence, letter by letter (an empty sequence is not checked).
std::vector<AlignedPair> aligned_pairs(const std::string (&lines)[3], std::string_view query_seq,
                                       std::string_view template_seq, std::string* why);

// The query residues (of position_residues' numbering) aligned to bound
// template positions; with close_only, through pairs marked close only.
// Ascending, each once.
std::vector<int> transfer_binding(const std::vector<AlignedPair>& pairs, const std::vector<int>& query_residues,
                                  const std::vector<char>& template_bound, bool close_only);

// A chain as the transfer sees it: its alignment positions and, for a query,
// the residue of its record at each; for a template, whether each position
// is one of its binding residues (labels as the library's index lists them).
struct TransferChain {
  AlignmentPositions pos;
  std::vector<int> residues;
  std::vector<char> bound;
};
TransferChain query_chain(std::string_view pdb_text, const Protein& record);
TransferChain template_chain(std::string_view pdb_text, const std::set<std::string>& binding);
// The query residues a hit transfers through TMalign's alignment lines;
// empty, with why, when the lines do not fit the two chains.
std::vector<int> hit_transfer(const TransferChain& query, const TransferChain& templ, const std::string (&lines)[3],
                              bool close_only, std::string* why);

// A pair of atoms of a model, of a query residue and a nucleotide, and its
// energy in the loaded potential (Edis) as the scorer bins it; 0 for an atom
// kind the potential does not score.
struct ClosePair {
  int res = 0;  // the query residue
  double d = 0.0;
  double energy = 0.0;
};

// The pairs closer than max_distance between the atoms of the query residues
// (the first nquery residues of the model) and of its nucleotides, atoms
// without coordinates left out.
std::vector<ClosePair> close_pairs(Molecule& model, int nquery, double max_distance);

// Rigid models of real interfaces clash; these energies forgive that without
// touching the scorer. The model's energy with the pairs closer than cutoff
// left out: energy (the model's score) less theirs.
double energy_without_close_pairs(double energy, const std::vector<ClosePair>& pairs, double cutoff);
// The query residues with an atom closer than cutoff to a nucleotide atom.
std::vector<int> clashing_residues(const std::vector<ClosePair>& pairs, double cutoff);

// Interface contacts: atom pairs closer than the binding cutoff (4.5 A).
constexpr double contact_distance = 4.5;
// The clash cutoff of the evidence rnapredict takes.
constexpr double default_clash_distance = 3.0;
// What the outputs count as a clash: RNA and protein heavy atoms closer than
// this are no real contact (a hydrogen bond puts them 2.6 A or more apart).
constexpr double clash_pair_distance = 2.0;
// How near to the RNA a model brings each residue is kept up to this
// distance; residues within wide_contact form a source of their own (rigid
// models place a real interface a little off).
constexpr double near_distance = 8.0;
constexpr double wide_contact = 6.0;

// The evidence of one hit.
struct HitEvidence {
  double tm = 0.0;
  double energy = 0.0;           // the model's score, as score_hits gives it
  double tolerant_energy = 0.0;  // pairs closer than the clash cutoff left out
  // Clashing query residues taken out: the evaluation's alone (eval/lib/
  // rankings.h); model_evidence leaves it 0.
  double trimmed_energy = 0.0;
  int contact_pairs = 0;         // atom pairs closer than contact_distance
  int nclashing = 0;             // query residues closer than the clash cutoff
  int clash_pairs = 0;           // atom pairs closer than clash_pair_distance
  std::vector<int> contact;      // query residues the model touches (model_binding)
  std::vector<int> transfer;     // query residues aligned to the template's binding residues
  // How much more the structure predictor favours the residues the model
  // touches than the query's others (structure_lift); 0 without one.
  double structure_lift = 0.0;
  double transfer_lift = 0.0;  // the same of the residues the template transfers
  // Query residues closer than near_distance to the RNA, by residue, with
  // the distance of their nearest atom pair.
  std::vector<std::pair<int, double>> nearest;
};

// The evidence of a model built by build_model (the query's nquery residues
// first): its energy, contacts, nearest residues and clash-tolerant
// energy. transfer is left for the caller, who holds the alignment.
HitEvidence model_evidence(Molecule& model, int nquery, double tm, double clash_distance = default_clash_distance);

// The residues a hit's model brings within wide_contact of the RNA.
std::vector<int> wide_residues(const HitEvidence& h);

// The mean log-odds of the structure probabilities prob over the residues,
// less their mean over every residue of the query: above 0 where a model
// puts the RNA on residues the structure predictor favours. 0 when either is
// empty; probabilities are held within [1e-4, 1 - 1e-4].
double structure_lift(const std::vector<int>& residues, const std::vector<double>& prob);

// The terms of the ranking score, in this order: TM-score, energy, energy
// per interface contact, the tolerant energy, the shares of the query's
// residues that the model touches and that the template transfers, and the
// structure predictor's lift of the residues it touches and of those the
// template transfers.
constexpr int nrank_terms = 8;
extern const char* const rank_term_names[nrank_terms];
std::array<double, nrank_terms> rank_terms(const HitEvidence& h, int nquery);
struct RankWeights {
  double bias = 0.0;
  std::array<double, nrank_terms> w{};
};

// The ranking score of a hit, higher better: bias plus the weighted sum of
// rank_terms.
double rank_score(const HitEvidence& h, int nquery, const RankWeights& w);

// The one order of hits, best first, whatever ranks them: by score, highest
// first (NaN as the lowest); ties by TM-score, highest first, then energy,
// lowest first, then name, then the order given. Fully tied hits keep the
// order given, so that a list ranked before keeps its order.
struct RankKey {
  double score = 0.0, tm = 0.0, energy = 0.0;
  std::string_view name;
};
std::vector<int> rank_order(const std::vector<RankKey>& keys);

// The hits best first by their scores (one per hit), in rank_order; a model
// that touches no residue predicts nothing: it ranks last.
std::vector<int> rank_hits(const std::vector<HitEvidence>& hits, const std::vector<double>& score);

// The weight the consensus gives each of the first k hits of order (k <= 0:
// all), in that order: its score over the best one's, clipped to [0, 1], to
// the power; a hit that touches nothing weighs 0, and all weigh 1 when the
// best score is not above 0. A hit counts only when its weight is above 0.
std::vector<double> consensus_weights(const std::vector<HitEvidence>& hits, const std::vector<int>& order,
                                      const std::vector<double>& score, int k, double power);
// Per query residue, the weighted share of the hits of order that hold it
// among their residues (one list per hit): sum of weight over those that do
// over sum of weight, weight[i] that of order[i]. All zero when no hit
// weighs anything.
std::vector<double> consensus(const std::vector<std::vector<int>>& residues, const std::vector<int>& order,
                              const std::vector<double>& weight, int nquery);

// How the evidence of a query's hits is weighed (fitted, in the call
// model): the ranking score's weights, and the consensus of the first k
// hits it ranks with their weights to the power.
struct TemplateConsensus {
  int k = 1;
  double power = 0.0;
  RankWeights weights;
};

// The template terms of a residue's probability, in this order.
constexpr int ntemplate_features = 11;
extern const char* const template_feature_names[ntemplate_features];
//  has_template        1 when there is a hit
//  consensus           the consensus of what the method counts (rnapredict's: contact)
//  consensus_contact   the same over contact, transfer and wide
//  consensus_transfer
//  consensus_wide
//  top_contact         1 when the first-ranked hit touches the residue
//  top_transfer        1 when it transfers a binding residue onto it
//  top_proximity       1 within contact_distance of its RNA, falling to 0 at near_distance
//  best_tm             the best TM-score of the hits
//  consensus*best_tm
//  tm_max_contact      the best TM-score of the hits that touch the residue
// All zero without hits.
using TemplateFeatures = std::array<double, ntemplate_features>;
std::vector<TemplateFeatures> template_features(const std::vector<HitEvidence>& hits, const TemplateConsensus& c,
                                                int nquery);
// The same from hits ranked in order, with their consensus weights
// (consensus_weights) and the consensus of what the method counts (main).
std::vector<TemplateFeatures> template_features(const std::vector<HitEvidence>& hits, const std::vector<int>& order,
                                                const std::vector<double>& weight, const std::vector<double>& main,
                                                int nquery);

// A template below the threshold that TMalign still superposes in part:
// no model is built or scored, but its alignment carries its own binding
// residues over to the query. tm_template: the TM-score normalised by the
// template (a small template that matches one domain of the query).
constexpr double weak_tm = 0.30;
struct WeakEvidence {
  double tm = 0.0, tm_template = 0.0;
  std::vector<int> transfer;  // as HitEvidence's
};

// Per query residue, what the weak templates (those of TM-score weak_tm up
// to tm_threshold; the others are left out) transfer onto it, in this order:
//  weak_transfer       the share of them, each weighing its TM-score, that transfer a binding residue onto it
//  weak_tm_max         the best TM-score of those that do
//  weak_tm_template_max the best tm_template of those that do
//  weak_transfer*no_template weak_transfer where no template reaches the threshold
//  neighbours_weak     the neighbours' mean weak_transfer (filled by call_features)
// All zero without weak templates.
constexpr int nweak_features = 5;
using WeakFeatures = std::array<double, nweak_features>;
std::vector<WeakFeatures> weak_features(const std::vector<WeakEvidence>& weak, int nquery, bool has_template);

// Binding sites are patches: the residues of a record whose CA atoms (the
// first atom with coordinates where a residue has no CA) lie within radius of
// each residue's, itself left out, ascending.
constexpr double neighbour_radius = 10.0;
std::vector<std::vector<int>> residue_neighbours(const Protein& record, double radius = neighbour_radius);
// Per residue, the mean of values over its neighbours; 0 for a residue without any.
std::vector<double> neighbour_mean(const std::vector<std::vector<int>>& neighbours, const std::vector<double>& values);

// The features of a residue's probability, in this order: an intercept, the
// template features, the structure predictor's probability as a logit and
// that logit where there is a hit, the neighbours' consensus_contact and
// consensus_wide, the logit against the chain's (its mean and spread), the
// neighbours' mean logit, and the logit times best_tm. The consensus of what
// the method counts is left 0: rnapredict's repeats consensus_contact.
// Without a structure probability its terms are 0. Then the weak templates'
// terms (weak_features; none given: 0).
constexpr int nstructure_features = 7;
constexpr int ncall_features = 1 + ntemplate_features + nstructure_features + nweak_features;
extern const char* const call_feature_names[ncall_features];
using CallFeatures = std::array<double, ncall_features>;
std::vector<CallFeatures> call_features(const std::vector<TemplateFeatures>& t, const std::vector<double>* structure,
                                        const std::vector<std::vector<int>>& neighbours,
                                        const std::vector<WeakFeatures>& weak = {});

// The residues a chain's probabilities call: those at theta or above, or
// (count > 0) the round(count * (the sum of the probabilities)) most
// probable, the expected number of binding residues scaled, or (relative >
// 0) those at relative times the chain's highest probability or above;
// whichever way, at least round(min_share * residues), and one. Ties go to
// the earlier residue.
struct CallRule {
  double theta = 0.5;
  double count = 0.0;
  double min_share = 0.0;
  double relative = 0.0;
  // (> 0) the k most probable, k the one that gives the highest MCC were the
  // probabilities, times this and at most 1, the chance of each residue.
  double mcc_scale = 0.0;
};
std::vector<char> call_residues(const std::vector<double>& prob, const CallRule& rule);
// The same with the residues by falling probability given (by_probability).
std::vector<int> by_probability(const std::vector<double>& prob);
std::vector<char> call_residues(const std::vector<double>& prob, const std::vector<int>& order, const CallRule& rule);

// Query residues of a moved model with a heavy atom strictly closer than
// 4.5 A to a nucleotide heavy atom, as bindres finds them.
std::vector<int> model_binding(Molecule& model, int nquery);
