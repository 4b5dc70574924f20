#include "search/redundancy.h"
#include "search/template_checksums.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "common/file.h"
#include "common/text.h"
#include "scoring/driver.h"
#include "app/program.h"
#include "common/path.h"
#include "common/escape.h"
#include "formats/residue_names.h"
#include "formats/structure_file.h"

namespace {

// Version 2 added the checksum of each template's protein file and the
// file's own checksum, its last line: a template put back under an older
// date, or a row edited, no longer passes for current.
const char* const version_line = "#rnalib template groups 2";
const char* const header_line =
    "#template\trepresentative\trmsd\tidentity\tcoverage\tonto_representative\tresidues\tprotein_checksum";


// Shared 5-mers find the representatives worth aligning; a 5-mer that many
// representatives share (a tag, a low-complexity run) tells nothing.
constexpr int kmer_length = 5;
constexpr size_t kmer_max_postings = 1000;
constexpr size_t max_candidates = 8;

int residue_index(char c) {
  static const char* const codes = "ACDEFGHIKLMNPQRSTVWY";
  const char* p = c ? strchr(codes, c) : nullptr;
  return p ? static_cast<int>(p - codes) : 20;
}

std::vector<std::uint32_t> distinct_kmers(const std::string& s) {
  std::vector<std::uint32_t> out;
  if (s.size() < static_cast<size_t>(kmer_length)) return out;
  for (size_t i = 0; i + kmer_length <= s.size(); ++i) {
    std::uint32_t code = 0;
    for (int k = 0; k < kmer_length; ++k) code = code * 21 + static_cast<std::uint32_t>(residue_index(s[i + k]));
    out.push_back(code);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct SequenceMatch {
  std::vector<std::pair<int, int>> pairs;  // (residue of a, residue of b)
  int identical = 0;
};

// a (not longer than b) aligned onto b with free end gaps, in the band of
// diagonals that any alignment meeting the identity and coverage limits keeps
// to: a leaves at most 5 % of its residues unmatched, b at most its extra
// length and as many.
SequenceMatch align_sequences(const std::string& a, const std::string& b) {
  SequenceMatch out;
  if (a == b) {
    for (int i = 0; i < static_cast<int>(a.size()); ++i) out.pairs.push_back({i, i});
    out.identical = static_cast<int>(a.size());
    return out;
  }
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  const int slack = n / 20 + 2;
  const int dlo = -slack, dhi = m - n + slack, w = dhi - dlo + 1;
  constexpr int match = 2, mismatch = -1, gap = -2, none = INT_MIN / 4;
  std::vector<int> score(static_cast<size_t>(n + 1) * w, none);
  std::vector<std::uint8_t> from(score.size(), 0);  // 0 start, 1 pair, 2 a's residue alone, 3 b's alone
  auto at = [&](int i, int j) { return static_cast<size_t>(i) * w + (j - i - dlo); };
  auto in_band = [&](int i, int j) { return j >= 0 && j <= m && j - i >= dlo && j - i <= dhi; };
  int best = none, bi = 0, bj = 0;
  for (int i = 0; i <= n; ++i)
    for (int j = std::max(0, i + dlo); j <= std::min(m, i + dhi); ++j) {
      const size_t k = at(i, j);
      if (i == 0 || j == 0) {
        score[k] = 0;
      } else {
        int s = score[at(i - 1, j - 1)] + (a[i - 1] == b[j - 1] ? match : mismatch);
        std::uint8_t f = 1;
        if (in_band(i - 1, j) && score[at(i - 1, j)] + gap > s) s = score[at(i - 1, j)] + gap, f = 2;
        if (in_band(i, j - 1) && score[at(i, j - 1)] + gap > s) s = score[at(i, j - 1)] + gap, f = 3;
        score[k] = s;
        from[k] = f;
      }
      if ((i == n || j == m) && score[k] > best) best = score[k], bi = i, bj = j;
    }
  for (int i = bi, j = bj; i > 0 && j > 0;) {
    const std::uint8_t f = from[at(i, j)];
    if (f == 0) break;
    if (f == 1) {
      out.pairs.push_back({i - 1, j - 1});
      out.identical += a[i - 1] == b[j - 1];
      --i, --j;
    } else if (f == 2) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(out.pairs.begin(), out.pairs.end());
  return out;
}

std::vector<ResidueRun> runs_of(const std::vector<std::pair<int, int>>& pairs) {
  std::vector<ResidueRun> runs;
  for (const auto& [i, j] : pairs) {
    if (!runs.empty() && runs.back().copy + runs.back().n == i && runs.back().rep + runs.back().n == j) {
      ++runs.back().n;
      continue;
    }
    runs.push_back({i, j, 1});
  }
  return runs;
}

// Whether chain c is a copy of representative r; fills m's match.
bool is_copy_of(const ChainTrace& c, const ChainTrace& r, GroupMember& m) {
  const size_t n = c.ca.size(), nr = r.ca.size();
  if (n < 3 || nr < 3 || n > nr || n < group_min_coverage * nr) return false;
  const SequenceMatch s = align_sequences(c.sequence, r.sequence);
  const double identity = static_cast<double>(s.identical) / n;
  const double coverage = static_cast<double>(s.pairs.size()) / nr;
  if (identity < group_min_identity || coverage < group_min_coverage || s.pairs.size() < 3) return false;
  std::vector<Point> x, y;
  for (const auto& [i, j] : s.pairs) x.push_back(c.ca[i]), y.push_back(r.ca[j]);
  const Superposition sup = superpose(x, y);
  if (!(sup.rmsd < group_max_rmsd)) return false;
  m.rmsd = sup.rmsd;
  m.identity = identity;
  m.coverage = coverage;
  m.onto_representative = sup.motion;
  m.residues = runs_of(s.pairs);
  return true;
}

std::string fmt(const char* format, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, format, v);
  return buf;
}

bool to_double(std::string_view s, double& v) {
  const std::string t(s);
  char* end = nullptr;
  v = strtod(t.c_str(), &end);
  return !t.empty() && end == t.c_str() + t.size() && std::isfinite(v);
}

bool to_int(std::string_view s, int& v) {
  double d;
  if (!to_double(s, d) || d != std::floor(d) || d < 1 || d > INT_MAX) return false;
  v = static_cast<int>(d);
  return true;
}

// "1-55:3-57,56-120:60-124"
bool parse_runs(std::string_view text, std::vector<ResidueRun>& runs) {
  for (const std::string& part : split_at(text, ',')) {
    const size_t colon = part.find(':');
    if (colon == std::string::npos) return false;
    int r[4];
    const std::string_view sides[2] = {std::string_view(part).substr(0, colon), std::string_view(part).substr(colon + 1)};
    for (int s = 0; s < 2; ++s) {
      const size_t dash = sides[s].find('-');
      if (dash == std::string_view::npos || !to_int(sides[s].substr(0, dash), r[2 * s]) ||
          !to_int(sides[s].substr(dash + 1), r[2 * s + 1]) || r[2 * s + 1] < r[2 * s])
        return false;
    }
    if (r[1] - r[0] != r[3] - r[2]) return false;
    runs.push_back({r[0] - 1, r[2] - 1, r[1] - r[0] + 1});
  }
  return !runs.empty();
}

}  // namespace

namespace {

// The representatives so far, found for a chain by its sequence and the
// 5-mers it shares with them; a slot per representative, in the order they
// were added.
struct RepIndex {
  const std::vector<ChainTrace>& chains;
  std::vector<size_t> reps;  // chain of each representative
  std::unordered_map<std::string, std::vector<size_t>> by_sequence;  // sequence -> representatives
  std::unordered_map<std::uint32_t, std::vector<size_t>> postings;   // 5-mer -> representatives
  std::vector<int> shared;
  std::vector<size_t> touched;
  // Per chain, how an earlier grouping matched it to its representative,
  // when its protein file and that one's are as they were: the same match
  // is not computed again.
  const std::vector<const GroupMember*>* known = nullptr;
  const std::vector<std::string>* names = nullptr;

  // The chain of the first representative that chain i is a copy of, with
  // the match in m; npos when there is none.
  size_t copy_of(size_t i, const std::vector<std::uint32_t>& kmers, GroupMember& m) {
    const ChainTrace& c = chains[i];
    std::vector<size_t> candidates;
    if (auto it = by_sequence.find(c.sequence); it != by_sequence.end()) candidates = it->second;
    touched.clear();
    for (const std::uint32_t code : kmers) {
      const auto it = postings.find(code);
      if (it == postings.end() || it->second.size() > kmer_max_postings) continue;
      for (const size_t r : it->second)
        if (shared[r]++ == 0) touched.push_back(r);
    }
    std::sort(touched.begin(), touched.end(),
              [&](size_t a, size_t b) { return shared[a] != shared[b] ? shared[a] > shared[b] : a < b; });
    const int need = std::max<int>(1, static_cast<int>(kmers.size() / 4));
    for (size_t k = 0; k < touched.size() && k < max_candidates && shared[touched[k]] >= need; ++k)
      if (std::find(candidates.begin(), candidates.end(), touched[k]) == candidates.end())
        candidates.push_back(touched[k]);
    for (const size_t r : touched) shared[r] = 0;
    const GroupMember* was = known ? (*known)[i] : nullptr;
    for (const size_t r : candidates) {
      if (was && was->representative == (*names)[reps[r]]) {
        m.rmsd = was->rmsd, m.identity = was->identity, m.coverage = was->coverage;
        m.onto_representative = was->onto_representative;
        m.residues = was->residues;
        return reps[r];
      }
      if (is_copy_of(c, chains[reps[r]], m)) return reps[r];
    }
    return std::string::npos;
  }

  void add(size_t i, const std::vector<std::uint32_t>& kmers) {
    const size_t slot = reps.size();
    reps.push_back(i);
    shared.push_back(0);
    by_sequence[chains[i].sequence].push_back(slot);
    for (const std::uint32_t code : kmers) postings[code].push_back(slot);
  }
};

// Longest first, ties by name: the order in which chains are placed.
std::vector<size_t> placing_order(const std::vector<std::string>& names, const std::vector<ChainTrace>& chains) {
  std::vector<size_t> order(chains.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (chains[a].ca.size() != chains[b].ca.size()) return chains[a].ca.size() > chains[b].ca.size();
    return names[a] < names[b];
  });
  return order;
}

std::vector<GroupMember> group_known(const std::vector<std::string>& names, const std::vector<ChainTrace>& chains,
                                     const std::vector<const GroupMember*>* known) {
  const size_t n = chains.size();
  std::vector<GroupMember> out(n);
  for (size_t i = 0; i < n; ++i) out[i].name = out[i].representative = names[i];
  RepIndex index{chains, {}, {}, {}, {}, {}, known, &names};
  for (const size_t i : placing_order(names, chains)) {
    const std::vector<std::uint32_t> kmers = distinct_kmers(chains[i].sequence);
    const size_t r = index.copy_of(i, kmers, out[i]);
    if (r != std::string::npos) out[i].representative = names[r];
    else index.add(i, kmers);
  }
  return out;
}

}  // namespace

std::vector<GroupMember> group_chains(const std::vector<std::string>& names, const std::vector<ChainTrace>& chains) {
  return group_known(names, chains, nullptr);
}

std::string format_groups(std::vector<GroupMember> members) {
  std::sort(members.begin(), members.end(), [](const GroupMember& a, const GroupMember& b) { return a.name < b.name; });
  std::string out = std::string(version_line) + "\n" + header_line + "\n";
  for (const GroupMember& g : members) {
    out.append(g.name).append(1, '\t').append(g.representative);
    if (!g.is_copy()) {
      out.append("\t-\t-\t-\t-\t-\t").append(checksum_hex(g.checksum)).append(1, '\n');
      continue;
    }
    out.append(1, '\t').append(fmt("%.3f", g.rmsd)).append(1, '\t').append(fmt("%.4f", g.identity));
    out.append(1, '\t').append(fmt("%.4f", g.coverage)).append(1, '\t');
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 4; ++c) out.append(k || c ? " " : "").append(fmt("%.10f", g.onto_representative.m[k][c]));
    out.append(1, '\t');
    for (size_t r = 0; r < g.residues.size(); ++r) {
      const ResidueRun& run = g.residues[r];
      out.append(r ? "," : "").append(std::to_string(run.copy + 1)).append(1, '-');
      out.append(std::to_string(run.copy + run.n)).append(1, ':').append(std::to_string(run.rep + 1));
      out.append(1, '-').append(std::to_string(run.rep + run.n));
    }
    out.append(1, '\t').append(checksum_hex(g.checksum)).append(1, '\n');
  }
  return sealed_text(std::move(out));
}

