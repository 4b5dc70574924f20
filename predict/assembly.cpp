#include "predict/assembly.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "app/program.h"
#include "common/escape.h"
#include "common/path.h"
#include "common/text.h"
#include "formats/ca_trace.h"
#include "formats/structure_file.h"
#include "library/index.h"
#include "library/library.h"
#include "sites/features.h"
#include "predict/predict.h"
#include "sites/evidence.h"
#include "scoring/driver.h"
#include "types/restype.h"

double tm_d0(int length) {
  // TMalign's: 1.24 (L - 15)^(1/3) - 1.8, never below 0.5.
  if (length <= 21) return 0.5;
  return std::max(0.5, 1.24 * std::cbrt(length - 15.0) - 1.8);
}

double pairs_tm(const std::vector<Point>& query, const std::vector<Point>& templ, const RigidMotion& motion,
                int length) {
  if (length <= 0) return 0.0;
  const double d0 = tm_d0(length);
  double sum = 0.0;
  for (size_t i = 0; i < query.size() && i < templ.size(); ++i) {
    const Point q = motion.apply(query[i]);
    double d2 = 0.0;
    for (int c = 0; c < 3; ++c) d2 += (q[c] - templ[i][c]) * (q[c] - templ[i][c]);
    sum += 1.0 / (1.0 + d2 / (d0 * d0));
  }
  return sum / length;
}

RigidMotion joint_superposition(const std::vector<const ChainAlignment*>& parts) {
  std::vector<Point> x, y;
  for (const ChainAlignment* a : parts) {
    if (!a) continue;
    size_t nclose = 0;
    for (char c : a->close) nclose += c != 0;
    for (size_t i = 0; i < a->query.size() && i < a->templ_ca.size(); ++i)
      if (nclose < 3 || (i < a->close.size() && a->close[i])) {
        x.push_back(a->query[i]);
        y.push_back(a->templ_ca[i]);
      }
  }
  if (x.empty()) return RigidMotion{};
  RigidMotion motion = superpose(x, y).motion;
  // What TMalign's own search does in the large: the pairs that agree lead.
  constexpr double near2 = 5.0 * 5.0;
  for (int round = 0; round < 2; ++round) {
    std::vector<Point> nx, ny;
    for (const ChainAlignment* a : parts) {
      if (!a) continue;
      for (size_t i = 0; i < a->query.size() && i < a->templ_ca.size(); ++i) {
        const Point q = motion.apply(a->query[i]);
        double d2 = 0.0;
        for (int c = 0; c < 3; ++c) d2 += (q[c] - a->templ_ca[i][c]) * (q[c] - a->templ_ca[i][c]);
        if (d2 < near2) {
          nx.push_back(a->query[i]);
          ny.push_back(a->templ_ca[i]);
        }
      }
    }
    if (nx.size() < 3) break;
    motion = superpose(nx, ny).motion;
  }
  return motion;
}

namespace {

// Better: more chains, then the higher summed joint TM-score.
bool better(const Assembly& a, const Assembly& b) {
  if (a.chains.size() != b.chains.size()) return a.chains.size() > b.chains.size();
  double sa = 0.0, sb = 0.0;
  for (const AssemblyChain& c : a.chains) sa += c.joint_tm;
  for (const AssemblyChain& c : b.chains) sb += c.joint_tm;
  if (sa != sb) return sa > sb;
  return a.entry < b.entry;
}

// The mapping of one complex, from each query chain's candidates onto its
// chains (best first): every choice tried, a chain left out among them.
bool best_mapping(const std::string& entry, const std::vector<std::vector<const ChainAlignment*>>& candidates,
                  const AssemblyRules& rules, Assembly& best) {
  // Enough for the assemblies of real complexes; a query of many chains
  // against a complex of many is cut short in a fixed order.
  constexpr size_t max_tried = 20000;
  size_t tried = 0;
  bool found = false;
  std::vector<const ChainAlignment*> chosen(candidates.size(), nullptr);
  std::set<std::string> used;
  std::function<void(size_t)> visit = [&](size_t k) {
    if (tried >= max_tried) return;
    if (k == candidates.size()) {
      ++tried;
      size_t n = 0;
      bool anchored = false;
      for (const ChainAlignment* a : chosen) {
        if (!a) continue;
        ++n;
        anchored = anchored || a->tm >= rules.min_anchor_tm;
      }
      if (n < 2 || !anchored) return;
      Assembly m;
      m.entry = entry;
      m.motion = joint_superposition(chosen);
      for (const ChainAlignment* a : chosen) {
        if (!a) continue;
        AssemblyChain c{a->chain, a->hit, a->templ, pairs_tm(a->query, a->templ_ca, a->motion, a->length),
                        pairs_tm(a->query, a->templ_ca, m.motion, a->length)};
        if (c.kept() < rules.min_kept) return;
        m.chains.push_back(std::move(c));
      }
      if (!found || better(m, best)) best = std::move(m);
      found = true;
      return;
    }
    visit(k + 1);  // this chain left out
    for (const ChainAlignment* a : candidates[k]) {
      if (!used.insert(a->templ).second) continue;
      chosen[k] = a;
      visit(k + 1);
      chosen[k] = nullptr;
      used.erase(a->templ);
    }
  };
  visit(0);
  return found;
}

}  // namespace

