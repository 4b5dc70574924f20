#include "training/call/chains.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "app/program.h"
#include "common/path.h"

namespace loo_sites {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string protein_path(const Setup& s, const std::string& name) {
  return join_path(join_path(s.libdir, "protein"), name + ".pdb");
}

std::string rna_path(const Setup& s, const std::string& name) {
  return join_path(join_path(s.libdir, "rna"), name + ".pdb");
}

void read_chains(const Options& o, Setup& s) {
  s.libdir = o.libdir;
  s.prefilter = o.prefilter;
  s.prefilter_score = o.prefilter_score;
  s.whole_group = o.whole_group;
  s.relief = o.relief;
  std::vector<IndexRow> rows = read_library_index(s.libdir);
  s.pairs = load_pairs(o.table, o.cache);
  for (IndexRow& r : rows) {
    Chain c;
    c.entry = entry_of(r.name);
    if (o.excluded.count(c.entry)) continue;
    const std::string protein = read_text(protein_path(s, r.name));
    c.as_template = template_chain(protein, r.binding);
    c.contacts = position_contacts(c.as_template.pos, protein, read_text(rna_path(s, r.name)), far_distance);
    c.ca = position_ca(protein);
    c.row = std::move(r);
    s.index_of[c.row.name] = static_cast<int>(s.chains.size());
    s.chains.push_back(std::move(c));
  }
  std::vector<std::string> names;
  for (const Chain& c : s.chains) names.push_back(c.row.name);
  const std::vector<int> group = homology_groups(names, s.pairs);
  const std::vector<int> fold = homology_folds(names, s.pairs, 5);
  for (size_t k = 0; k < s.chains.size(); ++k) s.chains[k].group = group[k], s.chains[k].fold = fold[k];
  for (const auto& [key, r] : s.pairs) {
    if (!homolog_pair(r)) continue;
    const auto a = s.index_of.find(key.first), b = s.index_of.find(key.second);
    if (a == s.index_of.end() || b == s.index_of.end() || a->second == b->second) continue;
    s.chains[a->second].homologs.insert(b->second);
    s.chains[b->second].homologs.insert(a->second);
  }
}

void check_alignments(const Setup& s) {
  size_t naligned = 0, nunfit = 0;
  for (const auto& [key, r] : s.pairs) {
    const auto a = s.index_of.find(key.first), b = s.index_of.find(key.second);
    if (r.failed || r.aln.alignment[0].empty() || a == s.index_of.end() || b == s.index_of.end()) continue;
    ++naligned;
    std::string why;
    if (aligned_pairs(r.aln.alignment, s.chains[a->second].as_template.pos.seq, s.chains[b->second].as_template.pos.seq,
                      &why).empty() &&
        ++nunfit <= 5)
      fprintf(stderr, "%s: %s onto %s: %s\n", program_name().c_str(), key.first.c_str(), key.second.c_str(), why.c_str());
  }
  fprintf(stderr, "%s: %zu of the %zu residue alignments do not fit the chain files%s\n", program_name().c_str(), nunfit, naligned,
          nunfit > 5 ? " (the first 5 above)" : "");
}

bool left_out(const Setup& s, int qi, int t) {
  const Chain &q = s.chains[qi], &c = s.chains[t];
  if (s.whole_group) return c.group == q.group;
  return c.entry == q.entry || q.homologs.count(t) > 0;
}

std::set<std::string> left_out_entries(const Setup& s, int qi) {
  std::set<std::string> out;
  for (size_t t = 0; t < s.chains.size(); ++t)
    if (left_out(s, qi, static_cast<int>(t))) out.insert(s.chains[t].entry);
  return out;
}

std::vector<int> templates_of(const Setup& s, int qi) {
  std::vector<int> out;
  for (size_t t = 0; t < s.chains.size(); ++t)
    if (!left_out(s, qi, static_cast<int>(t))) out.push_back(static_cast<int>(t));
  return out;
}

std::vector<int> chosen_queries(const Options& o, const Setup& s) {
  std::vector<int> queries;
  const std::set<std::string> only = o.only.empty() ? std::set<std::string>() : read_name_list(o.only);
  for (size_t k = 0; k < s.chains.size(); ++k)
    if ((o.limit == 0 || static_cast<int>(queries.size()) < o.limit) && (only.empty() || only.count(s.chains[k].row.name)))
      queries.push_back(static_cast<int>(k));
  return queries;
}

}  // namespace loo_sites