bool parse_groups(std::string_view text, std::vector<GroupMember>& members, std::string* why) {
  members.clear();
  if (text.empty()) {
    *why = "empty";
    return false;
  }
  if (!starts_with(text, std::string(version_line) + "\n")) {
    *why = "not a groups file of this version";
    return false;
  }
  // Its last line: the checksum of everything before it.
  if (!unseal_text(text, &text)) {
    *why = "its content is not what its checksum says (edited, damaged or cut short)";
    return false;
  }
  int lineno = 0;
  bool ok = true;
  for_each_line(text, [&](std::string_view line) {
    ++lineno;
    if (!ok) return;
    line = chomp(line);
    if (lineno == 1) {
      if (line != version_line) *why = "not a groups file of this version", ok = false;
      return;
    }
    if (line.empty() || line[0] == '#') return;
    const std::vector<std::string> f = split_at(line, '\t');
    GroupMember g;
    ok = f.size() == 8 && !f[0].empty() && !f[1].empty() && f[7].size() == 16 &&
         f[7].find_first_not_of("0123456789abcdef") == std::string::npos;
    if (ok) {
      g.name = f[0];
      g.representative = f[1];
      g.checksum = std::strtoull(f[7].c_str(), nullptr, 16);
    }
    if (ok && !g.is_copy()) {
      for (size_t k = 2; k < 7; ++k) ok = ok && f[k] == "-";
    } else if (ok) {
      ok = to_double(f[2], g.rmsd) && to_double(f[3], g.identity) && to_double(f[4], g.coverage) &&
           parse_runs(f[6], g.residues);
      std::string_view motion = f[5];
      for (int k = 0; k < 12 && ok; ++k) ok = to_double(next_word(motion), g.onto_representative.m[k / 4][k % 4]);
      ok = ok && next_word(motion).empty();
    }
    if (!ok) *why = "line " + std::to_string(lineno) + " is not a row of the groups file";
    else members.push_back(std::move(g));
  });
  if (ok && lineno == 0) *why = "empty", ok = false;
  return ok;
}

