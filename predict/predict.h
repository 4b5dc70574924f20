// From a query protein to ranked templates: the query aligned onto every
// template of a library, each model at the TM-score threshold scored in
// process as rnascore scores it, the best models written with the query
// residues that touch the template's RNA.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/molecule.h"
#include "search/align.h"
#include "search/prefilter.h"
#include "formats/pdb_record.h"
#include "sites/evidence.h"
#include "sites/structure_model.h"
#include "sites/trees.h"
#include "sites/call.h"
#include "predict/relief.h"
#include "predict/assembly.h"
#include "formats/structure_file.h"

// A residue of the query as its own file names it.
struct QueryResidue {
  char code = 'X';         // one-letter code
  char chain = ' ';        // column 22
  std::string number;      // columns 23-27 without blanks: number and insertion code
  std::string chain_name;  // columns 21-22 without blanks: the chain ("" when blank)
};

// What the read of a query left out of the record the scorer builds its
// models from, and why; the model files and summary.json say it.
struct QueryLeftOut {
  std::string what;  // "HETATM records", ...
  std::string why;
  size_t records = 0;
  std::vector<std::string> examples;  // the first few, each once
};
struct QueryRead {
  bool first_of_several_models = false;
  bool model_quality = false;  // the file says it is a predicted model (StructureText::model_quality)
  std::vector<QueryLeftOut> left_out;  // kinds with records only, in a fixed order
};

// The query, read once: the record the scorer builds its models from, and
// each of its residues' own names.
struct Query {
  std::string path;
  std::string name;        // how messages name it: path, or "PATH chain A" for one chain of several
  std::string align_path;  // what TMalign reads: path, or a PDB copy of its first model
  std::unique_ptr<TempPdbFile> copy;
  std::unique_ptr<Molecule> mol;
  std::vector<QueryResidue> res;  // index: residue of mol
  // Per residue of mol and slot: what its record gave beyond the record's
  // names and coordinates (the model files keep it).
  std::vector<std::array<RecordExtras, Protein::mratm>> extras;
  bool multichain = false;  // of several chains (a chain of them included, see split_chains)
  QueryRead read;           // of the whole query
};

// Reads the query; returns "" or why it cannot be used (among the reasons a
// coordinate that is not a finite number). With one_conformer, of an atom's
// alternate locations the one of the highest occupancy is kept (the first on
// a tie), as a user's file is read; without, the last, as the scorer reads
// the library's files.
std::string load_query(const std::string& path, Query& q, bool one_conformer = false);
// Reads the user's query, one conformer per atom; fatal (exit 1, with why)
// when it cannot be read, holds a nucleotide residue or no protein residue.
// Says on standard error when the file holds several models.
void read_query(const std::string& path, Query& q);

// A residue as the outputs print it: "K12", "S52A"; "A:K12" for a query of
// several chains ("_:K12" for a blank chain).
std::string residue_label(const Query& q, int ir);

// The protein chains of a query of several chains (by columns 21-22), in the
// order they first appear, each as a query of its own: the residues the
// whole read gave for it, and a private PDB file of its ATOM and HETATM
// records for TMalign. Returns "" or why a part cannot be made.
std::string split_chains(const Query& whole, std::vector<Query>& parts);
// Residue ir of whole's record appended to part's (its types, atoms, names
// and extras), for a query made of some of another's residues.
void append_residue(const Query& whole, int ir, Query& part);
// A chain (columns 21-22 without blanks) as a file name holds it: letters
// and digits stay, a blank chain is "_", any other byte "xHH".
std::string query_chain_tag(const std::string& chain);

struct Hit {
  std::string name;        // template name: its protein file without ".pdb"
  TMalignResult aln;
  double energy = 0.0;
  std::vector<int> binding;  // residues of the query touching the RNA in its model (every scored hit)
  // What the model and the alignment say about binding residues beyond that
  // (every scored hit): the clash-tolerant energies, the residues near the
  // RNA, the template's own binding residues carried over by the alignment.
  HitEvidence evidence;
  double combined = 0.0;  // its score under --rank combined (run_prediction gives it)
  std::string derived_from;  // not aligned: the record derived from this representative's (see redundancy.h)
  // Under --relief: whether it was tried, the motion applied (aln then holds
  // the alignment's transform followed by it), and the energy of the
  // alignment's own pose.
  bool relief_tried = false;
  Relief relief = {};
  double unrelieved_energy = 0.0;
  // For a query of several chains: its place in Prediction::assemblies when
  // the hit is its chain's part of that assembly (aln then holds the
  // assembly's one motion); -1 for a chain's own.
  int assembly = -1;
};

