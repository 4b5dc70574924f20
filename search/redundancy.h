// The same protein chain comes into a library once per entry that holds it,
// and aligning every copy costs as much as aligning the first. rnalib groups
// templates whose chains are the same or nearly so (sequence, then shape) and
// keeps, in LIBDIR/groups.tsv, one representative per group and each copy's
// superposition onto it. rnapredict aligns the representatives; a copy is
// aligned only when its representative came near the TM-score threshold, and
// otherwise gets a record derived from its representative's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/ca_trace.h"
#include "search/align.h"
#include "search/superpose.h"

constexpr const char* groups_file_name = "groups.tsv";

// A copy: the sequence identity over the shorter chain at least this, its
// aligned residues at least this share of the longer, and the Cα RMSD of the
// aligned residues after superposition below this (Å).
constexpr double group_min_identity = 0.95;
constexpr double group_min_coverage = 0.9;
constexpr double group_max_rmsd = 1.0;

// A copy is aligned when its representative's TM-score reaches
// tm_threshold - derive_margin: closer than that, a copy could cross the
// threshold that its representative misses.
constexpr double derive_margin = 0.15;

// Residues copy .. copy + n - 1 of a copy (from 0, in file order) are
// residues rep .. rep + n - 1 of its representative.
struct ResidueRun {
  int copy = 0, rep = 0, n = 0;
  bool operator==(const ResidueRun&) const = default;
};

struct GroupMember {
  std::string name;
  std::string representative;  // the name itself for a representative
  // For a copy: how it matched, and the motion that takes it onto its
  // representative.
  double rmsd = 0.0, identity = 1.0, coverage = 1.0;
  RigidMotion onto_representative;
  std::vector<ResidueRun> residues;
  std::uint64_t checksum = 0;  // of its protein file's content, when it was grouped
  bool is_copy() const { return representative != name; }
};

// Groups chains (names[i] is chains[i]): the longest chain of a group is its
// representative (ties by name), so the order of the input does not matter.
// One member per chain, in the order given.
std::vector<GroupMember> group_chains(const std::vector<std::string>& names, const std::vector<ChainTrace>& chains);

// groups.tsv: a version line, a header, then one row per template, sorted by
// name: template, representative, and for a copy its RMSD, identity,
// coverage, the motion onto the representative (t1 u11 u12 u13 t2 ... u33,
// blank-separated) and its residues as runs "1-55:3-57,..." of copy and
// representative residues numbered from 1, or "=" when they are the same;
// "-" in those fields for a representative; last, the checksum of its
// protein file (16 hex digits). The last line, "#checksum " and 16 hex
// digits, is the checksum of everything before it.
std::string format_groups(std::vector<GroupMember> members);
bool parse_groups(std::string_view text, std::vector<GroupMember>& members, std::string* why);

// What rnalib writes: the groups of every protein file of the library, with
// how many templates are copies and in how many groups they fall.
std::string library_groups_text(const std::string& libdir, size_t* ncopies, size_t* ngroups);

// What rnalib --update writes: the groups of the library after the templates
// in changed were written or removed, the same as library_groups_text gives.
// The rows of the other templates are taken from groups.tsv as it stands and
// only the templates added are read and placed, when each of them is a copy
// and no representative was removed; else every protein file is grouped
// again (*regrouped).
std::string update_groups_text(const std::string& libdir, const std::set<std::string>& changed, size_t* ncopies,
                               size_t* ngroups, bool* regrouped = nullptr);

// The groups of a library for the named templates; false, with why, when the
// file is missing, not a regular file, of another version, not of the content
// its checksum says, without one of the templates, or grouped one from a
// protein file whose content has changed since.
bool load_groups(const std::string& libdir, const std::vector<std::string>& templates,
                 std::map<std::string, GroupMember>& members, std::string* why);

// A copy's record from its representative's: the representative's transform
// followed by the motion from the representative onto the copy; the numbers
// (TM-score, RMSD, lengths, identity) are the representative's.
TMalignResult derive_alignment(const TMalignResult& representative, const GroupMember& copy);

