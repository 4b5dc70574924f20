// From a query protein to ranked templates: the query aligned onto every
// template of a library, each model at the TM-score threshold scored in
// process as rnascore scores it, the best models written with the query
// residues that touch the template's RNA.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scoring/molecule.h"
#include "toolkit/align.h"
#include "toolkit/pdb_record.h"
#include "toolkit/structure_file.h"

// A residue of the query as its own file names it.
struct QueryResidue {
  char code = 'X';        // one-letter code
  char chain = ' ';       // column 22
  std::string number;     // columns 23-27 without blanks: number and insertion code
};

// The query, read once: the record the scorer builds its models from, and
// each of its residues' own names.
struct Query {
  std::string path;
  std::string align_path;  // what TMalign reads: path, or a PDB copy of its first model
  std::unique_ptr<TempPdbFile> copy;
  std::unique_ptr<Molecule> mol;
  std::vector<QueryResidue> res;  // index: residue of mol
  // Per residue of mol and slot: what its record gave beyond the record's
  // names and coordinates (the model files keep it).
  std::vector<std::array<RecordExtras, Protein::mratm>> extras;
  bool multichain = false;
};

// Reads the query; returns "" or why it cannot be used (among the reasons a
// coordinate that is not a finite number).
std::string load_query(const std::string& path, Query& q);
// Reads the query; fatal (exit 1, with why) when it cannot be read, holds a
// nucleotide residue or no protein residue.
void read_query(const std::string& path, Query& q);

// A residue as the outputs print it: "K12", "S52A"; "A:K12" for a query of
// several chains.
std::string residue_label(const Query& q, int ir);

struct Hit {
  std::string name;        // template name: its protein file without ".pdb"
  TMalignResult aln;
  double energy = 0.0;
  std::vector<int> binding;  // residues of the query, for the models written
};

// The .pdb files of LIBDIR/protein/ whose names start with none of the
// prefixes, as template names; fatal when the library is missing or empty.
std::vector<std::string> library_templates(const std::string& libdir, const std::vector<std::string>& excludes,
                                           size_t* nexcluded);

// The templates the structural prefilter keeps (toolkit/prefilter.h): the
// k it ranks first and every one it estimates at min_score or more, in the
// order given; says on standard error how many it kept and when the
// library's descriptor file had to be rebuilt; nleft_out gets how many it
// left out.
std::vector<std::string> prefilter_templates(const Query& q, const std::string& libdir,
                                             const std::vector<std::string>& templates, int k, double min_score,
                                             int nthreads, size_t* nleft_out);

// The templates that may reach the TM-score threshold against the query (see
// too_short_for_threshold), in their order; the number of the others goes to
// nshort. With a null nshort: all of them.
std::vector<std::string> long_enough_templates(const Query& q, const std::string& libdir,
                                               const std::vector<std::string>& templates, size_t* nshort);

// Aligns the query onto every template with nthreads TMalign runs at a time,
// but for those too short to reach the threshold when nshort is given (their
// number goes there). Returns the alignments that succeeded; failures are
// counted, the first few reported on standard error and then how many failed.
std::vector<Hit> align_query(const Query& q, const std::string& libdir, const std::vector<std::string>& all_templates,
                             int nthreads, size_t* nfailed, size_t* nshort = nullptr,
                             double timeout = default_tmalign_timeout);

// The model of one alignment: the query moved into the template's frame, then
// the template's RNA, as rnascore builds it. Returns null, with why, when the
// RNA file cannot be read or holds no nucleotide. The reader's messages about
// the RNA go to messages (empty: standard error).
std::unique_ptr<Molecule> build_model(const Query& q, const std::string& rna_path, const TMalignResult& aln,
                                      std::string* why, const MessageSink& messages = {},
                                      const std::function<void(int res, int slot, const PdbLine& line)>& typed = {});

// Query residues of a moved model with a heavy atom strictly closer than
// 4.5 A to a nucleotide heavy atom, as bindres finds them.
std::vector<int> model_binding(Molecule& model, int nquery);

// Scores the hits at the threshold with the potential loaded now (Edis) and
// ranks them by energy, lowest first, ties by TM-score, then name. Hits whose
// model cannot be built are dropped with a warning. by_tm ranks by TM-score
// alone instead (ties by energy, then name).
std::vector<Hit> score_hits(const Query& q, const std::string& libdir, std::vector<Hit> hits, bool by_tm = false);

// Leaves out hits whose sequence identity exceeds max_seqid (a hit without
// one is left out too, with a warning).
std::vector<Hit> filter_seqid(std::vector<Hit> hits, double max_seqid, size_t* nleft_out);

// Only the hits at or above the threshold.
std::vector<Hit> at_threshold(std::vector<Hit> hits);

// Text as a JSON string, quotes included, always valid UTF-8: a byte that is
// not part of a UTF-8 character is written as \u00XX, the character of its
// value.
std::string json_string(const std::string& s);

// A name as the tables, standard output and messages show it: a backslash,
// tab, newline, other control character or byte that is not UTF-8 is
// written as an escape (\\, \t, \n, \r, \xHH), so that no name can shift a
// column or start a line.
std::string escape_name(std::string_view s);


// What rnapredict is asked to do.
struct PredictOptions {
  std::string libdir = "rnalib-library";
  std::string potential;  // "": the bundled potential.txt
  std::string outdir;     // "": rnapredict-<query stem>
  std::string query;
  std::vector<std::string> excludes;  // prefixes of template names left out
  double max_seqid = -1.0;            // < 0: no limit
  int top = 5;
  int nthreads = 1;
  // > 0: align only the templates the prefilter keeps, the best `prefilter`
  // and those estimated at prefilter_score or more (eval/prefilter_recall).
  int prefilter = 0;
  double prefilter_score = 0.34;
  double tmalign_timeout = default_tmalign_timeout;
  bool force = false;
  bool exhaustive = false;  // align every template: no prefilter, and those too short to reach the threshold too
};

// A prediction and the counts its outputs report.
struct Prediction {
  Query query;
  std::vector<std::string> templates;  // of the library, those --exclude leaves
  size_t nprefiltered = 0;  // left out by --prefilter
  size_t nexcluded = 0, naligned = 0, nfailed = 0, nseqid = 0, nthreshold = 0;
  size_t nshort = 0;  // templates not aligned: too short to reach the threshold
  std::vector<Hit> scored;  // ranked
  size_t nbest = 0;         // the first nbest of scored get models
};

// Everything that can stop a prediction is checked before any alignment,
// fatal with the reason: first the library and that the potential can be
// read, then the query and TMalign (the potential is loaded into Edis).
Prediction open_library(const PredictOptions& o);
void load_inputs(const PredictOptions& o, Prediction& p);
// Aligns, filters and scores: fills the counts, scored and nbest.
void run_prediction(const PredictOptions& o, Prediction& p);