namespace {

std::string counted(const std::vector<GroupMember>& members, size_t* ncopies, size_t* ngroups) {
  std::map<std::string, size_t> copies_of;
  for (const GroupMember& g : members)
    if (g.is_copy()) ++copies_of[g.representative];
  size_t n = 0;
  for (const auto& [rep, k] : copies_of) n += k;
  if (ncopies) *ncopies = n;
  if (ngroups) *ngroups = copies_of.size();
  return format_groups(members);
}

}  // namespace

std::string library_groups_text(const std::string& libdir, size_t* ncopies, size_t* ngroups) {
  const std::string protdir = join_path(libdir, "protein");
  std::vector<std::string> names;
  std::vector<ChainTrace> chains;
  std::vector<std::uint64_t> sums;
  for (const std::string& file : list_pdb_files(protdir)) {
    names.push_back(file.substr(0, file.size() - 4));
    chains.push_back(read_chain_trace(join_path(protdir, file)));
    sums.emplace_back(0);
    template_checksum(join_path(protdir, file), &sums.back());
  }
  std::vector<GroupMember> members = group_chains(names, chains);
  for (size_t i = 0; i < members.size(); ++i) members[i].checksum = sums[i];
  return counted(members, ncopies, ngroups);
}

namespace {

// The groups when the templates added all fall into groups there and no
// representative left: every other template is placed as it was, since the
// representatives before it in the placing order are the same; false when
// that does not hold (or the file is not there to say how they were placed).
bool extend_groups(const std::string& libdir, const std::set<std::string>& changed, std::vector<GroupMember>& old,
                   std::vector<GroupMember>& members) {
  const std::string protdir = join_path(libdir, "protein");
  std::map<std::string, GroupMember*> by_name;
  for (GroupMember& g : old) by_name[g.name] = &g;
  std::set<std::string> present;
  std::vector<std::string> names;  // the representatives kept, then the templates added
  std::vector<bool> added;
  for (const std::string& file : list_pdb_files(protdir)) {
    const std::string name = file.substr(0, file.size() - 4);
    present.insert(name);
    const auto it = by_name.find(name);
    if (it != by_name.end() && !changed.count(name)) {
      members.push_back(*it->second);
      if (it->second->is_copy()) continue;
      names.push_back(name);
      added.push_back(false);
    } else {
      names.push_back(name);
      added.push_back(true);
    }
  }
  // A representative gone or rewritten: its copies, and what came after it, are placed anew.
  for (const GroupMember& g : old)
    if (!g.is_copy() && (changed.count(g.name) || !present.count(g.name))) return false;
  std::vector<ChainTrace> chains;
  chains.reserve(names.size());
  for (const std::string& n : names) chains.push_back(read_chain_trace(join_path(protdir, n + ".pdb")));
  RepIndex index{chains, {}, {}, {}, {}, {}, nullptr, nullptr};
  for (const size_t i : placing_order(names, chains)) {
    const std::vector<std::uint32_t> kmers = distinct_kmers(chains[i].sequence);
    if (!added[i]) {
      index.add(i, kmers);
      continue;
    }
    GroupMember m;
    m.name = names[i];
    const size_t r = index.copy_of(i, kmers, m);
    if (r == std::string::npos) return false;  // a new representative: the templates after it may go to it
    m.representative = names[r];
    template_checksum(join_path(protdir, names[i] + ".pdb"), &m.checksum);
    members.push_back(std::move(m));
  }
  return true;
}

}  // namespace

