// rnapot: counts the atom contacts of real protein-RNA complexes and writes
// them as a pair-potential file; or prints the energies a potential file
// gives chosen pairs of atom kinds.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "training/contacts.h"
#include "scoring/potential.h"
#include "app/cli.h"
#include "formats/potential_file.h"
#include "formats/residue_names.h"
#include "formats/structure_file.h"
#include "types/restype.h"

namespace {

// The file name without its directory, .gz and its last extension: the ID that
// --exclude names.
std::string stem(const std::string& path) {
  // "data/1abc.pdb.gz" loses its directory, then .gz, then .pdb, and gives "1abc". Only one
  // extension goes after .gz, so "a.b.cif" gives "a.b"; a name whose only dot comes first, such as
  // ".pdb", is kept whole.
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Appends to paths and leaves what is already there, so operands and several lists add up in the
// order they are read.
void read_list(const char* list, std::vector<std::string>& paths) {
  const File file = strcmp(list, "-") == 0 ? File(stdin) : File(list, "r");
  FILE* f = file.get();
  if (!f) die("rnapot: cannot read the list %s: %s\n", list, strerror(errno));
  for (std::string line; read_line(f, line);) {
    // Blanks, tabs and carriage returns at the end in any order; blanks and tabs at the start.
    std::string_view path = line;
    for (std::string_view t; (t = trim_blanks(chomp(path))).size() != path.size();) path = t;
    // path is a view into line, which the next read overwrites, so emplace_back has to make a
    // string of its own here. Only a leading # marks a comment; "a#1.pdb" is a path.
    if (!path.empty() && path[0] != '#') paths.emplace_back(path);
  }
  // Tells a read error from the end of the file, so that a list cut short stops the run instead of
  // training on part of it.
  if (ferror(f)) die("rnapot: cannot read the list %s: %s\n", list, strerror(errno));
}

// The carriage return makes each count overwrite the one before; no newline is written, so train
// has to erase the line afterwards.
void show_progress(int done, int total) { fprintf(stderr, "\rrnapot: %d/%d complexes", done, total); }

// "LYS:NZ" to its atom kind.
int kind_of(const std::string& atom) {
  const size_t colon = atom.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == atom.size())
    die("rnapot: atom \"%s\" is not of the form RES:ATOM, for example LYS:NZ\n", atom.c_str());
  // The names files of today give the phosphate oxygens, as the model files
  // write them, stand for the type library's.
  std::string name = atom.substr(colon + 1);
  if (name == "OP1") name = "O1P";
  else if (name == "OP2") name = "O2P";
  const int k = atomDefine_all(atom.substr(0, colon), name);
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
  // The loader's own messages for a missing or wrong file name neither the
  // program nor the file.
  const std::string shape = potential_shape_error(potential);
  if (!shape.empty()) die("rnapot: %s\n", shape.c_str());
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
  std::string output;  // "": standard output
  bool old_dna_as_rna = false;
  int nthreads = 1;
  bool verbose = false;
};

// The complexes that --exclude does not name.
std::vector<std::string> kept_complexes(const TrainOptions& o) {
  std::vector<std::string> paths = o.paths;
  for (const std::string& list : o.lists) read_list(list.c_str(), paths);
  // main has already refused a command line with neither operands nor lists, so getting here
  // without a path means that the lists were empty.
  if (paths.empty()) die("rnapot: the lists name no complex\n");
  // One mark per --exclude, in step with o.excludes, to warn below of an ID that matched nothing,
  // such as a mistyped one.
  std::vector<bool> used(o.excludes.size(), false);
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    bool out = false;
    const std::string id = stem(p);
    // Goes through all the IDs without stopping at the first match, so an ID given twice is marked
    // both times. Since stems are compared, 1abc leaves out both a/1abc.pdb and b/1abc.cif.gz.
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
  // reports[i] belongs to kept[i]; the two must stay in the same order and of the same length.
  for (size_t i = 0; i < kept.size(); ++i) {
    const ComplexReport& r = reports[i];
    if (r.cannot_open) {
      FILE* f = fopen(kept[i].c_str(), "r");  // for the reason
      // errno is taken before fclose or fprintf can change it. If the file opens this time there
      // is no reason to give, and the message goes without one.
      const int e = f ? 0 : errno;
      if (f) fclose(f);
      fprintf(stderr, "rnapot: %s: cannot be opened%s%s; left out\n", kept[i].c_str(), e ? ": " : "",
              e ? strerror(e) : "");
      ++nleft;
    } else if (!r.error.empty()) {
      fprintf(stderr, "rnapot: %s: %s; left out\n", kept[i].c_str(), r.error.c_str());
      ++nleft;
    }
    // Counted with or without -v, as the closing summary needs it. It only adds to *nunknown, so
    // the caller must set that to 0 first.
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

// The potential written whole or not at all (write_whole_file): an earlier
// file stays as it was when a write fails.
void write_output(const std::string& path, const PotentialCounts& table) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) die("rnapot: cannot write %s: %s\n", path.c_str(), strerror(errno));
  const bool ok = write_potential(f, table);
  fclose(f);
  const std::string text(buf ? buf : "", len);
  free(buf);
  if (!ok) die("rnapot: cannot write %s: the potential could not be formatted\n", path.c_str());
  if (std::string why; !write_whole_file(path, text, &why)) die("rnapot: %s\n", why.c_str());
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
  // Every format the tools read: mmCIF and gzip too. DNA of old files, named
  // as RNA is, is read as DNA of today's names is.
  std::mutex dna_mu;
  std::map<std::string, int> ndna;
  const ComplexReader read = [&](const std::string& path) {
    StructureText file = load_structure(path);
    int n = 0;
    if (file && !o.old_dna_as_rna) file.text = current_nucleotide_names(file.text, &n);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(dna_mu);
      ndna[path] = n;
    }
    return ComplexText{std::move(file.text), std::move(file.error), file.cannot_open};
  };
  count_complexes(kept, o.nthreads, counts, reports, tty ? show_progress : nullptr, read);
  if (tty) fputs("\r\033[K", stderr);
  for (const std::string& path : kept)
    if (ndna.count(path))
      fprintf(stderr, "rnapot: %s: %d DNA residues of old names (A, C, G, T) read as DNA, not as RNA\n", path.c_str(),
              ndna[path]);
  int nunknown = 0;
  const int nleft = report_complexes(kept, reports, o.verbose, &nunknown);
  if (counts.ncomplexes == 0) die("rnapot: no complex counted\n");

