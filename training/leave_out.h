// Potentials trained on every complex of a set but a few: each complex's
// contact counts are kept once, and a potential leaves some out by taking
// their counts from the total, which gives the table rnapot --exclude writes
// for the same complexes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scoring/potential.h"
#include "training/contacts.h"

class LeaveOutPotential {
 public:
  // Counts the complexes with nthreads threads. Those rnapot would leave out
  // (unreadable, no protein or no nucleotide atom of a known residue) are
  // left out of the total and reported on standard error.
  // ids[i] names paths[i] (its PDB entry; by default, and where empty, its
  // file stem, the entry of the shared set's files).
  LeaveOutPotential(const std::vector<std::string>& paths, int nthreads, const std::vector<std::string>& ids = {});

  // Complexes are named as the constructor was told.
  bool has(const std::string& id) const { return own_.count(id) > 0; }
  int ncomplexes() const { return total_.ncomplexes; }

  // The counts of all complexes but those named (names not counted are
  // ignored), as a potential file holds them.
  void counts_without(const std::set<std::string>& ids, PotentialCounts& out) const;
  // Edis from those counts.
  void load_without(const std::set<std::string>& ids) const;

 private:
  // The nonzero entries of one complex's table: (index into ContactCounts::pair, count).
  using Sparse = std::vector<std::pair<uint32_t, int64_t>>;
  ContactCounts total_;
  std::map<std::string, Sparse> own_;
};