// How the scored hits are ordered (--rank).
enum class Rank { energy, tm, combined };
// "energy", "tm", "combined"; false for any other text.
bool parse_rank(const std::string& text, Rank* rank);
const char* rank_name(Rank rank);

// Orders scored hits in the one order of hits (rank_order, sites/evidence.h):
// by energy, lowest first; by TM-score, highest first; combined: by
// combined_rank_score, highest first; ties by TM-score, then energy, then
// name.
void rank_hits(std::vector<Hit>& hits, Rank rank);

// The .pdb files of LIBDIR/protein/ whose names start with none of the
// prefixes, as template names; fatal when the library is missing or empty.
std::vector<std::string> library_templates(const std::string& libdir, const std::vector<std::string>& excludes,
                                           size_t* nexcluded);

// The templates the structural prefilter keeps (search/prefilter.h): the
// k it ranks first and every one it estimates at min_score or more, in the
// order given; says on standard error how many it kept and when the
// library's descriptor file had to be rebuilt; nleft_out gets how many it
// left out.
std::vector<std::string> prefilter_templates(const Query& q, const std::string& libdir,
                                             const std::vector<std::string>& templates, int k, double min_score,
                                             int nthreads, size_t* nleft_out);

// The prefilter by default: on all chains of the shared complexes
// (eval/prefilter_recall) it keeps 99 % of the templates at the threshold
// and the whole top 5 of 98 % of the queries of 250 residues or more, at 20
// times fewer alignments. Shorter queries reach the threshold against a
// larger share of any library, and the estimate of a short chain is rougher:
// from 100 to 249 residues the cut-off is lower (chosen on the odd-numbered
// shared queries for 95 % of the templates at the threshold and the whole top
// 5 of 95 % of the queries; the even-numbered ones keep 95.9 % and the whole
// top 5 of 94 %, aligning about half of the templates). Under 100 residues no
// cut-off keeps 95 %, so such queries align every template.
constexpr int prefilter_default_k = 10;
constexpr size_t prefilter_min_length = 100;
constexpr double prefilter_default_score = 0.34;  // queries of prefilter_long_length residues or more
constexpr double prefilter_short_score = 0.29;    // from prefilter_min_length to prefilter_long_length - 1
// The K the prefilter keeps for a query of so many residues (its Cα trace),
// as the option says (prefilter < 0: by the length); 0: off.
int prefilter_count(int prefilter, bool exhaustive, size_t query_residues);
// The cut-off the prefilter keeps templates at for a query of so many
// residues: the option's when it gives one (score >= 0), else by the length.
double prefilter_cut(double score, size_t query_residues);
// The prefilter a query gets under the options (prefilter and score as
// PredictOptions holds them): the K it keeps (0: off) and its cut-off. The
// query's Cα trace is read only when its length decides.
struct PrefilterChoice {
  int k = 0;
  double cut = 0.0;
};
PrefilterChoice prefilter_choice(int prefilter, double score, bool exhaustive, const Query& q);
// The fewest residues a template's Cα trace needs for the prefilter to rank
// it against a query trace of so many: the length rule at weak_tm, on the
// traces (rank_templates' min_residues).
int prefilter_min_residues(size_t query_residues);

// The templates that may reach TM-score weak_tm against the query, where
// templates below the threshold start to count as weak evidence (see
// too_short_for), in their order; the number of the others goes to nshort.
// With a null nshort: all of them.
std::vector<std::string> long_enough_templates(const Query& q, const std::string& libdir,
                                               const std::vector<std::string>& templates, size_t* nshort);

// Aligns the query onto every template with nthreads TMalign runs at a time,
// but for those too short to reach weak_tm when nshort is given (their
// number goes there). Returns the alignments that succeeded; failures are
// counted, the first few reported on standard error and then how many failed.
std::vector<Hit> align_query(const Query& q, const std::string& libdir, const std::vector<std::string>& all_templates,
                             int nthreads, size_t* nfailed, size_t* nshort = nullptr,
                             double timeout = default_tmalign_timeout);

// align_query by groups: the representatives and every template outside a
// group first, then the copies whose representative reached tm_threshold -
// derive_margin (or was not aligned); the other copies get derived records
// (Hit::derived_from) and are counted in nderived. Without a usable groups
// file (said on standard error), align_query on every template; grouped (may
// be null) gets whether the groups file was used. Hits in the order of
// templates.
std::vector<Hit> align_by_groups(const Query& q, const std::string& libdir, const std::vector<std::string>& templates,
                                 int nthreads, size_t* nfailed, size_t* nshort, double timeout, size_t* nderived,
                                 bool* grouped = nullptr);