  auto table = std::make_unique<PotentialCounts>();
  to_potential_counts(counts, *table);
  if (o.output.empty()) {
    if (!write_potential(stdout, *table)) {
      fprintf(stderr, "rnapot: cannot write to standard output: %s\n", strerror(errno));
      return 1;
    }
  } else {
    write_output(o.output, *table);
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
                  "rnapot [-j N] [--exclude ID]... [--list FILE]... [-v] [--old-dna-as-rna] [-o POTENTIAL] COMPLEX.pdb...\n"
                  "       rnapot --energies POTENTIAL RES:ATOM,RES:ATOM...",
                  "Counts the atom contacts of real protein-RNA complexes into a pair-potential file, or prints "
                  "the energies a potential gives chosen pairs of atom kinds.",
                  "the potential file unless -o names one (never to a terminal); with --energies, a table of "
                  "energy against distance, one column per pair",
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
  CLI::Option* old_dna = app.add_flag("--old-dna-as-rna", o.old_dna_as_rna,
                                      "count DNA of old names (A, C, G without O2') as RNA, as the bundled potential "
                                      "was counted");
  CLI::Option* output = app.add_option("-o,--output", o.output, "write the potential to POTENTIAL")
                            ->type_name("POTENTIAL")->default_str("standard output");
  app.add_option("--energies", potential, "print the energies POTENTIAL gives the pairs named as operands")
      ->type_name("POTENTIAL")->default_str("off")->excludes(exclude)->excludes(list)->excludes(verbose)->excludes(output)
      ->excludes(old_dna);
  app.add_option("COMPLEX", o.paths, "protein-RNA complexes; with --energies, pairs of atoms such as LYS:NZ,G:O1P");
  cl.parse(argc, argv);
  if (!potential.empty()) return print_energies(cl, potential, o.paths);
  if (o.paths.empty() && o.lists.empty()) cl.usage_error("no complexes given (COMPLEX.pdb... or --list FILE)");
  if (output->count() > 0 && o.output.empty()) cl.usage_error("-o takes the name of a file, not an empty one");
  if (!o.output.empty()) {
    // Said before hours of counting, not after.
    const size_t slash = o.output.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : o.output.substr(0, slash + 1);
    if (access(dir.c_str(), W_OK | X_OK) != 0) die("rnapot: cannot write %s: %s\n", o.output.c_str(), strerror(errno));
  }
  // Megabytes of counts are no use on a screen.
  if (o.output.empty() && isatty(STDOUT_FILENO))
    cl.usage_error("the potential is not written to a terminal; give -o POTENTIAL or redirect standard output");
  return train(o);
}
