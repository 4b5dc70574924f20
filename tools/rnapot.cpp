// rnapot: counts the atom contacts of real protein-RNA complexes and writes
// them as a pair-potential file; or prints the energies a potential file
// gives chosen pairs of atom kinds.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "training/contacts.h"
#include "scoring/potential.h"
#include "app/cli.h"
#include "formats/structure_file.h"
#include "types/restype.h"

namespace {

// The file name without its directory, .gz and its last extension: the ID that
// --exclude names.
std::string stem(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

void read_list(const char* list, std::vector<std::string>& paths) {
  const File file = strcmp(list, "-") == 0 ? File(stdin) : File(list, "r");
  FILE* f = file.get();
  if (!f) die("rnapot: cannot read the list %s: %s\n", list, strerror(errno));
  for (std::string line; read_line(f, line);) {
    // Blanks, tabs and carriage returns at the end in any order; blanks and tabs at the start.
    std::string_view path = line;
    for (std::string_view t; (t = trim_blanks(chomp(path))).size() != path.size();) path = t;
    if (!path.empty() && path[0] != '#') paths.emplace_back(path);
  }
  if (ferror(f)) die("rnapot: cannot read the list %s: %s\n", list, strerror(errno));
}

void show_progress(int done, int total) { fprintf(stderr, "\rrnapot: %d/%d complexes", done, total); }

// "LYS:NZ" to its atom kind.
int kind_of(const std::string& atom) {
  const size_t colon = atom.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == atom.size())
    die("rnapot: atom \"%s\" is not of the form RES:ATOM, for example LYS:NZ\n", atom.c_str());
  const int k = atomDefine_all(atom.substr(0, colon), atom.substr(colon + 1));
  if (k < 0) die("rnapot: no atom kind for %s\n", atom.c_str());
  return k;
}

// One column per pair of kinds, one line per bin, for plotting.
int print_energies(const CommandLine& cl, const std::string& potential, const std::vector<std::string>& pair_args) {
  if (pair_args.empty()) cl.usage_error("--energies needs pairs of atoms, for example LYS:NZ,G:O1P");
  for (const std::string& pair : pair_args)
    if (pair.find(',') == std::string::npos)
      cl.usage_error("pair \"" + pair + "\" is not of the form RES:ATOM,RES:ATOM, for example LYS:NZ,G:O1P");
  flush_to_zero();  // the energies rnascore would use
  load_prtypes();
  std::vector<std::pair<int, int>> pairs;
  for (const std::string& pair : pair_args) {
    const size_t comma = pair.find(',');
    const int k1 = kind_of(pair.substr(0, comma)), k2 = kind_of(pair.substr(comma + 1));
    if ((k1 < nprotkind) == (k2 < nprotkind))
      die("rnapot: pair %s is not of a protein atom and a nucleotide atom; only those have energies\n", pair.c_str());
    pairs.emplace_back(k1, k2);
  }
  // The loader's own message for a missing file is a warning's; this is fatal.
  if (access(potential.c_str(), R_OK) != 0)
    die("rnapot: cannot read the potential %s: %s\n", potential.c_str(), strerror(errno));
  initEobs(potential);
  printf("distance");
  for (const std::string& n : pair_args) printf(" %s", n.c_str());
  printf("\n");
  for (int b = 0; b < nbin; ++b) {
    printf("%.2f", bin_centre(b));
    for (const auto& [k1, k2] : pairs) printf(" %.6f", Edis[k1][k2][b]);
    printf("\n");
  }
  return finish_output();
}

struct TrainOptions {
  std::vector<std::string> paths, lists, excludes;
  int nthreads = 1;
  bool verbose = false;
};

// The complexes that --exclude does not name.
std::vector<std::string> kept_complexes(const TrainOptions& o) {
  std::vector<std::string> paths = o.paths;
  for (const std::string& list : o.lists) read_list(list.c_str(), paths);
  if (paths.empty()) die("rnapot: the lists name no complex\n");
  std::vector<bool> used(o.excludes.size(), false);
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    bool out = false;
    const std::string id = stem(p);
    for (size_t e = 0; e < o.excludes.size(); ++e)
      if (o.excludes[e] == id) used[e] = out = true;
    if (!out) kept.push_back(p);
  }
  for (size_t e = 0; e < o.excludes.size(); ++e)
    if (!used[e]) fprintf(stderr, "rnapot: --exclude %s matches no complex\n", o.excludes[e].c_str());
  return kept;
}