std::string update_groups_text(const std::string& libdir, const std::set<std::string>& changed, size_t* ncopies,
                               size_t* ngroups, bool* regrouped) {
  std::string text, why;
  std::vector<GroupMember> old, members;
  if (regrouped) *regrouped = true;
  if (!read_regular_file(join_path(libdir, groups_file_name), text, &why) || !parse_groups(text, old, &why))
    return library_groups_text(libdir, ncopies, ngroups);
  if (extend_groups(libdir, changed, old, members)) {
    if (regrouped) *regrouped = false;
    return counted(members, ncopies, ngroups);
  }
  // Every chain placed again, but a copy's match to the representative it
  // had is taken from the file while both protein files are as they were,
  // and so is the checksum of every file not changed.
  std::map<std::string, const GroupMember*> by_name;
  for (const GroupMember& g : old)
    if (!changed.count(g.name)) by_name[g.name] = &g;
  const std::string protdir = join_path(libdir, "protein");
  std::vector<std::string> names;
  std::vector<ChainTrace> chains;
  std::vector<const GroupMember*> known;
  std::vector<std::uint64_t> sums;
  for (const std::string& file : list_pdb_files(protdir)) {
    names.push_back(file.substr(0, file.size() - 4));
    chains.push_back(read_chain_trace(join_path(protdir, file)));
    const auto it = by_name.find(names.back());
    const GroupMember* was = it == by_name.end() ? nullptr : it->second;
    sums.emplace_back(0);
    if (was) sums.back() = was->checksum;
    else template_checksum(join_path(protdir, file), &sums.back());
    known.push_back(was && was->is_copy() && by_name.count(was->representative) ? was : nullptr);
  }
  members = group_known(names, chains, &known);
  for (size_t i = 0; i < members.size(); ++i) members[i].checksum = sums[i];
  return counted(members, ncopies, ngroups);
}

