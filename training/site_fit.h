// What the evaluations of binding residues fit and measure: per-chain
// confusion counts and MCC, and the two small regressions the cross-
// validation fits (least squares for ranking hits, logistic for residues).
#pragma once

#include <vector>

#include "sites/structure_model.h"  // Confusion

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