// The model of one alignment: the query moved into the template's frame, then
// the template's RNA, as rnascore builds it. Returns null, with why, when the
// RNA file cannot be read or holds no nucleotide. The reader's messages about
// the RNA go to messages (empty: standard error).
std::unique_ptr<Molecule> build_model(const Query& q, const std::string& rna_path, const TMalignResult& aln,
                                      std::string* why, const MessageSink& messages = {},
                                      const std::function<void(int res, int slot, const PdbLine& line)>& typed = {});


// Scores the hits at the threshold with the potential loaded now (Edis) and
// ranks them by energy, lowest first, ties by TM-score, then name. Hits whose
// model cannot be built are dropped with a warning. by_tm ranks by TM-score
// alone instead (ties by energy, then name). structure: the structure
// predictor's probability of each query residue, when one is loaded, for the
// combined ranking score's structure terms (structure_lift, transfer_lift);
// the score itself is left to the caller, who holds the call model.
// hooks, for an evaluation that needs more of each model than its hit keeps:
// model sees each model as built and scored, its hit's evidence filled,
// before the hits are ranked (it may move the model's atoms); messages, when
// given, takes the reader's messages about the templates' RNA instead of
// standard error. With relief, each model with clashes is relieved
// (relieve) before it is scored, and scored as moved.
struct ScoringHooks {
  std::function<void(const Hit& hit, Molecule& model)> model;
  MessageSink messages;
};
std::vector<Hit> score_hits(const Query& q, const std::string& libdir, std::vector<Hit> hits, bool by_tm = false,
                            const std::vector<double>& structure = {}, const ScoringHooks& hooks = {},
                            const ReliefLimits* relief = nullptr);

// Under --relief, models left with more clash pairs than this rank after
// every model that is not: no motion within the limits frees them.
constexpr int relief_clash_limit = 5;
// The ranked hits with those left clashing after the others, each part in
// its order.
void rank_clashing_last(std::vector<Hit>& ranked, int limit);

// Leaves out hits whose sequence identity exceeds max_seqid (a hit without
// one is left out too, with a warning).
std::vector<Hit> filter_seqid(std::vector<Hit> hits, double max_seqid, size_t* nleft_out);

// Only the hits at or above the threshold.
std::vector<Hit> at_threshold(std::vector<Hit> hits);

// The weak templates among aligned hits (WeakEvidence): those of TM-score
// weak_tm up to the threshold, each with the query residues its template's
// own binding residues (of the library's index) map onto. A record derived
// from a representative's holds no residue alignment: it is left out.
std::vector<WeakEvidence> weak_evidence(const Query& q, const std::string& libdir, const std::vector<Hit>& hits);


// The call per residue of q from its ranked hits with the call model
// (call_chain, sites/call.h).
std::vector<ResidueCall> call_residues(const Query& q, const std::vector<Hit>& ranked,
                                       const std::vector<double>& structure, const std::vector<WeakEvidence>& weak,
                                       const SiteTrees& model, const SiteFeatures* features = nullptr);
// The models to write of ranked hits, as places in the ranking, ascending:
// down the ranking, a hit whose redundancy group (group_of: template ->
// representative; a template it lacks is a group of its own) has none yet;
// when fewer than top groups are there, the others' best hits after them in
// rank order fill the places up to top. Copies of one chain carry one
// model, and the written models show as many different ones as there are.
std::vector<size_t> pick_models(const std::vector<Hit>& ranked, const std::map<std::string, std::string>& group_of,
                                size_t top);

// The ranking score of --rank combined that score_hits stored in the hit.
inline double combined_rank_score(const Hit& h) { return h.combined; }

// A library's own models, as rnatrain installs them: LIBDIR/models/ with
// the three learned files and a note of what they were trained on.
constexpr const char* models_folder = "models";
constexpr const char* models_note = "training.tsv";
constexpr const char* models_note_head = "#rnatrain-models\t1";
struct LibraryModels {
  std::string folder;  // "": the library has none
  std::string potential, site_model, call_model;
  std::vector<std::pair<std::string, std::string>> trained_on;  // the note's fields, in its order
};

// LIBDIR's own models (folder "" when it has no models/); false, with why,
// when the folder lacks one of the files or its note is not rnatrain's.
bool read_library_models(const std::string& libdir, LibraryModels& m, std::string* why);

// The usual cut of structure predictors' confidence (pLDDT, 0-100): below it
// a residue's position is not to be trusted.
constexpr double default_plddt_cut = 70.0;

