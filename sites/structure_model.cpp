#include "sites/structure_model.h"
#include "common/file.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file.h"
#include "common/text.h"
#include "formats/model_text.h"
#include "types/restype.h"

std::string bundled_site_model() { return datadir() + "rnasite.model"; }

namespace {

// A sum that is not a number (weights of opposite infinities) says nothing: 0.5.
double sigmoid(double t) {
  if (std::isnan(t)) return 0.5;
  return t >= 0 ? 1.0 / (1.0 + std::exp(-t)) : std::exp(t) / (1.0 + std::exp(t));
}

// log(1 + exp(t)) without overflow.
double softplus(double t) { return t > 0 ? t + std::log1p(std::exp(-t)) : std::log1p(std::exp(t)); }

// Solves a x = b for a symmetric positive definite a (n x n, row-major) by
// Cholesky; false when a is not positive definite.
bool solve_spd(std::vector<double> a, std::vector<double>& b, int n) {
  for (int j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    if (!(d > 0)) return false;
    const double l = std::sqrt(d);
    a[j * n + j] = l;
    for (int i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (int k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = s / l;
    }
  }
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= a[i * n + k] * b[k];
    b[i] = s / a[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < n; ++k) s -= a[k * n + i] * b[k];
    b[i] = s / a[i * n + i];
  }
  return true;
}

}  // namespace

std::string format_site_model(const SiteModel& m) {
  std::string s = std::string(site_model_format) + " " + std::to_string(site_model_version) + "\n";
  s += "l2 " + exact_number(m.l2) + "\n";
  s += "trained " + std::to_string(m.nchains) + " chains " + std::to_string(m.nresidues) + " residues " +
       std::to_string(m.nbinding) + " binding\n";
  s += "features " + std::to_string(m.features.size()) + "\n";
  for (size_t j = 0; j < m.features.size(); ++j)
    s += "feature " + m.features[j] + " " + exact_number(m.mean[j]) + " " + exact_number(m.scale[j]) + " " +
         exact_number(m.weight[j]) + "\n";
  s += "bias " + exact_number(m.bias) + "\n";
  s += "threshold " + exact_number(m.threshold) + "\n";
  return s;
}

bool parse_site_model(std::string_view text, const std::string& path, SiteModel& m, std::string* why) {
  m = SiteModel{};
  ModelLines in(text, path, why);
  const std::vector<std::string_view>& w = in.w;
  if (!in.header(site_model_format, site_model_version, "not a site model file", "a site model")) return false;
  if (!in.next("l2", 2, "l2 LAMBDA") || !in.real(w[1], m.l2, "the L2 penalty")) return false;
  if (m.l2 < 0) return in.fail(in.at, "the L2 penalty is negative");
  if (!in.next("trained", 7, "trained N chains N residues N binding")) return false;
  if (w[2] != "chains" || w[4] != "residues" || w[6] != "binding" || !parse_count(w[1], m.nchains) ||
      !parse_count(w[3], m.nresidues) || !parse_count(w[5], m.nbinding))
    return in.fail(in.at, "expected 'trained N chains N residues N binding'");
  long nf = 0;
  if (!in.next("features", 2, "features N")) return false;
  if (!parse_count(w[1], nf, 100000)) return in.fail(in.at, "the number of features is not a count");
  const std::vector<std::string>& ours = site_feature_names();
  for (long j = 0; j < nf; ++j) {
    if (!in.next("feature", 5, "feature NAME MEAN SCALE WEIGHT")) return false;
    double mean, scale, weight;
    if (!in.real(w[2], mean, "the mean") || !in.real(w[3], scale, "the scale") || !in.real(w[4], weight, "the weight"))
      return false;
    if (!(scale > 0)) return in.fail(in.at, "the scale of " + std::string(w[1]) + " is not positive");
    m.features.emplace_back(w[1]);
    m.mean.push_back(mean);
    m.scale.push_back(scale);
    m.weight.push_back(weight);
  }
  if (!in.next("bias", 2, "bias B") || !in.real(w[1], m.bias, "the bias")) return false;
  if (!in.next("threshold", 2, "threshold T") || !in.real(w[1], m.threshold, "the threshold")) return false;
  if (!(m.threshold >= 0 && m.threshold <= 1)) return in.fail(in.at, "the threshold is not a probability");
  for (; in.at < in.lines.size(); ++in.at)
    if (!split_words(in.lines[in.at]).empty()) return in.fail(in.at + 1, "more after the threshold line");
  if (m.features != ours) {
    if (why)
      *why = path + ": the model's features are not this program's (" + feature_difference(m.features, ours) +
             "); retrain it with rnasite";
    return false;
  }
  return true;
}

