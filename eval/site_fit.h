// What the evaluations of binding residues fit and measure: per-chain
// confusion counts and MCC, and the two small regressions the cross-
// validation fits (least squares for ranking hits, logistic for residues).
#pragma once

#include <vector>

struct Confusion {
  double tp = 0, fp = 0, fn = 0, tn = 0;
  void add(bool predicted, bool truth) { (predicted ? (truth ? tp : fp) : (truth ? fn : tn)) += 1; }
  // 0 when a margin is empty (nothing predicted, or nothing true).
  double mcc() const;
  double precision() const;  // NaN when nothing is predicted
  double recall() const;     // 0 when nothing is true
};

double mean(const std::vector<double>& v);    // NaN when empty
double median(std::vector<double> v);         // NaN when empty

// Rows of features, the same number in each; the fits add no intercept, so a
// caller wanting one gives a column of ones. Weights per row.
using Rows = std::vector<std::vector<double>>;

// Weighted least squares with a ridge of l2 on every coefficient.
std::vector<double> fit_least_squares(const Rows& x, const std::vector<double>& y, const std::vector<double>& w,
                                      double l2);

// Weighted logistic regression of y (0/1) by Newton's method, with a ridge
// of l2 on every coefficient but the first (the intercept column).
std::vector<double> fit_logistic(const Rows& x, const std::vector<char>& y, const std::vector<double>& w, double l2);

double logistic(double z);
double dot(const std::vector<double>& a, const std::vector<double>& b);
