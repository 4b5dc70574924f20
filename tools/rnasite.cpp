// rnasite: trains the structure-based predictor of RNA-binding residues on
// real protein-RNA complexes and writes its model file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "app/cli.h"
#include "library/library.h"
#include "sites/training_chains.h"
#include "sites/structure_model.h"
#include "types/restype.h"
#include "common/path.h"

namespace {

// Turns a list of complex files into one trained model of binding residues. main fills an Options,
// and train takes it from there: kept_complexes drops the excluded entries, the rest are read as
// chains, and the model fitted to them is written out. Warnings and the closing summary go to
// stderr, which leaves standard output to the model.
struct Options {
  std::string output = "-";
  std::vector<std::string> complexes, excludes, exclude_lists;
  double l2 = site_default_l2;
  int nthreads = 1;
};

// Appends to entries, so several lists can gather in one vector. An unreadable list ends the
// program, since going on would train on complexes meant to be left out.
void read_entries(const std::string& list, std::vector<std::string>& entries) {
  const File file(list, "r");
  if (!file) die("rnasite: cannot read the list %s: %s\n", list.c_str(), strerror(errno));
  for (std::string line; read_line(file.get(), line);) {
    // Trimming comes first, so an indented # still marks a comment line; a # after an entry stays
    // part of it. The view points into line, and emplace_back copies it before the next read.
    const std::string_view entry = trim(line);
    if (!entry.empty() && entry[0] != '#') entries.emplace_back(entry);
  }
  // The loop ends alike at the end of the file and on a read error; ferror tells them apart, so a
  // list cut short is not taken as whole.
  if (ferror(file.get())) die("rnasite: cannot read the list %s: %s\n", list.c_str(), strerror(errno));
}

// The complexes whose PDB entry (file stem) no --exclude names.
std::vector<std::string> kept_complexes(const Options& o) {
  std::vector<std::string> excludes = o.excludes;
  for (const std::string& list : o.exclude_lists) read_entries(list, excludes);
  // The set merges entries named twice, so each unmatched one is warned about once.
  const std::set<std::string> out(excludes.begin(), excludes.end());
  std::set<std::string> used;
  std::vector<std::string> kept;
  for (const std::string& path : o.complexes) {
    const std::string entry = file_stem(path);
    // The whole stem must match, case included: 1abc drops a/1abc.pdb and b/1abc.pdb, but not
    // 1ABC.pdb.
    if (out.count(entry)) used.insert(entry);
    else kept.push_back(path);
  }
  for (const std::string& e : out)
    if (!used.count(e)) fprintf(stderr, "rnasite: --exclude %s matches no complex\n", e.c_str());
  // COMPLEX is a required argument, so an empty result can only come from the exclusions.
  if (kept.empty()) die("rnasite: every complex is excluded\n");
  return kept;
}

int train(const Options& o) {
  const std::vector<std::string> kept = kept_complexes(o);
  const std::vector<SiteTrainingChain> chains = read_site_chains(kept, o.nthreads);
  if (chains.empty()) die("rnasite: no chain of a complex touches its RNA; nothing to train on\n");
  const SiteModel m = train_site_model(site_set(chains), o.l2, {}, o.nthreads);
  if (std::string why; !write_site_model(o.output, m, &why)) die("rnasite: %s\n", why.c_str());
  fprintf(stderr, "rnasite: trained on %ld chains of %zu complexes (%ld residues, %ld binding); threshold %.3f\n",
          m.nchains, kept.size(), m.nresidues, m.nbinding, m.threshold);
  return finish_output();
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl({"rnasite",
                  "rnasite [-o MODEL] [-j N] [--l2 LAMBDA] [--exclude ENTRY]... [--exclude-list FILE]... COMPLEX...",
                  "Trains the structure-based predictor of RNA-binding residues on protein-RNA complexes "
                  "(PDB, mmCIF, gzip-compressed).",
                  "the model file, unless -o names a file",
                  reports_gemmi});
  Options o;
  CLI::App& app = cl.app();
  app.add_option("-o,--output", o.output, "write the model to MODEL")->type_name("MODEL")->default_str("standard output");
  cl.add_jobs(o.nthreads);
  cl.add_number("--l2", o.l2, 0.0, 1e12, "the L2 penalty on the standardised weights")->type_name("LAMBDA");
  // One value per flag; otherwise "--exclude 1abc x.pdb y.pdb" would take the complexes as further
  // entries.
  app.add_option("--exclude", o.excludes, "leave out the complex of PDB entry ENTRY (its file stem)")
      ->type_name("ENTRY")->allow_extra_args(false)->default_str("none");
  app.add_option("--exclude-list", o.exclude_lists, "leave out the entries FILE lists, one a line")
      ->type_name("FILE")->allow_extra_args(false)->default_str("none");
  app.add_option("COMPLEX", o.complexes, "protein-RNA complexes")->required();
  cl.parse(argc, argv);
  return train(o);
}