bool read_site_model(const std::string& path, SiteModel& m, std::string* why) {
  std::string text;
  return read_whole_file(path, "site model", text, why) && parse_site_model(text, path, m, why);
}

bool write_site_model(const std::string& path, const SiteModel& m, std::string* why) {
  const std::string text = format_site_model(m);
  const bool to_stdout = path == "-";
  if (!to_stdout) return write_whole_file(path, text, why);
  FILE* f = stdout;
  if (!f) {
    if (why) *why = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0 && !ferror(f);
  const int err = errno;
  const bool closed = to_stdout || fclose(f) == 0;
  if (!ok || !closed) {
    if (why) *why = "cannot write " + (to_stdout ? std::string("to standard output") : path) + ": " + strerror(ok ? errno : err);
    return false;
  }
  return true;
}

std::vector<double> probabilities(const SiteModel& m, const double* rows, size_t nrows) {
  const size_t nf = m.features.size();
  std::vector<double> p(nrows);
  for (size_t i = 0; i < nrows; ++i) {
    const double* x = rows + i * nf;
    double t = m.bias;
    for (size_t j = 0; j < nf; ++j) t += m.weight[j] * ((x[j] - m.mean[j]) / m.scale[j]);
    p[i] = sigmoid(t);
  }
  return p;
}

std::vector<double> probabilities(const SiteModel& m, const SiteFeatures& f) {
  return probabilities(m, f.x.data(), static_cast<size_t>(f.nres));
}

std::vector<double> site_probabilities(const SiteModel& m, const Protein& p) {
  return probabilities(m, site_features(site_chain(p)));
}

void SiteSet::add_chain(const SiteFeatures& f, const std::vector<unsigned char>& truth) {
  if (chain_start.empty()) chain_start.push_back(0);
  x.insert(x.end(), f.x.begin(), f.x.end());
  y.insert(y.end(), truth.begin(), truth.end());
  chain_start.push_back(y.size());
}

double Confusion::mcc() const {
  const double den = std::sqrt((tp + fp) * (tp + fn) * (tn + fp) * (tn + fn));
  return den > 0 ? (tp * tn - fp * fn) / den : 0.0;
}

double Confusion::precision() const { return tp + fp > 0 ? tp / (tp + fp) : NAN; }

double Confusion::recall() const { return tp + fn > 0 ? tp / (tp + fn) : 0.0; }

double choose_threshold(const std::vector<double>& p, const std::vector<unsigned char>& y,
                        const std::vector<size_t>& chain_start) {
  double best = 0.5, best_mcc = -2.0;
  const size_t nchains = chain_start.empty() ? 0 : chain_start.size() - 1;
  for (int k = 1; k < 200; ++k) {
    const double t = k * 0.005;
    double sum = 0.0;
    for (size_t c = 0; c < nchains; ++c) {
      Confusion m;
      for (size_t i = chain_start[c]; i < chain_start[c + 1]; ++i) {
        const bool pred = p[i] >= t;
        if (y[i]) ++(pred ? m.tp : m.fn);
        else ++(pred ? m.fp : m.tn);
      }
      sum += mcc(m);
    }
    const double mean = nchains ? sum / static_cast<double>(nchains) : 0.0;
    if (mean > best_mcc) best_mcc = mean, best = t;
  }
  return best;
}

SiteModel train_site_model(const SiteSet& data, double l2, const std::vector<bool>& use, int nthreads) {
  const std::vector<std::string>& names = site_feature_names();
  const int nf = static_cast<int>(names.size());
  const size_t n = data.nrows();
  SiteModel m;
  m.features = names;
  m.l2 = l2;
  m.nchains = static_cast<long>(data.nchains());
  m.nresidues = static_cast<long>(n);
  for (unsigned char v : data.y) m.nbinding += v;
  m.mean.assign(nf, 0.0);
  m.scale.assign(nf, 1.0);
  m.weight.assign(nf, 0.0);
  if (n == 0) return m;

  std::vector<int> cols;
  for (int j = 0; j < nf; ++j)
    if (use.empty() || use[j]) cols.push_back(j);
  for (int j : cols) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += data.x[i * nf + j];
    const double mean = s / static_cast<double>(n);
    double v = 0.0;
    for (size_t i = 0; i < n; ++i) v += (data.x[i * nf + j] - mean) * (data.x[i * nf + j] - mean);
    const double sd = std::sqrt(v / static_cast<double>(n));
    m.mean[j] = mean;
    m.scale[j] = sd > 1e-9 ? sd : 1.0;
  }
  // The standardised rows of the features used, then a 1 for the bias.
  const int k = static_cast<int>(cols.size()) + 1;
  std::vector<double> z(n * k);
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c + 1 < k; ++c) z[i * k + c] = (data.x[i * nf + cols[c]] - m.mean[cols[c]]) / m.scale[cols[c]];
    z[i * k + k - 1] = 1.0;
  }
  std::vector<double> w(k, 0.0);
  const double rate = std::clamp(static_cast<double>(m.nbinding) / static_cast<double>(n), 1e-6, 1 - 1e-6);
  w[k - 1] = std::log(rate / (1 - rate));
  // Sums over the rows go by fixed chunks, added in order: the same data give
  // the same weights whatever the number of threads.
  constexpr size_t chunk = 4096;
  const size_t nchunks = (n + chunk - 1) / chunk;
  auto over_chunks = [&](const std::function<void(size_t)>& f) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t c; (c = next++) < nchunks;) f(c);
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < std::min<long>(nthreads, static_cast<long>(nchunks)); ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
  };
  std::vector<double> part(nchunks);
  auto objective = [&](const std::vector<double>& v) {
    over_chunks([&](size_t c) {
      double f = 0.0;
      for (size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
        double t = 0.0;
        for (int j = 0; j < k; ++j) t += z[i * k + j] * v[j];
        f += softplus(t) - (data.y[i] ? t : 0.0);
      }
      part[c] = f;
    });
    double f = 0.0;
    for (double x : part) f += x;
    for (int j = 0; j + 1 < k; ++j) f += 0.5 * l2 * v[j] * v[j];
    return f;
  };
  double f = objective(w);
  // Newton steps, halved while they do not lower the objective.
  std::vector<std::vector<double>> parts(nchunks);
  for (int iter = 0; iter < 100; ++iter) {
    over_chunks([&](size_t c) {
      // The gradient, then the lower triangle of the Hessian.
      std::vector<double>& gh = parts[c];
      gh.assign(static_cast<size_t>(k) + static_cast<size_t>(k) * k, 0.0);
      double* g = gh.data();
      double* h = g + k;
      for (size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
        const double* zi = &z[i * k];
        double t = 0.0;
        for (int j = 0; j < k; ++j) t += zi[j] * w[j];
        const double p = sigmoid(t), r = p - (data.y[i] ? 1.0 : 0.0), s = p * (1.0 - p);
        for (int a = 0; a < k; ++a) {
          g[a] += r * zi[a];
          const double sa = s * zi[a];
          double* ha = h + static_cast<size_t>(a) * k;
          for (int b = 0; b <= a; ++b) ha[b] += sa * zi[b];
        }
      }
    });
    std::vector<double> g(k, 0.0), h(static_cast<size_t>(k) * k, 0.0);
    for (const std::vector<double>& gh : parts) {
      for (int a = 0; a < k; ++a) g[a] += gh[a];
      for (size_t e = 0; e < h.size(); ++e) h[e] += gh[k + e];
    }
    for (int a = 0; a < k; ++a)
      for (int b = a + 1; b < k; ++b) h[static_cast<size_t>(a) * k + b] = h[static_cast<size_t>(b) * k + a];
    for (int c = 0; c + 1 < k; ++c) {
      g[c] += l2 * w[c];
      h[static_cast<size_t>(c) * k + c] += l2;
    }
    // A tiny ridge keeps the system solvable when the penalty is 0 and a column is constant.
    for (int c = 0; c < k; ++c) h[static_cast<size_t>(c) * k + c] += 1e-9;
    std::vector<double> step = g;
    if (!solve_spd(h, step, k)) break;
    double largest = 0.0;
    for (double s : step) largest = std::max(largest, std::fabs(s));
    double scale = 1.0;
    std::vector<double> next(k);
    double fn = f;
    for (int halving = 0; halving < 40; ++halving, scale *= 0.5) {
      for (int c = 0; c < k; ++c) next[c] = w[c] - scale * step[c];
      fn = objective(next);
      if (fn <= f) break;
    }
    if (!(fn <= f)) break;
    w = next;
    f = fn;
    if (largest * scale < 1e-10) break;
  }
  for (int c = 0; c + 1 < k; ++c) m.weight[cols[c]] = w[c];
  m.bias = w[k - 1];
  m.threshold = choose_threshold(probabilities(m, data.x.data(), n), data.y, data.chain_start);
  return m;
}
