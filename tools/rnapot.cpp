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
#include <thread>
#include <vector>

#include "training/contacts.h"
#include "scoring/potential.h"
#include "toolkit/structure_file.h"
#include "types/restype.h"

namespace {

const char* const kUsage =
    "usage: rnapot [-j N] [--exclude ID]... [--list FILE] [-v] COMPLEX.pdb... > potential.txt\n"
    "       rnapot --energies POTENTIAL RES:ATOM,RES:ATOM...\n";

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

void readList(const char* list, std::vector<std::string>& paths) {
  FILE* f = strcmp(list, "-") == 0 ? stdin : fopen(list, "r");
  if (!f) die("Warning, Fail to open file: %s\n", list);
  std::string line;
  for (int c; (c = fgetc(f)) != EOF || !line.empty();) {
    if (c != '\n' && c != EOF) {
      line += static_cast<char>(c);
      continue;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line[start] != '#') paths.push_back(line.substr(start));
    line.clear();
    if (c == EOF) break;
  }
  if (ferror(f)) die("Error: cannot read the list %s: %s\n", list, strerror(errno));
  if (f != stdin) fclose(f);
}

void showProgress(int done, int total) { fprintf(stderr, "\rrnapot: %d/%d complexes", done, total); }

// "LYS:NZ" to its atom kind.
int kindOf(const std::string& atom) {
  const size_t colon = atom.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == atom.size())
    die("Error: atom \"%s\" is not of the form RES:ATOM, for example LYS:NZ\n", atom.c_str());
  const int k = atomDefine_all(atom.substr(0, colon), atom.substr(colon + 1));
  if (k < 0) die("Error: no atom kind for %s\n", atom.c_str());
  return k;
}

// One column per pair of kinds, one line per bin, for plotting.
int printEnergies(int argc, char** argv) {
  if (argc < 4) die("%s", kUsage);
  flush_to_zero();  // the energies rnascore would use
  loadPRtypes();
  std::vector<std::pair<int, int>> pairs;
  std::vector<std::string> names;
  for (int a = 3; a < argc; ++a) {
    const std::string pair = argv[a];
    const size_t comma = pair.find(',');
    if (comma == std::string::npos)
      die("Error: pair \"%s\" is not of the form RES:ATOM,RES:ATOM, for example LYS:NZ,G:O1P\n", pair.c_str());
    const int k1 = kindOf(pair.substr(0, comma)), k2 = kindOf(pair.substr(comma + 1));
    if ((k1 < nprotkind) == (k2 < nprotkind))
      die("Error: pair %s is not of a protein atom and a nucleotide atom; only those have energies\n", pair.c_str());
    pairs.emplace_back(k1, k2);
    names.push_back(pair);
  }
  initEobs(argv[2]);
  printf("distance");
  for (const std::string& n : names) printf(" %s", n.c_str());
  printf("\n");
  for (int b = 0; b < nbin; ++b) {
    printf("%.2f", (b + 0.5) * 0.5);
    for (const auto& [k1, k2] : pairs) printf(" %.6f", Edis[k1][k2][b]);
    printf("\n");
  }
  return finish_stdout();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--energies") == 0) return printEnergies(argc, argv);

  std::vector<std::string> paths, excludes;
  int nthreads = static_cast<int>(std::thread::hardware_concurrency());
  bool verbose = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto value = [&]() -> const char* {
      if (a + 1 >= argc) die("Error: %s needs a value\n%s", arg.c_str(), kUsage);
      return argv[++a];
    };
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return finish_stdout();
    } else if (arg == "-j") {
      const char* v = value();
      char* end;
      errno = 0;
      const long n = strtol(v, &end, 10);
      if (end == v || *end || errno || n < 1 || n > 1024) die("Error: -j needs a number of threads from 1 to 1024, not \"%s\"\n", v);
      nthreads = static_cast<int>(n);
    } else if (arg == "--exclude") {
      excludes.push_back(value());
    } else if (arg == "--list") {
      readList(value(), paths);
    } else if (arg == "-v" || arg == "--verbose") {
      verbose = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      die("Error: unknown option %s\n%s", arg.c_str(), kUsage);
    } else {
      paths.push_back(arg);
    }
  }
  if (nthreads < 1) nthreads = 1;
  if (paths.empty()) die("Error: no complexes given\n%s", kUsage);

  std::vector<bool> used(excludes.size(), false);
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    bool out = false;
    const std::string id = stem(p);
    for (size_t e = 0; e < excludes.size(); ++e)
      if (excludes[e] == id) used[e] = out = true;
    if (!out) kept.push_back(p);
  }
  for (size_t e = 0; e < excludes.size(); ++e)
    if (!used[e]) fprintf(stderr, "rnapot: --exclude %s matches no complex\n", excludes[e].c_str());

  loadPRtypes();
  int nkinds = 0;
  for (const Restype& rt : PRtype) nkinds += static_cast<int>(rt.atoms.size());
  if (nkinds > nkind) die("Error: the type library has %d atom kinds; a potential file has room for %d\n", nkinds, nkind);

  const bool tty = isatty(STDERR_FILENO);
  ContactCounts counts;
  std::vector<ComplexReport> reports;
  // Every format the tools read: mmCIF and gzip too.
  const ComplexReader read = [](const std::string& path) {
    StructureText file = load_structure(path);
    return ComplexText{std::move(file.text), std::move(file.error), file.cannot_open};
  };
  countComplexes(kept, nthreads, counts, reports, tty ? showProgress : nullptr, read);
  if (tty) fputs("\r\033[K", stderr);

  int nleft = 0, nunknown = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    const ComplexReport& r = reports[i];
    if (r.cannot_open) {
      fprintf(stderr, "Warning, Fail to open file: %s\n", kept[i].c_str());
      ++nleft;
    } else if (!r.error.empty()) {
      fprintf(stderr, "rnapot: %s: %s; left out\n", kept[i].c_str(), r.error.c_str());
      ++nleft;
    }
    if (r.unknown_atoms || r.later_models) ++nunknown;
    if (!verbose) continue;
    if (r.unknown_residues)
      fprintf(stderr, "rnapot: %s: %d residues of names the type library lacks, read as background\n", kept[i].c_str(),
              r.unknown_residues);
    if (r.unknown_atoms)
      fprintf(stderr, "rnapot: %s: %d atoms that their residue types lack, skipped (%s%s)\n", kept[i].c_str(),
              r.unknown_atoms, r.unknown_examples.c_str(), r.unknown_atoms > 5 ? ", ..." : "");
    if (r.later_models) fprintf(stderr, "rnapot: %s: first model only\n", kept[i].c_str());
  }
  if (counts.ncomplexes == 0) die("rnapot: no complex counted\n");

  auto table = std::make_unique<PotentialCounts>();
  toPotentialCounts(counts, *table);
  if (!writePotential(stdout, *table)) {
    fprintf(stderr, "Error: cannot write to standard output: %s\n", strerror(errno));
    return 1;
  }
  fprintf(stderr, "rnapot: counted %d complexes (%d left out): %lld atom pairs, %lld of two typed atoms, %lld with a background atom\n",
          counts.ncomplexes, nleft, static_cast<long long>(counts.typedPairs() + counts.backgroundPairs()),
          static_cast<long long>(counts.typedPairs()), static_cast<long long>(counts.backgroundPairs()));
  if (nunknown && !verbose)
    fprintf(stderr, "rnapot: %d complexes had atoms the type library lacks or more than one model (-v lists them)\n", nunknown);
  return finish_stdout();
}