std::vector<Assembly> map_assemblies(const std::vector<ChainAlignment>& alignments, const AssemblyRules& rules) {
  std::map<std::string, std::map<int, std::vector<const ChainAlignment*>>> by_entry;
  for (const ChainAlignment& a : alignments)
    if (a.tm >= rules.min_partner_tm) by_entry[a.entry][a.chain].push_back(&a);
  std::vector<Assembly> out;
  for (auto& [entry, chains] : by_entry) {
    if (chains.size() < 2) continue;
    std::vector<std::vector<const ChainAlignment*>> candidates;
    for (auto& [chain, list] : chains) {
      std::stable_sort(list.begin(), list.end(),
                       [](const ChainAlignment* a, const ChainAlignment* b) { return a->tm > b->tm; });
      if (list.size() > rules.per_chain) list.resize(rules.per_chain);
      candidates.push_back(list);
    }
    Assembly best;
    if (best_mapping(entry, candidates, rules, best)) out.push_back(std::move(best));
  }
  std::sort(out.begin(), out.end(), better);
  return out;
}

std::map<std::string, std::string> template_entries(const std::string& libdir, const std::vector<std::string>& names) {
  std::map<std::string, std::string> of;
  struct stat st;
  if (lstat(join_path(libdir, "index.tsv").c_str(), &st) == 0)
    for (const IndexRow& r : read_library_index(libdir)) of[r.name] = !r.entry.empty() ? r.entry : file_stem(r.source);
  std::map<std::string, std::string> out;
  for (const std::string& n : names) {
    const auto it = of.find(n);
    out[n] = it != of.end() && !it->second.empty() ? it->second : n.substr(0, n.rfind('_'));
  }
  return out;
}

namespace {

// The Cα of the aligned pairs of a hit; false when its lines do not fit the
// two chains.
bool aligned_atoms(const Hit& h, const ChainTrace& query, const ChainTrace& templ, ChainAlignment& a) {
  std::string why;
  const std::vector<AlignedPair> pairs = aligned_pairs(h.aln.alignment, query.sequence, templ.sequence, &why);
  if (pairs.empty()) return false;
  for (const AlignedPair& p : pairs) {
    if (static_cast<size_t>(p.query) >= query.ca.size() || static_cast<size_t>(p.templ) >= templ.ca.size()) return false;
    a.query.push_back(query.ca[static_cast<size_t>(p.query)]);
    a.templ_ca.push_back(templ.ca[static_cast<size_t>(p.templ)]);
    a.close.push_back(p.close ? 1 : 0);
  }
  return true;
}

std::string chain_shown(const Query& q) {
  const std::string& c = q.res.empty() ? std::string() : q.res[0].chain_name;
  return c.empty() ? "_" : c;
}

}  // namespace