// What rnapredict is asked to do.
struct PredictOptions {
  std::string libdir = "rnalib-library";
  std::string potential;  // "": the bundled potential.txt
  std::string site_model;  // "": the bundled rnasite.model
  std::string call_model;  // "": the bundled rnasite-call.model
  // Use the call model with a potential or structure model other than
  // those it was fitted with.
  bool allow_mismatch = false;
  // The library's own models, and which of them are used (those -p, -m
  // and --call-model did not replace): "potential", "site_model", "call_model".
  LibraryModels library_models;
  std::vector<std::string> from_library;
  std::string outdir;     // "": rnapredict-<query stem>
  std::string query;
  std::vector<std::string> excludes;  // prefixes of template names left out
  double max_seqid = -1.0;            // < 0: no limit
  int top = 5;
  int view_labels = 15;  // the most probable predicted residues labelled in view.pml
  int nthreads = 1;
  // With prefilter > 0 the prefilter keeps the best `prefilter` and those
  // estimated at prefilter_score or more; 0 is off; below 0 it is on, with
  // prefilter_default_k, for queries of prefilter_min_length residues or
  // more only (see prefilter_count). A prefilter_score below 0 is the
  // cut-off by the query's length (prefilter_cut).
  int prefilter = -1;
  double prefilter_score = -1.0;
  double tmalign_timeout = default_tmalign_timeout;
  bool force = false;
  bool exhaustive = false;  // align every template: no prefilter, no groups, and those too short to reach weak_tm too
  Rank rank = Rank::combined;
  bool predicted_model = false;  // the query's B-factors are a predictor's confidence (also told by an mmCIF itself)
  double plddt_cut = default_plddt_cut;  // with one: residues below are left out of the search
  bool relief = false;  // relieve clashing models before they are scored
};

// One protein chain of the query predicted as a query of its own (the whole
// query when it has one chain), and the counts its outputs report.
struct ChainPrediction {
  std::unique_ptr<Query> part;  // a chain of several; null: the whole query
  size_t nprefiltered = 0;      // left out by --prefilter
  int prefilter_k = 0;          // the K the prefilter kept for this chain; 0: not run
  double prefilter_score = 0;   // and the cut-off it kept templates at
  size_t naligned = 0, nfailed = 0, nseqid = 0, nthreshold = 0;
  size_t nshort = 0;  // templates not aligned: too short to reach weak_tm
  size_t nderived = 0;  // templates not aligned: copies whose records are derived from their representative's
  bool grouped = false;  // the library's groups.tsv was used
  size_t query_length = 0;  // TMalign's count of the query's residues, for the length rule (0: not applied)
  std::vector<Hit> scored;  // ranked
  std::vector<WeakEvidence> weak;  // the templates below the threshold that still count
  size_t nbest = 0;         // so many of scored get models: those of best
  std::vector<size_t> best;  // the models written, as places in scored (pick_models), ascending
  std::vector<ResidueCall> calls;  // per residue of the chain
};

// A predicted structure's residues and confidences, when residues below the
// cut were left out of the query that was searched (predict/confidence.h).
struct ConfidenceCut {
  double cut = default_plddt_cut;
  Query whole;                  // the query as read
  std::vector<double> plddt;    // per residue of whole
  std::vector<int> kept;        // per residue of whole: its index in the query searched, -1 when left out
};

// A prediction: the query as read, and each of its protein chains.
struct Prediction {
  Query query;
  std::unique_ptr<ConfidenceCut> confidence;  // a predicted structure: query is its confident part
  SiteModel site_model;  // the structure-based predictor of binding residues
  SiteTrees call_trees;  // the call model: ranking, consensus and call (data/rnasite-call.model)
  std::vector<std::string> templates;  // of the library, those --exclude leaves
  size_t nexcluded = 0;
  std::vector<ChainPrediction> chains;  // in the order they first appear in the query
  std::vector<Assembly> assemblies;     // of a query of several chains, best first (predict/assembly.h)
  const Query& query_of(const ChainPrediction& c) const { return c.part ? *c.part : query; }
  bool several_chains() const { return chains.size() > 1; }
};

// Everything that can stop a prediction is checked before any alignment,
// fatal with the reason: first the library and that the potential can be
// read, then the query and TMalign (the potential is loaded into Edis), the
// structure model and the call model, and that the call model was fitted
// with that potential and structure model (unless allow_mismatch).
Prediction open_library(const PredictOptions& o);
void load_inputs(const PredictOptions& o, Prediction& p);
// What load_inputs loads for every query alike, after the query: TMalign
// found, the potential, the site model and the call trees.
void load_shared_inputs(const PredictOptions& o, Prediction& p);
// Parts the query into its chains, then per chain aligns, filters, scores,
// ranks and calls its residues: fills chains. Fatal when every alignment of
// every chain failed.
void run_prediction(const PredictOptions& o, Prediction& p);
