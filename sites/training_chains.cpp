#include "sites/training_chains.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "common/text.h"
#include "library/library.h"
#include "formats/pdb_record.h"
#include "app/program.h"
#include "formats/structure_file.h"
#include "types/restype.h"
#include "common/path.h"

std::vector<unsigned char> site_truth(const SiteChain& chain, const std::string& binding) {
  std::set<std::string> bound;
  for (std::string_view w : split_words(binding)) bound.emplace(w);
  std::vector<unsigned char> truth(chain.res.size(), 0);
  for (size_t i = 0; i < chain.res.size(); ++i) truth[i] = bound.count(chain.res[i].label) ? 1 : 0;
  return truth;
}

SiteTrainingChain site_training_chain(const std::string& name, const std::string& protein_pdb,
                                      const std::string& binding, std::string_view partners_pdb) {
  SiteTrainingChain t;
  t.name = name;
  t.entry = name.substr(0, name.rfind('_'));
  const SiteChain chain = site_chain_from_pdb(protein_pdb);
  for (const SiteResidue& r : chain.res) t.labels.push_back(r.label);
  t.truth = site_truth(chain, binding);
  t.features = partners_pdb.empty() ? site_features(chain) : site_features(chain, site_chain_from_pdb(partners_pdb));
  return t;
}

bool complex_site_chains(const std::string& path, std::vector<SiteTrainingChain>& out, std::string* why) {
  const StructureText st = load_structure(path);
  std::string error = st.cannot_open ? "cannot open: " + st.error : st.error;
  Complex c;
  if (!st || !read_atom_records(st.text, c, &error)) {
    if (why) *why = error;
    return false;
  }
  const LibComplex lc = make_templates(c, file_stem(path), false);
  if (!lc.error.empty()) {
    if (why) *why = lc.error;
    return false;
  }
  // Each chain's file as rnalib writes it, so that a library chain given to
  // rnapredict has the features it was trained on.
  std::vector<std::string> texts;
  for (const LibTemplate& t : lc.templates) {
    std::string text;
    int serial = 0;
    for (int i : t.atoms) append_pdb_record(c.atoms[i].line, ++serial % 100000, text);
    texts.push_back(std::move(text));
  }
  for (size_t k = 0; k < lc.templates.size(); ++k) {
    std::string partners;
    for (size_t j = 0; j < texts.size(); ++j)
      if (j != k) partners += texts[j];
    out.push_back(site_training_chain(lc.templates[k].name, texts[k], lc.templates[k].binding, partners));
    out.back().entry = file_stem(path);
  }
  return true;
}

std::vector<SiteTrainingChain> read_site_chains(const std::vector<std::string>& paths, int nthreads) {
  load_prtypes();  // before the threads, which read it
  std::vector<std::vector<SiteTrainingChain>> per(paths.size());
  std::vector<std::string> errors(paths.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next++) < paths.size();)
      if (!complex_site_chains(paths[k], per[k], &errors[k])) per[k].clear();
  };
  nthreads = std::max(1, std::min(nthreads, static_cast<int>(paths.size())));
  std::vector<std::thread> pool;
  for (int t = 1; t < nthreads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  std::vector<SiteTrainingChain> chains;
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!errors[k].empty())
      fprintf(stderr, "%s: %s: %s; skipped\n", program_name().c_str(), paths[k].c_str(), errors[k].c_str());
    for (SiteTrainingChain& c : per[k]) chains.push_back(std::move(c));
  }
  std::stable_sort(chains.begin(), chains.end(),
                   [](const SiteTrainingChain& a, const SiteTrainingChain& b) { return a.name < b.name; });
  return chains;
}

SiteSet site_set(const std::vector<SiteTrainingChain>& chains, const std::vector<bool>& select) {
  SiteSet s;
  for (size_t k = 0; k < chains.size(); ++k)
    if (select.empty() || select[k]) s.add_chain(chains[k].features, chains[k].truth);
  return s;
}
