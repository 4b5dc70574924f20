#include "training/call/export.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/program.h"
#include "common/path.h"
#include "common/text.h"
#include "scoring/potential.h"
#include "sites/features.h"
#include "sites/structure_model.h"
#include "sites/trees.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace loo_sites {

void export_query(const Options& o, const Setup& s, const std::vector<QueryRow>& qs) {
  const auto it = s.index_of.find(o.export_chain);
  if (it == s.index_of.end()) die("%s: --export: no chain %s in the library\n", program_name().c_str(), o.export_chain.c_str());
  const QueryRow* q = nullptr;
  for (const QueryRow& r : qs)
    if (r.chain == it->second) q = &r;
  if (!q) die("%s: --export: %s is not among the queries evaluated\n", program_name().c_str(), o.export_chain.c_str());
  const fs::path dir = o.export_dir;
  fs::create_directories(dir / "lib" / "protein");
  fs::create_directories(dir / "lib" / "rna");
  auto counts = std::make_unique<PotentialCounts>();
  s.potential->counts_without(left_out_entries(s, it->second), *counts);
  FILE* f = fopen((dir / "potential.txt").c_str(), "w");
  if (!f || !write_potential(f, *counts) || fclose(f) != 0) die("%s: cannot write %s/potential.txt\n", program_name().c_str(), dir.c_str());
  auto link = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove(to, ec);
    fs::create_symlink(fs::absolute(from), to);
  };
  FILE* l = fopen((dir / "left_out.txt").c_str(), "w");
  if (!l) die("%s: cannot write %s/left_out.txt\n", program_name().c_str(), dir.c_str());
  for (const std::string& e : left_out_entries(s, it->second)) fprintf(l, "%s\n", e.c_str());
  if (fclose(l) != 0) die("%s: cannot write %s/left_out.txt\n", program_name().c_str(), dir.c_str());
  link(protein_path(s, o.export_chain), dir / "query.pdb");
  std::vector<const HitRow*> hits;
  std::set<std::string> exported(q->weak_templates.begin(), q->weak_templates.end());
  for (const HitRow& h : q->hits) {
    hits.push_back(&h);
    exported.insert(h.templ);
  }
  for (const std::string& t : exported)
    for (const char* part : {"protein", "rna"})
      link(fs::path(s.libdir) / part / (t + ".pdb"), dir / "lib" / part / (t + ".pdb"));
  // Their rows of the index, for the binding residues the alignments carry over.
  std::string index;
  for_each_line(read_text(join_path(s.libdir, "index.tsv")), [&](std::string_view line) {
    const std::string_view name = line.substr(0, line.find('\t'));
    if (line.empty() || line[0] == '#' || exported.count(std::string(name))) index += std::string(line) + "\n";
  });
  std::ofstream((dir / "lib" / "index.tsv").string()) << index;
  // Ranked as rnapredict ranks: energy, then TM-score, then name.
  std::sort(hits.begin(), hits.end(), [](const HitRow* a, const HitRow* b) {
    if (a->ev.energy != b->ev.energy) return a->ev.energy < b->ev.energy;
    if (a->ev.tm != b->ev.tm) return a->ev.tm > b->ev.tm;
    return a->templ < b->templ;
  });
  FILE* e = fopen((dir / "expected.tsv").c_str(), "w");
  if (!e) die("%s: cannot write %s/expected.tsv\n", program_name().c_str(), dir.c_str());
  for (size_t r = 0; r < hits.size(); ++r) {
    std::string labels;
    for (int res : hits[r]->ev.contact) labels += (labels.empty() ? "" : " ") + q->labels[res];
    fprintf(e, "%zu\t%s\t%.1f\t%s\n", r + 1, hits[r]->templ.c_str(), hits[r]->ev.energy, labels.c_str());
  }
  if (fclose(e) != 0) die("%s: cannot write %s/expected.tsv\n", program_name().c_str(), dir.c_str());
  fprintf(stderr, "%s: %s: %zu templates, the potential and the expected ranking in %s\n", program_name().c_str(),
          o.export_chain.c_str(), hits.size(), dir.c_str());
}

