// The chains of the library that every query and template is taken from,
// TMalign's rows between them, and who is left out of whose templates.
#pragma once
#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "training/leave_out.h"
#include "training/tmalign_table.h"
#include "training/transfer_terms.h"
#include "training/call/run_options.h"
#include "library/index.h"
#include "sites/evidence.h"

namespace loo_sites {

// How far the saved evidence keeps each residue's distance to a model's RNA.
constexpr double far_distance = 12.0;

std::string read_text(const std::string& path);

struct Chain {
  IndexRow row;
  std::string entry;
  TransferChain as_template;
  std::vector<PositionContact> contacts;  // of each alignment position, to the chain's own RNA
  std::vector<std::array<double, 3>> ca;  // of each alignment position
  int group = 0, fold = 0;
  std::set<int> homologs;  // the other chains of more than 30 % identity either way round
};

// What every worker reads: the chains, the table, the potential.
struct Setup {
  std::string libdir;
  bool whole_group = false;
  bool relief = false;
  int prefilter = 0;
  double prefilter_score = 2.0;
  std::vector<Chain> chains;
  std::map<std::string, int> index_of;
  PairTable pairs;
  std::unique_ptr<LeaveOutPotential> potential;
};

std::string protein_path(const Setup& s, const std::string& name);
std::string rna_path(const Setup& s, const std::string& name);

// The chains of the index, then TMalign's rows between them, their homology
// groups and folds.
void read_chains(const Options& o, Setup& s);

// Every residue alignment of the table against the chain files, residue by
// residue: says on standard error how many do not fit (the first 5 of them).
void check_alignments(const Setup& s);

// Whether chain t is left out of query qi's templates: its own entry's
// chains and its homologs, or its whole homology group with --leave-out group
// (which also drops chains of at most 30 % identity that a third joins).
bool left_out(const Setup& s, int qi, int t);
// The entries whose complexes the query's potential leaves out: those of the
// chains left out of its templates.
std::set<std::string> left_out_entries(const Setup& s, int qi);
std::vector<int> templates_of(const Setup& s, int qi);

// The chains to evaluate, as --limit and --queries choose them.
std::vector<int> chosen_queries(const Options& o, const Setup& s);

}  // namespace loo_sites
