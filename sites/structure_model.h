// The structure-based predictor of RNA-binding residues: L2-regularised
// logistic regression on standardised features (sites/features.h),
// trained by Newton's method without randomness, and its model file.
//
// The model file is text, one item a line, fields separated by blanks:
//
//   rnasite-model 1                               format and version
//   l2 LAMBDA                                     the regularisation it was trained with
//   trained NCHAINS chains NRES residues NBIND binding
//   features N
//   feature NAME MEAN SCALE WEIGHT                N lines, in the program's feature order
//   bias B
//   threshold T                                   probability at and above which a residue is predicted
//
// Numbers are written as the shortest text that reads back as the same
// number, so a model reads back exactly and the same training writes the
// same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sites/features.h"

class Protein;

constexpr const char* site_model_format = "rnasite-model";
constexpr int site_model_version = 1;

// The L2 penalty rnasite trains with unless told otherwise: the best of the
// out-of-fold evaluation (eval/site_cv).
constexpr double site_default_l2 = 1.0;

struct SiteModel {
  std::vector<std::string> features;
  std::vector<double> mean, scale, weight;  // per feature: z = (x - mean) / scale
  double bias = 0.0;
  double threshold = 0.5;
  double l2 = 0.0;
  long nchains = 0, nresidues = 0, nbinding = 0;
};

// The bundled model: data/rnasite.model in the data directory.
std::string bundled_site_model();

std::string format_site_model(const SiteModel& m);
// Reads a model; false, with why ("PATH:LINE: ..."), when the text is not a
// model file or its features are not those this program computes.
bool parse_site_model(std::string_view text, const std::string& path, SiteModel& m, std::string* why);
bool read_site_model(const std::string& path, SiteModel& m, std::string* why);
// Writes the model to path ("-": standard output); false, with why, when the
// write fails.
bool write_site_model(const std::string& path, const SiteModel& m, std::string* why);

// The probability that each residue binds RNA.
std::vector<double> probabilities(const SiteModel& m, const SiteFeatures& f);
std::vector<double> probabilities(const SiteModel& m, const double* rows, size_t nrows);
// Per residue of a query (of Query::res), the probability.
std::vector<double> site_probabilities(const SiteModel& m, const Protein& p);

// Training data: the residues of many chains, each chain's rows together.
struct SiteSet {
  std::vector<double> x;           // row-major, site_feature_count() numbers a row
  std::vector<unsigned char> y;    // 1: binds
  std::vector<size_t> chain_start; // first row of each chain, then the number of rows
  size_t nrows() const { return y.size(); }
  size_t nchains() const { return chain_start.empty() ? 0 : chain_start.size() - 1; }
  void add_chain(const SiteFeatures& f, const std::vector<unsigned char>& truth);
};

// Fits the weights with the given L2 penalty (on the standardised weights,
// not the bias), using only the features `use` marks (all when empty; the
// others get weight 0), and picks the threshold that maximises the mean MCC
// of the chains of the training set itself. The threads share the sums; the
// model is the same whatever their number.
SiteModel train_site_model(const SiteSet& data, double l2, const std::vector<bool>& use = {}, int nthreads = 1);

// A chain's calls against its truth.
struct Confusion {
  double tp = 0, fp = 0, fn = 0, tn = 0;
  void add(bool predicted, bool truth) { (predicted ? (truth ? tp : fp) : (truth ? fn : tn)) += 1; }
  // Matthews correlation; 0 when a margin is empty (nothing predicted, or
  // nothing true).
  double mcc() const;
  double precision() const;  // NaN when nothing is predicted
  double recall() const;     // 0 when nothing is true
};
inline double mcc(const Confusion& c) { return c.mcc(); }

// The threshold among 0.005, 0.010, ..., 0.995 that maximises the mean over
// the chains of their MCC (the lowest of equals).
double choose_threshold(const std::vector<double>& p, const std::vector<unsigned char>& y,
                        const std::vector<size_t>& chain_start);
