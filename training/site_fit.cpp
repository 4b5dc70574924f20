#include "training/site_fit.h"

#include <algorithm>
#include <cmath>

double mean(const std::vector<double>& v) {
  if (v.empty()) return NAN;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double logistic(double z) { return 1.0 / (1.0 + std::exp(-z)); }

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) s += a[k] * b[k];
  return s;
}

namespace {

// Solves a x = b for a symmetric positive definite a (Cholesky); a singular
// direction gets 0.
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t j = 0; j < n; ++j) {
    double d = a[j][j];
    for (size_t k = 0; k < j; ++k) d -= a[j][k] * a[j][k];
    d = d > 1e-12 ? std::sqrt(d) : 0.0;
    a[j][j] = d;
    for (size_t i = j + 1; i < n; ++i) {
      double s = a[i][j];
      for (size_t k = 0; k < j; ++k) s -= a[i][k] * a[j][k];
      a[i][j] = d > 0 ? s / d : 0.0;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    double s = b[i];
    for (size_t k = 0; k < i; ++k) s -= a[i][k] * b[k];
    b[i] = a[i][i] > 0 ? s / a[i][i] : 0.0;
  }
  for (size_t i = n; i-- > 0;) {
    double s = b[i];
    for (size_t k = i + 1; k < n; ++k) s -= a[k][i] * b[k];
    b[i] = a[i][i] > 0 ? s / a[i][i] : 0.0;
  }
  return b;
}

}  // namespace

std::vector<double> fit_least_squares(const Rows& x, const std::vector<double>& y, const std::vector<double>& w,
                                      double l2) {
  const size_t d = x.empty() ? 0 : x[0].size();
  std::vector<std::vector<double>> a(d, std::vector<double>(d, 0.0));
  std::vector<double> b(d, 0.0);
  for (size_t r = 0; r < x.size(); ++r)
    for (size_t i = 0; i < d; ++i) {
      b[i] += w[r] * x[r][i] * y[r];
      for (size_t j = 0; j <= i; ++j) a[i][j] += w[r] * x[r][i] * x[r][j];
    }
  for (size_t i = 0; i < d; ++i) {
    a[i][i] += l2;
    for (size_t j = 0; j < i; ++j) a[j][i] = a[i][j];
  }
  return solve(a, b);
}

std::vector<double> fit_logistic(const Rows& x, const std::vector<char>& y, const std::vector<double>& w, double l2) {
  const size_t d = x.empty() ? 0 : x[0].size();
  std::vector<double> beta(d, 0.0);
  for (int iter = 0; iter < 50; ++iter) {
    std::vector<std::vector<double>> h(d, std::vector<double>(d, 0.0));
    std::vector<double> g(d, 0.0);
    for (size_t r = 0; r < x.size(); ++r) {
      const double p = logistic(dot(beta, x[r]));
      const double v = w[r] * std::max(p * (1 - p), 1e-9);
      for (size_t i = 0; i < d; ++i) {
        g[i] += w[r] * (y[r] - p) * x[r][i];
        for (size_t j = 0; j <= i; ++j) h[i][j] += v * x[r][i] * x[r][j];
      }
    }
    for (size_t i = 0; i < d; ++i) {
      if (i > 0) {
        h[i][i] += l2;
        g[i] -= l2 * beta[i];
      }
      for (size_t j = 0; j < i; ++j) h[j][i] = h[i][j];
    }
    const std::vector<double> step = solve(h, g);
    double change = 0;
    for (size_t i = 0; i < d; ++i) {
      beta[i] += step[i];
      change = std::max(change, std::fabs(step[i]));
    }
    if (change < 1e-8) break;
  }
  return beta;
}
