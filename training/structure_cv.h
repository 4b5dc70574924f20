// The out-of-fold probabilities of the structure-based site predictor: the
// chains of the complexes (as rnalib makes them) go to five folds that keep
// PDB entries and homologs (> 30 % identity in TMalign's table) together;
// each fold is predicted by a model trained on the other four, its threshold
// chosen on those four alone. The evaluation (eval/site_cv) measures them;
// the call model's fit takes them as each chain's structure evidence.
#pragma once
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "sites/structure_model.h"
#include "sites/training_chains.h"
#include "training/tmalign_table.h"

namespace site_cv {

constexpr int nfolds = 5;

struct ChainResult {
  Confusion c;
  double mcc = 0.0, precision = NAN, recall = 0.0;
};

struct CvResult {
  double l2 = 0.0;
  std::vector<double> p;               // per chain, per residue: out of fold
  std::vector<ChainResult> chains;
  std::array<double, nfolds> threshold{};
};

// Everything one run of the cross-validation needs.
struct Setup {
  std::vector<SiteTrainingChain> chains;
  std::vector<int> fold;
  std::vector<size_t> first;  // the first row of each chain in the out-of-fold vector
  size_t nrows = 0;
  int nthreads = 1;
};

// The rows of the chains and their folds from the table's homology.
void set_folds(Setup& s, const PairTable& pairs);

// Each fold predicted by the model of the other four, at penalty l2, with
// the features use keeps (empty: all).
CvResult cross_validate(const Setup& s, double l2, const std::vector<bool>& use);

// Of the penalties given, the cross-validation of the highest mean MCC over
// all chains (the first of a tie).
CvResult best_of(const Setup& s, const std::vector<double>& l2s);

double mean_of(const std::vector<double>& v);
double median_of(std::vector<double> v);

struct Summary {
  size_t nchains = 0, npredicted = 0;
  double mean_mcc = NAN, median_mcc = NAN, precision = NAN, recall = NAN, auc = NAN;
};

// Over fold (or every chain when fold < 0).
Summary summarise(const Setup& s, const CvResult& r, int fold);

// Every residue's out-of-fold probability ("#chain residue truth
// structure"); fatal when it cannot be written.
void write_tsv(const std::string& path, const Setup& s, const CvResult& r);

// Unordered pairs of chains with a row neither way: their homology is unknown.
size_t missing_pairs(const std::vector<std::string>& names, const PairTable& pairs);

}  // namespace site_cv