std::vector<Assembly> query_assemblies(const Prediction& p, const std::string& libdir,
                                       const std::vector<std::vector<Hit>>& hits) {
  auto usable = [](const Hit& h) {
    return h.aln.tm >= weak_tm && h.derived_from.empty() && !h.aln.alignment[0].empty();
  };
  std::vector<std::string> names;
  for (const std::vector<Hit>& chain : hits)
    for (const Hit& h : chain)
      if (usable(h)) names.push_back(h.name);
  const std::map<std::string, std::string> entry_of = template_entries(libdir, names);
  // Only complexes that two query chains reach need the chains' atoms.
  std::map<std::string, std::set<size_t>> reached;
  for (size_t k = 0; k < hits.size(); ++k)
    for (const Hit& h : hits[k])
      if (usable(h)) reached[entry_of.at(h.name)].insert(k);
  std::map<std::string, ChainTrace> traces;
  const std::string protdir = join_path(libdir, "protein");
  std::vector<ChainAlignment> alignments;
  for (size_t k = 0; k < hits.size(); ++k) {
    const Query& q = p.query_of(p.chains[k]);
    const ChainTrace query = read_chain_trace(q.align_path);
    for (size_t i = 0; i < hits[k].size(); ++i) {
      const Hit& h = hits[k][i];
      if (!usable(h)) continue;
      const std::string& entry = entry_of.at(h.name);
      if (reached[entry].size() < 2) continue;
      auto t = traces.find(h.name);
      if (t == traces.end()) t = traces.emplace(h.name, read_chain_trace(join_path(protdir, h.name + ".pdb"))).first;
      ChainAlignment a;
      a.chain = static_cast<int>(k);
      a.hit = i;
      a.templ = h.name;
      a.entry = entry;
      a.tm = h.aln.tm;
      const long len = strtol(h.aln.len1.c_str(), nullptr, 10);
      a.length = len > 0 ? static_cast<int>(len) : static_cast<int>(query.ca.size());
      memcpy(a.motion.m, h.aln.m, sizeof a.motion.m);
      if (aligned_atoms(h, query, t->second, a)) alignments.push_back(std::move(a));
    }
  }
  AssemblyRules rules;
  rules.min_anchor_tm = tm_threshold;
  rules.min_partner_tm = weak_tm;
  std::vector<Assembly> out;
  for (Assembly& a : map_assemblies(alignments, rules)) {
    // Its RNA is read before any of its parts is scored, so that a complex
    // whose files fail leaves nothing half made.
    TempPdbFile copy;
    std::string why;
    if (assembly_rna(libdir, a, copy, &why).empty()) {
      fprintf(stderr, "%s: the assembly on %s is left out: %s\n", program_name().c_str(), escape_name(a.entry).c_str(),
              escape_name(why).c_str());
      continue;
    }
    out.push_back(std::move(a));
  }
  constexpr size_t shown = 5;
  for (size_t i = 0; i < out.size() && i < shown; ++i) {
    std::string list;
    for (const AssemblyChain& c : out[i].chains)
      list += (list.empty() ? "" : ", ") + chain_shown(p.query_of(p.chains[static_cast<size_t>(c.chain)])) + " on " +
              c.templ;
    fprintf(stderr, "%s: an assembly on %s: %s\n", program_name().c_str(), escape_name(out[i].entry).c_str(),
            escape_name(list).c_str());
  }
  if (out.size() > shown)
    fprintf(stderr, "%s: %zu more assemblies (summary.json lists them all)\n", program_name().c_str(),
            out.size() - shown);
  return out;
}

Hit assembly_hit(const Assembly& a, const Hit& own, int index) {
  Hit h = own;
  memcpy(h.aln.m, a.motion.m, sizeof h.aln.m);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) {
      char buf[32];
      snprintf(buf, sizeof buf, "%.10f", a.motion.m[i][j]);
      h.aln.row[i][j] = buf;
    }
  h.assembly = index;
  h.relief_tried = false;
  return h;
}

void assembly_query(const Prediction& p, const Assembly& a, Query& part) {
  std::set<std::string> chains;
  for (const AssemblyChain& c : a.chains) {
    const Query& q = p.query_of(p.chains[static_cast<size_t>(c.chain)]);
    chains.insert(q.res.empty() ? std::string() : q.res[0].chain_name);
  }
  part.path = p.query.path;
  part.align_path = p.query.align_path;
  part.name = p.query.path + " assembly on " + a.entry;
  part.multichain = true;
  part.read = p.query.read;
  part.mol = std::make_unique<Molecule>();
  part.res.clear();
  part.extras.clear();
  for (int ir = 0; ir < p.query.mol->nres; ++ir)
    if (chains.count(p.query.res[static_cast<size_t>(ir)].chain_name)) append_residue(p.query, ir, part);
}