bool load_groups(const std::string& libdir, const std::vector<std::string>& templates,
                 std::map<std::string, GroupMember>& members, std::string* why) {
  members.clear();
  const std::string path = join_path(libdir, groups_file_name);
  std::string text;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = "missing";
    return false;
  }
  load_checksum_cache(libdir);
  if (!read_regular_file(path, text, why)) return false;
  std::vector<GroupMember> rows;
  if (!parse_groups(text, rows, why)) return false;
  for (GroupMember& g : rows) {
    std::string name = g.name;
    members.emplace(std::move(name), std::move(g));
  }
  const std::string protdir = join_path(libdir, "protein");
  for (const std::string& t : templates) {
    std::uint64_t sum = 0;
    const auto it = members.find(t);
    if (it == members.end()) *why = "it does not list the template " + t;
    else if (!template_checksum(join_path(protdir, t + ".pdb"), &sum) || sum != it->second.checksum)
      *why = "the template " + t + " has changed since it was grouped";
    else
      continue;
    members.clear();
    return false;
  }
  return true;
}

TMalignResult derive_alignment(const TMalignResult& representative, const GroupMember& copy) {
  TMalignResult r = representative;
  RigidMotion onto_rep;
  memcpy(onto_rep.m, representative.m, sizeof onto_rep.m);
  const RigidMotion onto_copy = compose(inverse(copy.onto_representative), onto_rep);
  memcpy(r.m, onto_copy.m, sizeof r.m);
  for (int k = 0; k < 3; ++k)
    for (int c = 0; c < 4; ++c) r.row[k][c] = fmt("%.10f", r.m[k][c]);
  // What TMalign printed about the representative's residues is not the copy's.
  r.len2.clear();
  r.tmscore2.clear();
  for (std::string& a : r.alignment) a.clear();
  return r;
}

