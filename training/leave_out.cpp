#include "training/leave_out.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "library/library.h"
#include "types/restype.h"
#include "common/path.h"

LeaveOutPotential::LeaveOutPotential(const std::vector<std::string>& paths, int nthreads,
                                     const std::vector<std::string>& ids) {
  load_prtypes();
  std::vector<Sparse> sparse(paths.size());
  std::vector<std::string> error(paths.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    auto record = std::make_unique<Protein>();
    ComplexAtoms cx;
    ContactCounter counter;
    ContactCounts one;
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
      error[i] = read_complex(paths[i], *record, cx);
      if (error[i].empty() && cx.nprotein == 0) error[i] = "no protein atom of a known residue";
      if (error[i].empty() && cx.nnucleotide == 0) error[i] = "no nucleotide atom of a known residue";
      if (!error[i].empty()) continue;
      one.clear();
      counter.count(cx);
      counter.drain(one);
      for (size_t k = 0; k < one.pair.size(); ++k)
        if (one.pair[k] != 0) sparse[i].emplace_back(static_cast<uint32_t>(k), one.pair[k]);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < std::min<int>(nthreads, static_cast<int>(paths.size())); ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!error[i].empty()) {
      fprintf(stderr, "%s: left out of the potentials: %s\n", paths[i].c_str(), error[i].c_str());
      continue;
    }
    for (const auto& [k, n] : sparse[i]) total_.pair[k] += n;
    ++total_.ncomplexes;
    own_[i < ids.size() && !ids[i].empty() ? ids[i] : file_stem(paths[i])] = std::move(sparse[i]);
  }
}

void LeaveOutPotential::counts_without(const std::set<std::string>& ids, PotentialCounts& out) const {
  ContactCounts rest;
  rest.pair = total_.pair;
  rest.ncomplexes = total_.ncomplexes;
  for (const std::string& id : ids) {
    const auto it = own_.find(id);
    if (it == own_.end()) continue;
    for (const auto& [k, n] : it->second) rest.pair[k] -= n;
    --rest.ncomplexes;
  }
  to_potential_counts(rest, out);
}

void LeaveOutPotential::load_without(const std::set<std::string>& ids) const {
  auto table = std::make_unique<PotentialCounts>();
  counts_without(ids, *table);
  counts_to_edis(*table);
}
