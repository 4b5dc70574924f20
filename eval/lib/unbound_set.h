// The scores of predicted binding residues against a truth, as the unbound
// evaluation reports them: per query the counts and MCC of the call and the
// ROC AUC of the probabilities, pooled over queries the expected calibration
// error. Residues are keyed by chain and number with insertion code ("A\t12B").
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "training/site_fit.h"  // mean, median: NaN when empty
#include "training/tmalign_table.h"

// A row of the unbound set's cases.tsv: the bound complex's PDB entry, the
// unbound protein's, and the pairs (bound chain, query chain).
struct UnboundCase {
  std::string bound, unbound;
  std::vector<std::pair<std::string, std::string>> chain_pairs;
};

// The cases in file order (columns found by the header's names); false, with
// why (file and line), when the file is not such a table.
bool read_cases(const std::string& path, std::vector<UnboundCase>& out, std::string* why);

// The library chains homologous with a chain (homolog_pair) either way round.
std::set<std::string> table_homologs(const std::string& chain, const PairTable& pairs);

struct CasePlan {
  int fold = 0;
  size_t group = 0;                        // the index of its group's first case
  std::set<std::string> homologs;          // library chains of entries other than its bound one
  std::set<std::string> template_exclude;  // rnapredict --exclude prefixes
};

struct FoldPlan {
  std::vector<CasePlan> cases;
  std::vector<std::set<std::string>> entries;  // per fold, the library entries it trains without
};

// The folds of the cases given the homologs of each (of all its chains).
// Cases that meet through a chain (one's own, or a homolog of the other's or
// of both) or share an unbound protein are one group; groups go to the folds
// largest first, each to the fold with the fewest cases so far (ties: the
// lower fold), the group of the least bound entry first among equals. A fold
// trains without its cases' bound entries and the entries of their homologs;
// a case's templates leave out its bound entry ("ENTRY_") and its homologs.
FoldPlan plan_folds(const std::vector<UnboundCase>& cases, const std::vector<std::set<std::string>>& homologs,
                    const std::set<std::string>& library_entries, int nfolds);

struct ResidueCall {
  std::string key;
  double probability = 0.0;
  bool predicted = false;
};

// The rows of an rnapredict residues.tsv (columns found by the header's
// names, later "#" lines skipped); false, with why (file and line), when it is not one.
bool read_residue_calls(const std::string& path, std::vector<ResidueCall>& out, std::string* why);
// The keys of a truth file: chain, then number with insertion code, a tab
// between; false, with why, when a line has no tab.
bool read_truth(const std::string& path, std::set<std::string>& out, std::string* why);
// The highest tm_score of an rnapredict scored.tsv (its "#" notes after the
// header skipped); 0 without a row.
bool best_tm_score(const std::string& path, double* best, std::string* why);

// Confusion and mcc: those of sites/structure_model.h (through site_fit.h).

struct QueryScore {
  Confusion counts;
  // True residues with no row among the calls: counted as missed, at
  // probability 0.
  size_t unmatched = 0;
  double mcc = 0.0;
  double auc = 0.0;  // NaN without a true or without a false residue
  // (probability, truth) of every residue, for the pooled calibration.
  std::vector<std::pair<double, bool>> points;
};

QueryScore score_query(const std::vector<ResidueCall>& calls, const std::set<std::string>& truth);

// The probability that a true residue outranks a false one, ties counting
// half; NaN when either kind is absent.
double roc_auc(const std::vector<std::pair<double, bool>>& points);

// Expected calibration error over nbins equal-width bins of [0, 1] (the last
// bin closed): the bins' differences between mean probability and share
// true, weighted by their share of the points; NaN without a point.
double expected_calibration_error(const std::vector<std::pair<double, bool>>& points, int nbins);

double sd_of(const std::vector<double>& v);      // sample SD; NaN below two values