std::string assembly_rna(const std::string& libdir, const Assembly& a, TempPdbFile& copy, std::string* why) {
  const std::string rnadir = join_path(libdir, "rna");
  std::vector<std::string> paths, texts;
  for (const AssemblyChain& c : a.chains) {
    const std::string path = join_path(rnadir, c.templ + ".pdb");
    const StructureText t = load_structure(path);
    if (!t) {
      if (why) *why = "cannot read " + path + ": " + t.error;
      return "";
    }
    if (std::find(texts.begin(), texts.end(), t.text) != texts.end()) continue;
    paths.push_back(path);
    texts.push_back(t.text);
  }
  if (texts.size() == 1) return paths[0];
  // Files of one complex that differ: each atom of the RNA once.
  std::set<std::string> seen;
  std::string merged;
  for (const std::string& text : texts)
    for_each_line(first_model(text), [&](std::string_view line) {
      if (!starts_with(line, "ATOM  ") && !starts_with(line, "HETATM")) return;
      if (line.size() > 27 && !seen.insert(std::string(line.substr(12, 15))).second) return;
      merged.append(line);
      merged += '\n';
    });
  merged += "END\n";
  if (!copy.create(merged, a.entry + "_rna", why)) return "";
  return copy.path();
}

bool score_assembly(const Prediction& p, const std::string& libdir, Assembly& a, std::string* why) {
  Query part;
  assembly_query(p, a, part);
  TempPdbFile copy;
  const std::string rna = assembly_rna(libdir, a, copy, why);
  if (rna.empty()) return false;
  TMalignResult aln;
  memcpy(aln.m, a.motion.m, sizeof aln.m);
  std::unique_ptr<Molecule> m = build_model(part, rna, aln, why, [](std::string_view) {});
  if (!m) return false;
  const HitEvidence e = model_evidence(*m, part.mol->nres, 0.0);
  a.energy = e.energy;
  a.clash_pairs = e.clash_pairs;
  a.contact_pairs = e.contact_pairs;
  a.nbinding = static_cast<int>(e.contact.size());
  return true;
}

std::vector<Hit> assembly_hits(const Prediction& p, size_t k, const std::vector<Hit>& hits, const std::string& libdir,
                               const std::vector<double>& structure) {
  std::vector<Hit> parts;
  for (size_t i = 0; i < p.assemblies.size(); ++i)
    for (const AssemblyChain& c : p.assemblies[i].chains)
      if (static_cast<size_t>(c.chain) == k && c.hit < hits.size())
        parts.push_back(assembly_hit(p.assemblies[i], hits[c.hit], static_cast<int>(i)));
  if (parts.empty()) return parts;
  return score_hits(p.query_of(p.chains[k]), libdir, std::move(parts), false, structure, {}, nullptr);
}

void rank_assemblies(Prediction& p, const std::string& libdir) {
  const size_t n = p.assemblies.size();
  if (n == 0) return;
  for (Assembly& a : p.assemblies) a.score = 0.0;
  for (const ChainPrediction& c : p.chains)
    for (const Hit& h : c.scored)
      if (h.assembly >= 0 && std::isfinite(h.combined)) p.assemblies[static_cast<size_t>(h.assembly)].score += h.combined;
  std::vector<int> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<int>(i);
  // Found best first (more chains, better fit): that order breaks ties.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return p.assemblies[static_cast<size_t>(a)].score > p.assemblies[static_cast<size_t>(b)].score; });
  std::vector<int> place(n);
  std::vector<Assembly> sorted;
  for (size_t r = 0; r < n; ++r) {
    place[static_cast<size_t>(order[r])] = static_cast<int>(r);
    sorted.push_back(std::move(p.assemblies[static_cast<size_t>(order[r])]));
  }
  p.assemblies = std::move(sorted);
  for (ChainPrediction& c : p.chains)
    for (Hit& h : c.scored)
      if (h.assembly >= 0) h.assembly = place[static_cast<size_t>(h.assembly)];
  for (size_t r = 0; r < n; ++r) {
    Assembly& a = p.assemblies[r];
    a.name = "assembly_" + std::to_string(r + 1) + "_" + safe_name(a.entry);
    std::string why;
    if (!score_assembly(p, libdir, a, &why))
      die("%s: the assembly on %s: %s\n", program_name().c_str(), escape_name(a.entry).c_str(), escape_name(why).c_str());
  }
}

SiteChain partner_chains(const Prediction& p, size_t k) {
  const Query& q = p.query_of(p.chains[k]);
  const std::string own = q.res.empty() ? std::string() : q.res[0].chain_name;
  SiteChain all = site_chain(*p.query.mol), out;
  for (size_t ir = 0; ir < all.res.size(); ++ir)
    if (p.query.res[ir].chain_name != own) out.res.push_back(std::move(all.res[ir]));
  return out;
}