namespace {

// For --export: the calls rnapredict should make for the chain, from the
// bundled structure model and call trees, as expected_calls.tsv.
void export_calls(const Options& o, const Setup& s, const QueryRow& q, const std::vector<HitEvidence>& hits,
                  const SiteMethod& method) {
  SiteModel sm;
  SiteTrees trees;
  std::string why;
  if (!read_site_model(bundled_site_model(), sm, &why) || !read_site_trees(bundled_call_trees(), trees, &why) ||
      !check_call_trees(trees, bundled_call_trees(), &why))
    die("%s: %s\n", program_name().c_str(), why.c_str());
  const SiteChain chain = site_chain_from_pdb(read_text(protein_path(s, s.chains[q.chain].row.name)));
  if (static_cast<int>(chain.res.size()) != q.nres) die("%s: --export: the chain's residues differ\n", program_name().c_str());
  const std::vector<double> structure = probabilities(sm, site_features(chain));
  const std::vector<CallFeatures> x_all = call_features(template_features(hits, method, q.nres), method, &structure,
                                                        q.neighbours, weak_features(q.weak, q.nres, q.has_hit()));
  const std::vector<ResidueTerms> terms = residue_terms(chain);
  std::vector<double> prob(q.nres);
  for (int r = 0; r < q.nres; ++r) {
    std::vector<double> row(x_all[r].begin(), x_all[r].end());
    row.insert(row.end(), terms[r].begin(), terms[r].end());
    prob[r] = trees.model.probability(row.data());
  }
  const std::vector<char> called = call_residues(prob, q.has_hit() ? trees.with_template : trees.without_template);
  const std::string path = join_path(o.export_dir, "expected_calls.tsv");
  FILE* f = fopen(path.c_str(), "w");
  if (!f) die("%s: cannot write %s\n", program_name().c_str(), path.c_str());
  fprintf(f, "#residue\tstructure\tprobability\tpredicted\n");
  for (int r = 0; r < q.nres; ++r)
    fprintf(f, "%s\t%.3f\t%.3f\t%d\n", q.labels[r].c_str(), structure[r], prob[r], called[r]);
  if (fclose(f) != 0) die("%s: cannot write %s\n", program_name().c_str(), path.c_str());
}

}  // namespace

void export_evidence(const Options& o, const Setup& s, const std::vector<QueryRow>& qs, const MethodResult& chosen_m) {
  for (size_t i = 0; i < qs.size(); ++i) {
    if (s.chains[qs[i].chain].row.name != o.export_chain) continue;
    const SiteMethod method = site_method(chosen_m, chosen_m.all_weights, chosen_m.all_params);
    const std::vector<TemplateFeatures> t =
        template_features(view(qs[i], rank_specs[chosen_m.rank].clash, chosen_m.source), method, qs[i].nres);
    const std::vector<WeakFeatures> w = weak_features(qs[i].weak, qs[i].nres, qs[i].has_hit());
    export_calls(o, s, qs[i], view(qs[i], rank_specs[chosen_m.rank].clash, chosen_m.source), method);
    const std::string path = join_path(o.export_dir, "expected_residues.tsv");
    FILE* f = fopen(path.c_str(), "w");
    if (!f) die("%s: cannot write %s\n", program_name().c_str(), path.c_str());
    fprintf(f, "#residue\ttemplate_consensus\tweak_templates\n");
    for (int r = 0; r < qs[i].nres; ++r) {
      fprintf(f, "%s\t", qs[i].labels[r].c_str());
      fprintf(f, qs[i].has_hit() ? "%.3f\t" : "NA\t", t[r][1]);
      fprintf(f, qs[i].weak.empty() ? "NA\n" : "%.3f\n", w[r][0]);
    }
    if (fclose(f) != 0) die("%s: cannot write %s\n", program_name().c_str(), path.c_str());
  }
}

}  // namespace loo_sites
