// The evidence of one query as the workers write it and --save-hits keeps
// it, and what is read back from it. A query's text is lines of
//   Q name nres ntemplates nmissing nfailed nbad_alignment nmessages
//   R label...
//   N neighbours of each residue (residue_neighbours)
//   H template tm tm_template rmsd seq_id aligned energy contact_pairs nclashing tolerant x3 trimmed x3
//     aln_ok contact transfer transfer_close near (residue:distance below far_distance)
//   W template tm tm_template transfer (a weak template: below the threshold, from weak_tm)
//   P the aligned residues of the H or W line before: query residue:template position:close:CA distance
//     in the model (-1: no model), comma-separated
//   L after an H line's P: residue:distance to the RNA below far_distance with the query refitted onto the
//     template's residues near its RNA
//   C nhits_checked nmismatched (with --check)
// and a saved file starts with the line hits_header: the format and which
// chains were left out of the templates, then each query's text after a line
// "#i". The P and L lines are read past: nothing evaluated now takes them,
// but files saved before and after stay one format.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "training/call/chains.h"
#include "sites/evidence.h"

namespace loo_sites {

// The clash cutoffs compared; the evidence rnapredict takes uses the middle one.
constexpr int nclash = 3;
constexpr double clash_cutoffs[nclash] = {2.5, 3.0, 3.5};
static_assert(clash_cutoffs[1] == default_clash_distance);

std::string hits_header(bool whole_group);

// Comma-separated numbers, "-" for none; parse_list reads them back.
std::string list_text(const std::vector<int>& v);
std::vector<int> parse_list(const std::string& s);
// As the H line's near field and the L line hold them: residue:distance,
// comma-separated, "-" for none; parse_near reads them back.
std::string near_text(const std::vector<std::pair<int, double>>& near);
std::vector<std::pair<int, double>> parse_near(const std::string& text);

struct HitRow {
  std::string templ;
  HitEvidence ev;
  double tm_template = 0, seq_id = 0;
  double tolerant[nclash] = {}, trimmed[nclash] = {};
  std::vector<int> transfer_close;
  bool aln_ok = true;
};

struct QueryRow {
  int chain = -1;
  int nres = 0;
  std::vector<std::string> labels;
  std::vector<std::vector<int>> neighbours;
  std::vector<char> truth;
  int unmatched = 0;  // true labels that are no residue of the chain: false negatives
  size_t ntemplates = 0, nmissing = 0, nfailed = 0, nbad = 0;
  size_t nmessages = 0;  // the reader's about the templates' RNA: atoms the type library lacks
  std::vector<HitRow> hits;
  std::vector<WeakEvidence> weak;
  std::vector<std::string> weak_templates;
  double best_tm = 0;  // 0: no hit
  long nchecked = -1, nmismatch = 0;
  bool has_hit() const { return !hits.empty(); }
};

// One query's text read back, its truth from the chain's binding residues;
// false, with why, for text that is not a whole query.
bool parse_query(const std::string& text, const Setup& s, QueryRow& q, std::string* why);

// The texts of a saved file, in its order; fatal when it cannot be read or
// was saved by another format or --leave-out.
std::vector<std::string> read_saved_hits(const std::string& path, bool whole_group);
// Fatal when the file cannot be written whole.
void write_saved_hits(const std::string& path, bool whole_group, const std::vector<std::string>& texts);

// Every text parsed; a query that cannot be is left out with a message.
std::vector<QueryRow> parse_queries(const std::vector<std::string>& texts, const Setup& s);

}  // namespace loo_sites
