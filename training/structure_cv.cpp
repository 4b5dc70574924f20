#include "training/structure_cv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/program.h"
#include "common/text.h"
#include "types/restype.h"

namespace site_cv {

namespace {

ChainResult score_chain(const SiteTrainingChain& ch, const double* p, double threshold) {
  ChainResult r;
  for (size_t i = 0; i < ch.truth.size(); ++i) {
    const bool pred = p[i] >= threshold;
    if (ch.truth[i]) ++(pred ? r.c.tp : r.c.fn);
    else ++(pred ? r.c.fp : r.c.tn);
  }
  r.mcc = mcc(r.c);
  if (r.c.tp + r.c.fp > 0) r.precision = static_cast<double>(r.c.tp) / static_cast<double>(r.c.tp + r.c.fp);
  if (r.c.tp + r.c.fn > 0) r.recall = static_cast<double>(r.c.tp) / static_cast<double>(r.c.tp + r.c.fn);
  return r;
}

// The area under the ROC curve of all residues pooled (ties count half).
double pooled_auc(const std::vector<double>& p, const std::vector<unsigned char>& y) {
  std::vector<size_t> order(p.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] < p[b]; });
  double rank_sum = 0.0, npos = 0.0;
  for (size_t i = 0; i < order.size();) {
    size_t j = i;
    while (j < order.size() && p[order[j]] == p[order[i]]) ++j;
    const double rank = 0.5 * static_cast<double>(i + j - 1) + 1.0;
    for (size_t k = i; k < j; ++k)
      if (y[order[k]]) rank_sum += rank, npos += 1;
    i = j;
  }
  const double nneg = static_cast<double>(p.size()) - npos;
  return npos > 0 && nneg > 0 ? (rank_sum - npos * (npos + 1) / 2) / (npos * nneg) : NAN;
}

}  // namespace

CvResult cross_validate(const Setup& s, double l2, const std::vector<bool>& use) {
  CvResult out;
  out.l2 = l2;
  out.p.assign(s.nrows, 0.0);
  out.chains.resize(s.chains.size());
  std::atomic<int> next{0};
  auto work = [&] {
    for (int f; (f = next++) < nfolds;) {
      std::vector<bool> train(s.chains.size());
      for (size_t k = 0; k < s.chains.size(); ++k) train[k] = s.fold[k] != f;
      const SiteModel m = train_site_model(site_set(s.chains, train), l2, use);
      out.threshold[f] = m.threshold;
      for (size_t k = 0; k < s.chains.size(); ++k) {
        if (train[k]) continue;
        const std::vector<double> p = probabilities(m, s.chains[k].features);
        std::copy(p.begin(), p.end(), out.p.begin() + static_cast<long>(s.first[k]));
        out.chains[k] = score_chain(s.chains[k], p.data(), m.threshold);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < std::min(s.nthreads, nfolds); ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return out;
}

double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  size_t n = 0;
  for (double x : v)
    if (!std::isnan(x)) s += x, ++n;
  return n ? s / static_cast<double>(n) : NAN;
}

double median_of(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}


Summary summarise(const Setup& s, const CvResult& r, int fold) {
  Summary out;
  std::vector<double> mccs, precisions, recalls, p;
  std::vector<unsigned char> y;
  for (size_t k = 0; k < s.chains.size(); ++k) {
    if (fold >= 0 && s.fold[k] != fold) continue;
    const ChainResult& c = r.chains[k];
    mccs.push_back(c.mcc);
    precisions.push_back(c.precision);
    recalls.push_back(c.recall);
    out.npredicted += c.c.tp + c.c.fp > 0;
    p.insert(p.end(), r.p.begin() + static_cast<long>(s.first[k]),
             r.p.begin() + static_cast<long>(s.first[k] + s.chains[k].truth.size()));
    y.insert(y.end(), s.chains[k].truth.begin(), s.chains[k].truth.end());
  }
  out.nchains = mccs.size();
  out.mean_mcc = mean_of(mccs);
  out.median_mcc = median_of(mccs);
  out.precision = mean_of(precisions);
  out.recall = mean_of(recalls);
  out.auc = pooled_auc(p, y);
  return out;
}

void write_tsv(const std::string& path, const Setup& s, const CvResult& r) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) die("%s: cannot write %s: %s\n", program_name().c_str(), path.c_str(), strerror(errno));
  fprintf(f, "#chain\tresidue\ttruth\tstructure\n");
  for (size_t k = 0; k < s.chains.size(); ++k)
    for (size_t i = 0; i < s.chains[k].truth.size(); ++i)
      fprintf(f, "%s\t%s\t%d\t%.6f\n", s.chains[k].name.c_str(), s.chains[k].labels[i].c_str(), s.chains[k].truth[i],
              r.p[s.first[k] + i]);
  if (ferror(f) | fclose(f)) die("%s: cannot write %s: %s\n", program_name().c_str(), path.c_str(), strerror(errno));
}

size_t missing_pairs(const std::vector<std::string>& names, const PairTable& pairs) {
  size_t n = 0;
  for (size_t a = 0; a < names.size(); ++a)
    for (size_t b = a + 1; b < names.size(); ++b)
      if (!pairs.count({names[a], names[b]}) && !pairs.count({names[b], names[a]})) ++n;
  return n;
}

void set_folds(Setup& s, const PairTable& pairs) {
  std::vector<std::string> names;
  s.first.clear();
  s.nrows = 0;
  for (const SiteTrainingChain& c : s.chains) {
    s.first.push_back(s.nrows);
    s.nrows += c.truth.size();
    names.push_back(c.name);
  }
  s.fold = homology_folds(names, pairs, nfolds);
}

CvResult best_of(const Setup& s, const std::vector<double>& l2s) {
  CvResult best;
  double best_mcc = -2.0;
  for (double l2 : l2s) {
    CvResult r = cross_validate(s, l2, {});
    const double m = summarise(s, r, -1).mean_mcc;
    if (m > best_mcc) best_mcc = m, best = std::move(r);
  }
  return best;
}

}  // namespace site_cv