// What was left out, and with -v what was read in part. Returns the number
// left out; *nunknown counts the complexes read in part.
int report_complexes(const std::vector<std::string>& kept, const std::vector<ComplexReport>& reports, bool verbose,
                     int* nunknown) {
  int nleft = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    const ComplexReport& r = reports[i];
    if (r.cannot_open) {
      FILE* f = fopen(kept[i].c_str(), "r");  // for the reason
      const int e = f ? 0 : errno;
      if (f) fclose(f);
      fprintf(stderr, "rnapot: %s: cannot be opened%s%s; left out\n", kept[i].c_str(), e ? ": " : "",
              e ? strerror(e) : "");
      ++nleft;
    } else if (!r.error.empty()) {
      fprintf(stderr, "rnapot: %s: %s; left out\n", kept[i].c_str(), r.error.c_str());
      ++nleft;
    }
    if (r.unknown_atoms || r.later_models) ++*nunknown;
    if (!verbose) continue;
    if (r.unknown_residues)
      fprintf(stderr, "rnapot: %s: %d residues of names the type library lacks, read as background\n", kept[i].c_str(),
              r.unknown_residues);
    if (r.unknown_atoms)
      fprintf(stderr, "rnapot: %s: %d atoms that their residue types lack, skipped (%s%s)\n", kept[i].c_str(),
              r.unknown_atoms, r.unknown_examples.c_str(), r.unknown_atoms > 5 ? ", ..." : "");
    if (r.later_models) fprintf(stderr, "rnapot: %s: first model only\n", kept[i].c_str());
  }
  return nleft;
}

int train(const TrainOptions& o) {
  const std::vector<std::string> kept = kept_complexes(o);
  load_prtypes();
  int nkinds = 0;
  for (const Restype& rt : PRtype) nkinds += static_cast<int>(rt.atoms.size());
  if (nkinds > nkind) die("rnapot: the type library has %d atom kinds; a potential file has room for %d\n", nkinds, nkind);

  const bool tty = isatty(STDERR_FILENO);
  ContactCounts counts;
  std::vector<ComplexReport> reports;
  // Every format the tools read: mmCIF and gzip too.
  const ComplexReader read = [](const std::string& path) {
    StructureText file = load_structure(path);
    return ComplexText{std::move(file.text), std::move(file.error), file.cannot_open};
  };
  count_complexes(kept, o.nthreads, counts, reports, tty ? show_progress : nullptr, read);
  if (tty) fputs("\r\033[K", stderr);
  int nunknown = 0;
  const int nleft = report_complexes(kept, reports, o.verbose, &nunknown);
  if (counts.ncomplexes == 0) die("rnapot: no complex counted\n");

  auto table = std::make_unique<PotentialCounts>();
  to_potential_counts(counts, *table);
  if (!write_potential(stdout, *table)) {
    fprintf(stderr, "rnapot: cannot write to standard output: %s\n", strerror(errno));
    return 1;
  }
  fprintf(stderr, "rnapot: counted %d complexes (%d left out): %lld atom pairs, %lld of two typed atoms, %lld with a background atom\n",
          counts.ncomplexes, nleft, static_cast<long long>(counts.typed_pairs() + counts.background_pairs()),
          static_cast<long long>(counts.typed_pairs()), static_cast<long long>(counts.background_pairs()));
  if (nunknown && !o.verbose)
    fprintf(stderr, "rnapot: %d complexes had atoms the type library lacks or more than one model (-v lists them)\n", nunknown);
  return finish_output();
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl({"rnapot",
                  "rnapot [-j N] [--exclude ID]... [--list FILE]... [-v] COMPLEX.pdb... > POTENTIAL\n"
                  "       rnapot --energies POTENTIAL RES:ATOM,RES:ATOM...",
                  "Counts the atom contacts of real protein-RNA complexes into a pair-potential file, or prints "
                  "the energies a potential gives chosen pairs of atom kinds.",
                  "the potential file; with --energies, a table of energy against distance, one column per pair",
                  reports_gemmi});
  TrainOptions o;
  std::string potential;
  CLI::App& app = cl.app();
  cl.add_jobs(o.nthreads);
  CLI::Option* exclude = app.add_option("--exclude", o.excludes, "leave out the complex whose file stem is ID")
                             ->type_name("ID")->allow_extra_args(false)->default_str("none");
  CLI::Option* list = app.add_option("--list", o.lists, "read complex paths from FILE, one a line (- for standard input)")
                          ->type_name("FILE")->allow_extra_args(false)->default_str("none");
  CLI::Option* verbose = app.add_flag("-v,--verbose", o.verbose, "list the atoms and models each complex had beyond the types");
  app.add_option("--energies", potential, "print the energies POTENTIAL gives the pairs named as operands")
      ->type_name("POTENTIAL")->default_str("off")->excludes(exclude)->excludes(list)->excludes(verbose);
  app.add_option("COMPLEX", o.paths, "protein-RNA complexes; with --energies, pairs of atoms such as LYS:NZ,G:O1P");
  cl.parse(argc, argv);
  if (!potential.empty()) return print_energies(cl, potential, o.paths);
  if (o.paths.empty() && o.lists.empty()) cl.usage_error("no complexes given (COMPLEX.pdb... or --list FILE)");
  return train(o);
}
