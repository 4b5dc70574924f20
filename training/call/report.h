// What the comparisons share: the outcome of a method per query, the tables
// that report it, the rows a fit trains on, and threads over queries.
#pragma once
#include <cstddef>
#include <functional>
#include <vector>

#include "training/site_fit.h"
#include "training/call/chains.h"
#include "training/call/saved_hits.h"

namespace loo_sites {

Confusion confusion(const QueryRow& q, const std::vector<char>& predicted);
Confusion confusion_of(const QueryRow& q, const std::vector<int>& residues);

// Per query, what a method predicted.
using Outcome = std::vector<Confusion>;

struct Scores {
  std::vector<double> mcc, precision, recall;
  size_t npredicted = 0;
  void add(const Confusion& c);
};

// The table of a method's outcome: over all queries, those with a template,
// by best TM-score and by fold.
void print_detail(const char* title, const std::vector<QueryRow>& qs, const Outcome& o, const Setup& s);

// Every chain weighs in a fit as much as one of 300 residues, whatever its
// length: long chains must not outvote short ones.
double chain_weight(const QueryRow& q);

// The residues of the chains a fit trains on: rows_of(i) gives chain i's
// rows (moved from when it returns them by value), each residue labelled by
// its truth and weighed by chain_weight.
struct TrainingRows {
  Rows x;
  std::vector<char> y;
  std::vector<double> w;
};
template <class Take, class RowsOf>
TrainingRows training_rows(const std::vector<QueryRow>& qs, const Take& take, const RowsOf& rows_of) {
  TrainingRows t;
  for (size_t i = 0; i < qs.size(); ++i) {
    if (!take(i)) continue;
    for (auto& row : rows_of(i)) t.x.push_back(std::move(row));
    t.y.insert(t.y.end(), qs[i].truth.begin(), qs[i].truth.end());
    t.w.insert(t.w.end(), qs[i].nres, chain_weight(qs[i]));
  }
  return t;
}

// Calls f(0) .. f(n - 1) on nthreads threads. What runs there reads the
// evidence only, never the potential, so threads may share it.
void for_each_query(size_t n, int nthreads, const std::function<void(size_t)>& f);

}  // namespace loo_sites
