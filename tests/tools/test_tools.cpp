// The template library builder (rnalib), the alignment list from TMalign
// (rnaalign) and the two run into rnascore.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scoring/driver.h"
#include "testutil.h"
#include "common/text.h"
#include "library/contact_grid.h"
#include "library/index.h"
#include "library/library.h"
#include "app/spawn.h"
#include "search/align.h"
#include "sites/evidence.h"
#include "types/restype.h"
#include "common/path.h"

namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& rel) { return std::string(RNA_BIN_DIR) + rel; }
const std::string rnalib = bin("tools/rnalib");
const std::string rnaalign = bin("tools/rnaalign");

bool have_program(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// One ATOM record in PDB columns; name is the 4-character field of columns 13-16.
std::string atom(const char* name, const char* res, char chain, int seq, double x, double y = 0.0,
                 double z = 0.0) {
  static int serial = 0;
  AtomRecord a(name, res, chain, seq, x, y, z);
  a.serial = ++serial % 100000;
  return pdb_line(a);
}

// A protein residue of chain A and one nucleotide of chain R, their nearest
// heavy atoms d apart along x.
std::string small_complex(double d, char chain = 'A') {
  return atom(" N  ", "ALA", chain, 1, d + 3.0) + atom(" CA ", "ALA", chain, 1, d + 2.0) +
         atom(" CB ", "ALA", chain, 1, d) + atom(" P  ", "G", 'R', 1, 0.0) + atom(" C1'", "G", 'R', 1, -1.5);
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// An executable shell script in dir.
void write_script(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
}

LibComplex templates_of(const std::string& pdb, bool dna_as_rna = false, const std::string& stem = "cx") {
  Complex c;
  std::string why;
  EXPECT_TRUE(read_atom_records(pdb, c, &why)) << why;
  return make_templates(c, stem, dna_as_rna);
}

// ---------------------------------------------------------------- rnalib units

TEST(LibBuild, BindingResiduesByHeavyAtomsStrictlyWithinCutoff) {
  struct Case {
    const char* what;
    std::string extra;  // protein records of residue 2 (ARG, chain A)
    const char* binding;
  };
  const Case cases[] = {
      {"at exactly 4.5 A", atom(" CB ", "ARG", 'A', 2, 0.0, 4.5), ""},
      {"at 4.499 A", atom(" CB ", "ARG", 'A', 2, 0.0, 4.499), "R2"},
      {"hydrogen by column 14", atom(" HB1", "ARG", 'A', 2, 0.0, 1.0), ""},
      {"hydrogen by column 13", atom("HB11", "ARG", 'A', 2, 0.0, 1.0), ""},
      {"digit then H in column 14", atom("1HB ", "ARG", 'A', 2, 0.0, 1.0), ""},
      {"H in column 15 is heavy", atom(" NH1", "ARG", 'A', 2, 0.0, 3.0), "R2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Residue 1 is far off; the chain counts as a template only when it binds.
    const std::string pdb =
        atom(" CA ", "ALA", 'A', 1, 50.0) + c.extra + atom(" P  ", "G", 'R', 1, 0.0) + atom(" N9 ", "G", 'R', 1, -3.0);
    LibComplex lc = templates_of(pdb);
    if (*c.binding == '\0') {
      EXPECT_EQ(lc.error, "no protein chain within 4.5 A of the RNA");
    } else {
      ASSERT_EQ(lc.templates.size(), 1u) << lc.error;
      EXPECT_EQ(lc.templates[0].binding, c.binding);
    }
  }
}

// The cell grid every near-point search uses: what lies within its edge is
// all found, whatever the signs and cell boundaries, in cell order (x, y, z)
// and then in the order added, which sums over the items depend on.
TEST(CellGrid, FindsEveryItemWithinTheEdgeInCellThenInsertionOrder) {
  const double edge = 2.5;
  std::vector<std::array<double, 3>> p;
  for (int i = -4; i <= 4; ++i)
    for (int j = -4; j <= 4; ++j)
      for (int k = -4; k <= 4; ++k) p.push_back({1.25 * i + 0.1 * j, 1.25 * j - 0.05 * k, 1.25 * k + 0.02 * i});
  p.push_back({1e9, -1e9, 0.0});  // far cells merged, never near
  p.push_back({NAN, 0.0, 0.0});   // with them, never near
  CellGrid<int> grid(edge);
  for (size_t n = 0; n < p.size(); ++n) grid.add(p[n].data(), static_cast<int>(n));
  auto cell = [&](double v) { return std::floor(v / edge); };
  for (const std::array<double, 3> x : {std::array<double, 3>{0.0, 0.0, 0.0}, {-2.5, 2.5, 0.01}, {3.7, -1.2, -4.9}}) {
    std::vector<int> seen;
    grid.for_each_near(x.data(), [&](int n) { seen.push_back(n); });
    std::vector<int> near;
    for (int n : seen)
      if (std::hypot(p[n][0] - x[0], p[n][1] - x[1], p[n][2] - x[2]) < edge) near.push_back(n);
    std::vector<int> want;
    for (size_t n = 0; n < p.size(); ++n)
      if (std::hypot(p[n][0] - x[0], p[n][1] - x[1], p[n][2] - x[2]) < edge) want.push_back(static_cast<int>(n));
    std::vector<int> sorted = near;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, want);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [&](int a, int b) {
      const std::array<double, 3> ca = {cell(p[a][0]), cell(p[a][1]), cell(p[a][2])};
      const std::array<double, 3> cb = {cell(p[b][0]), cell(p[b][1]), cell(p[b][2])};
      return ca != cb ? ca < cb : a < b;
    }));
    // find_near stops at the first item f accepts.
    int calls = 0;
    EXPECT_TRUE(grid.find_near(x.data(), [&](int) { return ++calls == 3; }));
    EXPECT_EQ(calls, 3);
  }
}

TEST(LibBuild, ChainsRnaAndCounts) {
  // RNA first, two protein chains, one of them away from the RNA; insertion
  // code 5A is its own residue, printed with its code.
  const std::string pdb = atom(" P  ", "U", 'R', 1, 0.0) + atom(" P  ", "A", 'R', 2, 10.0) +
                          atom(" CA ", "LYS", 'B', 5, 1.0) + atom(" CA ", "SER", 'B', 6, 30.0) +
                          "ATOM     99  CA  HIS B   5A     11.000   0.000   0.000  1.00  0.00\n" +
                          atom(" CA ", "GLY", 'C', 1, 60.0) + atom(" CA ", "GLY", 'C', 2, 64.0);
  LibComplex lc = templates_of(pdb, false, "2XYZ");
  ASSERT_EQ(lc.templates.size(), 1u) << lc.error;
  const LibTemplate& t = lc.templates[0];
  EXPECT_EQ(t.name, "2XYZ_B");
  EXPECT_EQ(t.chain, "B");
  EXPECT_EQ(t.nresidues, 3);
  EXPECT_EQ(t.binding, "K5 H5A");
  EXPECT_EQ(t.atoms.size(), 3u);
  EXPECT_EQ(lc.nnucleotides, 2);
  EXPECT_EQ(lc.rna, (std::vector<int>{0, 1}));
}

TEST(LibBuild, FirstModelOnly) {
  const std::string pdb = "MODEL        1\n" + small_complex(3.0) + "ENDMDL\nMODEL        2\n" + small_complex(3.0, 'B') +
                          "ENDMDL\n";
  Complex c;
  ASSERT_TRUE(read_atom_records(pdb, c, nullptr));
  EXPECT_EQ(c.atoms.size(), 5u);
  LibComplex lc = make_templates(c, "nmr", false);
  ASSERT_EQ(lc.templates.size(), 1u);
  EXPECT_EQ(lc.templates[0].name, "nmr_A");
}

TEST(LibBuild, DnaLeftOutOrTakenAsRna) {
  const std::string dna = atom(" CA ", "ARG", 'A', 1, 2.0) + atom(" P  ", " DA", 'D', 1, 0.0) +
                          atom(" O5'", " DA", 'D', 1, -1.0) + atom(" P  ", " DT", 'D', 2, -5.0) +
                          atom(" C7 ", " DT", 'D', 2, -6.0) + atom(" H71", " DT", 'D', 2, -6.5);
  LibComplex off = templates_of(dna);
  EXPECT_EQ(off.error, "no RNA residue (its DNA is left out; --dna-as-rna takes DNA as RNA)");
  EXPECT_EQ(off.ndna_left_out, 2);

  Complex c;
  ASSERT_TRUE(read_atom_records(dna, c, nullptr));
  LibComplex on = make_templates(c, "cx", true);
  ASSERT_EQ(on.templates.size(), 1u) << on.error;
  EXPECT_EQ(on.nnucleotides, 2);
  ASSERT_EQ(on.rna.size(), 3u);  // the methyl and its hydrogen dropped
  EXPECT_EQ(c.atoms[on.rna[0]].line.substr(12, 10), " P     A D");
  EXPECT_EQ(c.atoms[on.rna[1]].line.substr(12, 10), " O5'   A D");
  EXPECT_EQ(c.atoms[on.rna[2]].line.substr(12, 10), " P     U D");

  // Old files: one-letter DNA names, a T among them, C5M and O5* atom names.
  const std::string old = atom(" CA ", "ARG", 'A', 1, 2.0) + atom(" P  ", "G", 'B', 1, 0.0) +
                          atom(" O5*", "G", 'B', 1, -1.0) + atom(" P  ", "T", 'B', 2, -5.0) +
                          atom(" C5M", "T", 'B', 2, -6.0);
  EXPECT_EQ(templates_of(old).ndna_left_out, 2);
  Complex o;
  ASSERT_TRUE(read_atom_records(old, o, nullptr));
  LibComplex lo = make_templates(o, "cx", true);
  ASSERT_EQ(lo.rna.size(), 3u);
  EXPECT_EQ(o.atoms[lo.rna[1]].line.substr(12, 10), " O5'   G B");
  EXPECT_EQ(o.atoms[lo.rna[2]].line.substr(12, 10), " P     U B");
}

TEST(LibBuild, Capacities) {
  // One protein residue touching the first of n nucleotides.
  auto with_nucleotides = [](int n) {
    std::string pdb = atom(" CA ", "ALA", 'A', 1, 2.0);
    for (int i = 0; i < n; ++i) pdb += atom(" P  ", "G", 'R', i % 9999 + 1, 10.0 * (i / 9999), 10.0 * (i % 9999));
    return pdb;
  };
  EXPECT_EQ(templates_of(with_nucleotides(14998)).error, "");
  EXPECT_EQ(templates_of(with_nucleotides(14999)).error,
            "15000 residues, more than the 14999 the structure record holds");

  // More heavy atoms than any residue type has (a 5'-triphosphate G): the
  // record reads the atoms of its type and leaves the others out, so the
  // residue is kept.
  std::string pdb = atom(" CA ", "ALA", 'A', 1, 2.0);
  for (int i = 0; i < 32; ++i) {
    char name[16];
    snprintf(name, sizeof name, " C%-2d", i);
    pdb += atom(name, "G", 'R', 1, 0.0, 0.1 * i);
  }
  LibComplex lc = templates_of(pdb);
  EXPECT_EQ(lc.error, "");
  EXPECT_EQ(lc.rna.size(), 32u);
}

TEST(LibBuild, UnreadableRecordsAndNames) {
  Complex c;
  std::string why;
  EXPECT_FALSE(read_atom_records(atom(" CA ", "ALA", 'A', 1, 0.0) + "REMARK\nATOM      2  CB  ALA A   1      1.000\n", c, &why));
  EXPECT_EQ(why, "line 3: ATOM record without three coordinates in columns 31-54");
  EXPECT_EQ(templates_of(atom(" CA ", "ALA", 'A', 1, 0.0)).error, "no RNA residue");
  EXPECT_EQ(templates_of(atom(" P  ", "G", 'R', 1, 0.0)).error, "no protein residue");

  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& s : {Case{"A", "A"}, Case{"/", "_"}, Case{".", "."}, Case{" ", "_"}, Case{"a b/c", "a_b_c"},
                        Case{"x\ny", "x_y"}})
    EXPECT_EQ(safe_name(s.in), s.out) << s.in;
  for (const Case& s : {Case{"1ABC.pdb", "1ABC"}, Case{"dir/1abc.cif.gz", "1abc"}, Case{"a.b.pdb", "a.b"},
                        Case{"noext", "noext"}, Case{"d/.hidden", ".hidden"}, Case{"-", "stdin"},
                        Case{"d/-", "-"}})
    EXPECT_EQ(file_stem(s.in), s.out) << s.in;
}

// ---------------------------------------------------------------- rnalib program

TEST(Rnalib, WritesTemplatesIndexAndSummary) {
  const std::string dir = temp_dir();
  const std::string a = dir + "cx.pdb";
  std::ofstream(a) << "HETATM    1  O   HOH W   1       0.000   0.000   0.000\n" << small_complex(3.0);
  std::ofstream(dir + "ponly.pdb") << atom(" CA ", "ALA", 'A', 1, 0.0);
  const std::string out = dir + "lib/";
  std::string err;
  ASSERT_EQ(run(rnalib + " " + out + " " + a + " " + dir + "ponly.pdb " + dir + "missing.pdb", nullptr, &err), 0)
      << err;
  EXPECT_EQ(err, "rnalib: " + dir + "ponly.pdb: no RNA residue; skipped\n" + "rnalib: " + dir +
                     "missing.pdb: cannot open: No such file or directory; skipped\n" + "rnalib: 1 templates written to " +
                     out + " from 1 of 3 files\n");
  EXPECT_EQ(lines_of(read_file(out + "protein/cx_A.pdb")).size(), 3u);
  EXPECT_EQ(lines_of(read_file(out + "rna/cx_A.pdb")).size(), 2u);
  EXPECT_EQ(read_file(out + "index.tsv"),
            "#template\tsource\tchain\tprotein_residues\tnucleotides\tbinding_residues\tentry\tmethod\tresolution\trelease_date\n"
            "cx_A\t" + a + "\tA\t1\t1\tA1\t-\t-\t-\t-\n");

  // A complex from standard input gives templates named stdin_CHAIN.
  const std::string piped = dir + "piped/";
  ASSERT_EQ(run(rnalib + " " + piped + " - < " + a, nullptr, &err), 0) << err;
  EXPECT_TRUE(fs::exists(piped + "protein/stdin_A.pdb"));
  EXPECT_EQ(lines_of(read_file(piped + "index.tsv"))[1].substr(0, 10), "stdin_A\t-\t");

  // A second run adds to the index; nothing written at all is a failure.
  const std::string b = dir + "by.pdb";
  std::ofstream(b) << small_complex(3.0, 'Q');
  ASSERT_EQ(run(rnalib + " " + out + " " + b, nullptr, &err), 0) << err;
  EXPECT_EQ(lines_of(read_file(out + "index.tsv")).size(), 3u);
  EXPECT_EQ(lines_of(read_file(out + "index.tsv"))[1].substr(0, 5), "by_Q\t");
  EXPECT_EQ(run(rnalib + " " + out + " " + dir + "ponly.pdb", nullptr, &err), 1);
  EXPECT_NE(err.find("rnalib: no template written\n"), std::string::npos) << err;
  EXPECT_EQ(run(rnalib + " " + out, nullptr, &err), 2);
  EXPECT_EQ(err, "rnalib: missing operand COMPLEX\nTry 'rnalib --help'.\n");
}

TEST(Rnalib, NamesStayInsideTheLibrary) {
  const std::string dir = temp_dir();
  fs::create_directories(dir + "one");
  fs::create_directories(dir + "two");
  std::ofstream(dir + "one/cx.pdb") << small_complex(3.0, '/');
  std::ofstream(dir + "two/cx.pdb") << small_complex(3.0, '/');
  const std::string out = dir + "lib";
  std::string err;
  ASSERT_EQ(run(rnalib + " " + out + " " + dir + "one/cx.pdb " + dir + "two/cx.pdb", nullptr, &err), 0) << err;
  EXPECT_TRUE(fs::exists(out + "/protein/cx__.pdb"));
  EXPECT_TRUE(fs::exists(out + "/rna/cx__.pdb"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out + "/protein"), fs::directory_iterator()), 1);
  EXPECT_NE(err.find("rnalib: " + dir + "one/cx.pdb: chain '/' is named _ in the template name cx__\n"),
            std::string::npos) << err;
  // The same name from a second file would overwrite the first.
  EXPECT_NE(err.find("rnalib: " + dir + "two/cx.pdb: template cx__ was already written from " + dir +
                     "one/cx.pdb; chain / left out\n"),
            std::string::npos) << err;
}

TEST(Rnalib, MmcifReadInProcess) {
  const std::string dir = temp_dir();
  std::ofstream(dir + "cx.pdb") << small_complex(3.0);
  if (find_in_path("gemmi").empty()) GTEST_SKIP() << "the gemmi program (Debian package gemmi) makes the mmCIF file";
  ASSERT_EQ(run("gemmi convert " + dir + "cx.pdb " + dir + "cy.cif"), 0);
  // No outside program is needed to read it.
  const std::string empty = temp_dir();
  std::string err;
  ASSERT_EQ(run("PATH=" + empty + " " + rnalib + " " + dir + "lib " + dir + "cy.cif", nullptr, &err), 0) << err;
  EXPECT_EQ(lines_of(read_file(dir + "lib/index.tsv")).at(1), "cy_A\t" + dir + "cy.cif\tA\t1\t1\tA1\tcx\t-\t-\t-");
}

// The source's ATOM records that pass a test on the line, in order.
std::vector<std::string> atom_lines(const std::string& path, bool (*keep)(const std::string&, char), char chain) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(read_file(path)))
    if (l.rfind("ATOM", 0) == 0 && keep(l, chain)) out.push_back(l);
  return out;
}
bool of_chain(const std::string& l, char chain) {
  return l[21] == chain && l[17] != ' ';  // a 3-letter name
}
// Records as rnalib writes them: numbered from 1 in each file, no trailing blanks.
std::vector<std::string> renumbered(std::vector<std::string> lines) {
  int serial = 0;
  for (std::string& l : lines) {
    char num[8];
    snprintf(num, sizeof num, "%5d", ++serial % 100000);
    l.replace(6, 5, num);
    while (!l.empty() && l.back() == ' ') l.pop_back();
  }
  return lines;
}
bool nucleotide(const std::string& l, char) { return l.substr(17, 3).find_first_not_of(' ') >= 1; }

TEST(Rnalib, RealComplexes) {
  if (!have_prdb()) GTEST_SKIP() << "the shared set of complexes (../shared/data/prdb288/) is not present";
  const std::string out = temp_dir() + "lib/";
  std::string err;
  // 1ASY holds its RNA before its protein; 1DI2 two protein chains on one RNA.
  ASSERT_EQ(run(rnalib + " " + out + " " + prdb_path("1ASY.pdb") + " " + prdb_path("1DI2.pdb"), nullptr, &err), 0)
      << err;
  EXPECT_EQ(err, "rnalib: 3 templates written to " + out + " from 2 of 2 files\n");

  struct Row {
    const char* name;
    const char* file;
    char chain;
    int residues, nucleotides;  // as the set's index counts them
  };
  const Row rows[] = {{"1ASY_A", "1ASY.pdb", 'A', 490, 75}, {"1DI2_A", "1DI2.pdb", 'A', 69, 20},
                      {"1DI2_B", "1DI2.pdb", 'B', 60, 20}};
  const std::vector<std::string> index = lines_of(read_file(out + "index.tsv"));
  ASSERT_EQ(index.size(), 4u);
  EXPECT_EQ(index[0], "#template\tsource\tchain\tprotein_residues\tnucleotides\tbinding_residues\tentry\tmethod\tresolution\trelease_date");
  const std::string bindres = bin("bindres/bindres");
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    const std::vector<std::string> f = split_at(index[i + 1], '\t');
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(f[0], r.name);
    EXPECT_EQ(f[1], prdb_path(r.file));
    EXPECT_EQ(f[2], std::string(1, r.chain));
    EXPECT_EQ(f[3], std::to_string(r.residues));
    EXPECT_EQ(f[4], std::to_string(r.nucleotides));
    const std::string prot = out + "protein/" + r.name + ".pdb", rna = out + "rna/" + r.name + ".pdb";
    EXPECT_EQ(renumbered(lines_of(read_file(prot))), renumbered(atom_lines(prdb_path(r.file), of_chain, r.chain)));
    EXPECT_EQ(renumbered(lines_of(read_file(rna))), renumbered(atom_lines(prdb_path(r.file), nucleotide, ' ')));
    if (have_program(bindres)) {
      std::string bout;
      ASSERT_EQ(run(bindres + " " + prot + " " + rna, &bout), 0);
      EXPECT_EQ(bout, f[5] + " #nres: " + std::to_string(r.residues) + "\n");
    }
  }
}

// Every file rnalib makes is written under a fresh name and renamed into
// place: a link planted in the library is replaced, not written through; a
// link where a directory or the index should be is refused.
TEST(Rnalib, WritesNothingThroughASymbolicLink) {
  struct Case {
    const char* link;  // in the library, to the victim
    bool refused;
    const char* message;  // the end of standard error when refused
  };
  const Case cases[] = {
      {"protein/cx_A.pdb", false, ""},
      {"rna/cx_A.pdb", false, ""},
      {"index.tsv.tmp", false, ""},
      {".lock", true, "rnalib: cannot open LIB/.lock: Too many levels of symbolic links\n"},
      {"index.tsv", true,
       "rnalib: cannot read LIB/index.tsv: a symbolic link; the index is not read or written through one\n"},
      {"protein", true,
       "rnalib: cannot write into LIB/protein/: not a directory of the library (a symbolic link or a file)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string dir = temp_dir(), lib = dir + "lib";
    std::ofstream(dir + "cx.pdb") << small_complex(3.0);
    std::ofstream(dir + "victim") << "kept\n";
    fs::create_directories(fs::path(lib + "/" + c.link).parent_path());
    fs::create_symlink(dir + "victim", lib + "/" + c.link);
    std::string err;
    const int status = run(rnalib + " " + lib + " " + dir + "cx.pdb", nullptr, &err);
    EXPECT_EQ(read_file(dir + "victim"), "kept\n");
    if (c.refused) {
      EXPECT_EQ(status, 1);
      std::string want = c.message;
      want.replace(want.find("LIB"), 3, lib);
      EXPECT_EQ(err, want);
      EXPECT_FALSE(fs::exists(lib + "/rna/cx_A.pdb"));
      continue;
    }
    EXPECT_EQ(status, 0) << err;
    for (const char* f : {"/protein/cx_A.pdb", "/rna/cx_A.pdb", "/index.tsv"})
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lib + f))) << f;
    EXPECT_EQ(lines_of(read_file(lib + "/index.tsv")).size(), 2u);
  }
}

// Two runs into one library: the second fails while the first holds it, and
// run side by side, the index lists exactly the templates written.
TEST(Rnalib, OneRunAtATime) {
  const std::string dir = temp_dir(), lib = dir + "lib";
  std::ofstream(dir + "cx.pdb") << small_complex(3.0);
  fs::create_directories(lib);
  const int fd = open((lib + "/.lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::string err;
  EXPECT_EQ(run(rnalib + " " + lib + " " + dir + "cx.pdb", nullptr, &err), 1);
  EXPECT_EQ(err, "rnalib: " + lib + " is being written by another rnalib run (it holds " + lib +
                     "/.lock); nothing written\n");
  EXPECT_FALSE(fs::exists(lib + "/index.tsv"));
  close(fd);
  EXPECT_EQ(run(rnalib + " " + lib + " " + dir + "cx.pdb", nullptr, &err), 0) << err;

  std::string a, b;
  for (int i = 0; i < 150; ++i) {
    std::ofstream(dir + "a" + std::to_string(i) + ".pdb") << small_complex(3.0);
    std::ofstream(dir + "b" + std::to_string(i) + ".pdb") << small_complex(3.0);
    a += " " + dir + "a" + std::to_string(i) + ".pdb";
    b += " " + dir + "b" + std::to_string(i) + ".pdb";
  }
  const std::string both = dir + "both";
  std::string out;
  ASSERT_EQ(run("{ (" + rnalib + " " + both + a + " 2>&1; echo status $?) & (" + rnalib + " " + both + b +
                    " 2>&1; echo status $?); wait; }",
                &out),
            0);
  const size_t rows = lines_of(read_file(both + "/index.tsv")).size() - 1;
  const auto files = [](const std::string& d) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  };
  EXPECT_EQ(rows, files(both + "/protein")) << out;
  EXPECT_EQ(rows, files(both + "/rna")) << out;
  const bool one_lost = out.find("is being written by another rnalib run") != std::string::npos;
  EXPECT_EQ(rows, one_lost ? 150u : 300u) << out;
}

// Interrupted between complexes, rnalib leaves the library that its index
// and journal describe, with no file in the making, and the status of the
// signal.
TEST(Rnalib, InterruptLeavesALibraryItsIndexDescribes) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string dir = temp_dir(), lib = dir + "lib";
    std::ofstream(dir + "cx.pdb") << small_complex(3.0);
    ASSERT_EQ(mkfifo((dir + "wait.pdb").c_str(), 0600), 0);
    // A file of an earlier run that was killed is cleared away.
    fs::create_directories(lib + "/protein");
    std::ofstream(lib + "/protein/.rnalib.0123456789abcdef") << "left\n";
    const std::string cmd = rnalib + " " + lib + " " + dir + "cx.pdb " + dir + "wait.pdb 2>" + dir + "err";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // It waits on the FIFO once the first complex is in.
    for (int i = 0; i < 500 && !fs::exists(lib + "/index.journal"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_EQ(read_file(dir + "err"),
              "rnalib: interrupted; the library holds the templates of the complexes done before\n");
    EXPECT_EQ(read_file(lib + "/index.tsv"),
              "#template\tsource\tchain\tprotein_residues\tnucleotides\tbinding_residues\tentry\tmethod\tresolution\trelease_date\n");
    EXPECT_EQ(read_file(lib + "/index.journal"), "+\tcx_A\t" + dir + "cx.pdb\tA\t1\t1\tA1\t-\t-\t-\t-\n");
    const std::vector<IndexRow> rows = read_library_index(lib);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name + " " + rows[0].source, "cx_A " + dir + "cx.pdb");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(lib)) left.push_back(e.path().string().substr(lib.size()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"/.lock", "/index.journal", "/index.tsv", "/protein", "/protein/cx_A.pdb",
                                              "/rna", "/rna/cx_A.pdb"}));
  }
}

// The complexes of a run add their rows to the journal as their files go
// into place, so an interrupted run leaves an index and a journal that list
// every template there (a replaced one's newer row in its place), and the
// next run folds the journal into the index, sorted, one row per template;
// a change cut short by a kill is not taken.
TEST(Rnalib, IndexOfAnInterruptedRunListsItsTemplates) {
  const std::string dir = temp_dir(), lib = dir + "lib", again = dir + "again/";
  fs::create_directories(again);
  for (const char* stem : {"a", "b", "cx", "m", "y", "z"}) std::ofstream(dir + stem + ".pdb") << small_complex(3.0);
  std::ofstream(again + "cx.pdb") << small_complex(3.0);
  const auto row = [&](const std::string& stem, const std::string& from) {
    return stem + "_A\t" + from + stem + ".pdb\tA\t1\t1\tA1\t-\t-\t-\t-\n";
  };
  const std::string header = "#template\tsource\tchain\tprotein_residues\tnucleotides\tbinding_residues\tentry\tmethod\tresolution\trelease_date\n";
  std::string err;
  ASSERT_EQ(run(rnalib + " " + lib + " " + dir + "cx.pdb " + dir + "m.pdb", nullptr, &err), 0) << err;

  ASSERT_EQ(mkfifo((dir + "wait.pdb").c_str(), 0600), 0);
  const std::string cmd = rnalib + " " + lib + " " + dir + "z.pdb " + dir + "a.pdb " + again + "cx.pdb " + dir +
                          "wait.pdb 2>" + dir + "err";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // It waits on the FIFO once the third complex is in.
  for (int i = 0; i < 500 && read_file(lib + "/index.journal").find(again) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_EQ(read_file(lib + "/index.tsv"), header + row("cx", dir) + row("m", dir));
  EXPECT_EQ(read_file(lib + "/index.journal"), "+\t" + row("z", dir) + "+\t" + row("a", dir) + "+\t" + row("cx", again));
  std::string seen;
  for (const IndexRow& r : read_library_index(lib)) seen += r.name + " " + r.source + "\n";
  EXPECT_EQ(seen, "cx_A " + again + "cx.pdb\nm_A " + dir + "m.pdb\nz_A " + dir + "z.pdb\na_A " + dir + "a.pdb\n");
  // As a kill in the middle of a line leaves it.
  std::ofstream(lib + "/index.journal", std::ios::app) << "+\tq_A\t" << dir;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(lib + "/protein")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a_A.pdb", "cx_A.pdb", "m_A.pdb", "z_A.pdb"}));

  EXPECT_EQ(read_library_index(lib).size(), 4u);

  fs::remove(dir + "wait.pdb");
  ASSERT_EQ(run(rnalib + " " + lib + " " + dir + "y.pdb " + dir + "b.pdb", nullptr, &err), 0) << err;
  EXPECT_NE(err.find("rnalib: " + lib + "/index.journal: the changes of a run that did not finish are taken into the index\n"),
            std::string::npos) << err;
  EXPECT_EQ(read_file(lib + "/index.tsv"), header + row("a", dir) + row("b", dir) + row("cx", again) + row("m", dir) +
                                               row("y", dir) + row("z", dir));
  EXPECT_FALSE(fs::exists(lib + "/index.journal"));
}

// Inputs refused before anything is written for them: a directory, a name
// too long for a file of the library. Alone, they give no template (status 1).
TEST(Rnalib, InputsRefusedUpFront) {
  const std::string dir = temp_dir();
  fs::create_directories(dir + "sub.pdb");
  const std::string long_stem(250, 'x'), longest_stem(249, 'y');
  std::ofstream(dir + long_stem + ".pdb") << small_complex(3.0);
  std::ofstream(dir + longest_stem + ".pdb") << small_complex(3.0, 'A');
  std::string two_chars = small_complex(3.0);  // chain "BA": a template name one too long
  for (size_t at = 0; (at = two_chars.find(" A   1", at)) != std::string::npos; at += 6) two_chars[at] = 'B';
  fs::create_directories(dir + "two");
  std::ofstream(dir + "two/" + longest_stem + ".pdb") << two_chars;
  std::ofstream(dir + "ok.pdb") << small_complex(3.0);
  struct Case {
    std::string input, message;
  };
  const Case cases[] = {
      {dir + "sub.pdb", "a directory, not a structure file; skipped"},
      {dir + long_stem + ".pdb",
       "a template name of 252 or more characters, more than the 251 a file name here holds with .pdb; skipped"},
      {dir + "two/" + longest_stem + ".pdb",
       "template name " + longest_stem + "_BA of 252 characters, more than the 251 a file name here holds with .pdb;"
       " skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(dir.size(), 20));
    const std::string lib = temp_dir() + "lib";
    std::string err;
    EXPECT_EQ(run(rnalib + " " + lib + " " + q(c.input), nullptr, &err), 1);
    EXPECT_EQ(err, "rnalib: " + c.input + ": " + c.message + "\nrnalib: 0 templates written to " + lib +
                       " from 0 of 1 files\nrnalib: no template written\n");
    EXPECT_TRUE(fs::is_empty(lib + "/protein"));
    EXPECT_EQ(run(rnalib + " " + lib + " " + q(c.input) + " " + dir + "ok.pdb", nullptr, &err), 0);
    EXPECT_NE(err.find("rnalib: 1 templates written to " + lib + " from 1 of 2 files\n"), std::string::npos) << err;
  }
  // The longest name that fits is written.
  const std::string lib = temp_dir() + "lib";
  std::string err;
  EXPECT_EQ(run(rnalib + " " + lib + " " + dir + longest_stem + ".pdb", nullptr, &err), 0) << err;
  EXPECT_TRUE(fs::exists(lib + "/protein/" + longest_stem + "_A.pdb"));
}

// ---------------------------------------------------------------- TMalign output

const char* const tm_out =
    "Name of Chain_1: q.pdb\n"
    "Length of Chain_1:  490 residues\n\n"
    "Aligned length=  421, RMSD=   2.85, Seq_ID=n_identical/n_aligned= 0.242\n"
    "TM-score= 0.78911 (if normalized by length of Chain_1)\n"
    "TM-score= 0.66683 (if normalized by length of Chain_2)\n";
const char* const tm_matrix =
    " -------- Rotation matrix to rotate Chain_1 to Chain_2 ------\n"
    " m          t(m)         u(m,1)         u(m,2)         u(m,3)\n"
    " 1    -24.0759609516   0.5342593374   0.7140165163   0.4524901932\n"
    " 2    102.4554795268  -0.6103441146  -0.0445164137   0.7908845369\n"
    " 3      1.5747849420   0.5848478625  -0.6987121749   0.4120124687\n"
    " Code for rotating Chain_1 from (x,y,z) to (X,Y,Z):\n";

TEST(TMalignOutput, ParsesAndFormatsTheRecord) {
  TMalignResult r;
  std::string why;
  ASSERT_TRUE(parse_tmalign_output(tm_out, r, &why)) << why;
  ASSERT_TRUE(parse_tmalign_matrix(tm_matrix, r, &why)) << why;
  EXPECT_EQ(r.tm, 0.78911);
  EXPECT_EQ(r.m[1][0], 102.4554795268);
  EXPECT_EQ(r.m[2][3], 0.4120124687);
  EXPECT_EQ(alignment_record("q.pdb", "lib/protein/1C0A_A.pdb", r),
            "q.pdb lib/protein/1C0A_A.pdb 421 2.85 0.78911\n"
            " -24.0759609516 0.5342593374 0.7140165163 0.4524901932\n"
            " 102.4554795268 -0.6103441146 -0.0445164137 0.7908845369\n"
            " 1.5747849420 0.5848478625 -0.6987121749 0.4120124687\n");
}

TEST(TMalignOutput, IncompleteOutputIsAFailure) {
  const std::string out(tm_out), mat(tm_matrix);
  auto without = [](std::string s, const std::string& part) { return s.erase(s.find(part), part.size()); };
  struct Case {
    std::string text;
    bool matrix;
    const char* why;
  };
  const char* const no_len = "no \"Aligned length=  N, RMSD=  R\" line in TMalign's output";
  const char* const no_tm = "no \"TM-score= X (if normalized by length of Chain_1)\" line in TMalign's output";
  const char* const no_rows =
      "TMalign's matrix file holds no rows \"m t(m) u(m,1) u(m,2) u(m,3)\" for m = 1, 2, 3";
  const Case cases[] = {
      {"", false, no_len},
      {without(out, "Aligned length=  421, RMSD=   2.85, Seq_ID=n_identical/n_aligned= 0.242\n"), false, no_len},
      {without(out, "TM-score= 0.78911 (if normalized by length of Chain_1)\n"), false, no_tm},
      {without(out, "0.78911"), false, no_tm},
      {"", true, no_rows},
      {without(mat, " 3      1.5747849420   0.5848478625  -0.6987121749   0.4120124687\n"), true, no_rows},
      {without(mat, "0.4524901932"), true, no_rows},
      {without(mat, " m          t(m)         u(m,1)         u(m,2)         u(m,3)\n"), true, no_rows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TMalignResult r;
    std::string why;
    EXPECT_FALSE(c.matrix ? parse_tmalign_matrix(c.text, r, &why) : parse_tmalign_output(c.text, r, &why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(AlignAll, EmitsInTaskOrderWhateverTheThreads) {
  std::vector<AlignTask> tasks(40);
  for (size_t i = 0; i < tasks.size(); ++i) tasks[i].query_name = std::to_string(i);
  // Later tasks finish first.
  auto slow_first = [&](const AlignTask& t, const std::string&) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (40 - std::stoi(t.query_name))));
    AlignOutcome o;
    o.ok = true;
    o.record = t.query_name;
    return o;
  };
  std::vector<std::string> seen;
  align_all(tasks, 6, slow_first, [&](const AlignTask&, const AlignOutcome& o) {
    seen.push_back(o.record);
    return true;
  });
  ASSERT_EQ(seen.size(), tasks.size());
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::to_string(i));

  // Stopping early ends the run without a further outcome.
  seen.clear();
  align_all(tasks, 6, slow_first, [&](const AlignTask&, const AlignOutcome& o) {
    seen.push_back(o.record);
    return seen.size() < 5;
  });
  EXPECT_EQ(seen.size(), 5u);
}

// ---------------------------------------------------------------- rnaalign program

// A stand-in for TMalign: fails on templates named *bad*, writes no matrix for
// *nomatrix*, and logs its arguments.
const char* const fake_tmalign =
    "#!/bin/sh\n"
    "echo \"$@\" >> \"$(dirname \"$0\")/log\"\n"
    "case \"$2\" in *bad*) echo \"At line 295 of file TMalign.f (unit = 10)\" >&2;"
    " echo \"Fortran runtime error: End of file\" >&2; exit 2;; esac\n"
    "echo 'Aligned length=   30, RMSD=   1.20, Seq_ID=n_identical/n_aligned= 0.500'\n"
    "echo 'TM-score= 0.61234 (if normalized by length of Chain_1)'\n"
    "case \"$2\" in *nomatrix*) exit 0;; esac\n"
    "printf ' m t(m) u(m,1) u(m,2) u(m,3)\\n 1 1.5 1 0 0\\n 2 2.5 0 1 0\\n 3 3.5 0 0 1\\n' > \"$4\"\n";

TEST(Rnaalign, FailedAlignmentsAreReportedAndSkipped) {
  const std::string dir = temp_dir();
  for (const char* t : {"a_good", "b_nomatrix", "c_bad", "d_good"}) {
    fs::create_directories(dir + "lib/protein");
    std::ofstream(dir + "lib/protein/" + t + ".pdb") << "ATOM\n";
  }
  fs::create_directories(dir + "fake");
  fs::create_directories(dir + "q");
  write_script(dir + "fake/TMalign", fake_tmalign);
  std::ofstream(dir + "q/x.pdb") << "ATOM\n";
  std::ofstream(dir + "q/notes.txt") << "not a query\n";
  const std::string env = "PATH=" + dir + "fake:/usr/bin:/bin ";
  std::string out, err;
  // One worker: the matrix file of the first alignment must not be taken for the second's.
  ASSERT_EQ(run(env + rnaalign + " -j 1 " + dir + "lib " + dir + "q/", &out, &err), 0) << err;
  const std::string rec = " 1.5 1 0 0\n 2.5 0 1 0\n 3.5 0 0 1\n";
  EXPECT_EQ(out, "x.pdb " + dir + "lib/protein/a_good.pdb 30 1.20 0.61234\n" + rec + "x.pdb " + dir +
                     "lib/protein/d_good.pdb 30 1.20 0.61234\n" + rec);
  EXPECT_EQ(err, "rnaalign: " + dir + "q/x.pdb against " + dir +
                     "lib/protein/b_nomatrix.pdb: TMalign wrote no matrix file\n"
                     "rnaalign: " + dir + "q/x.pdb against " + dir +
                     "lib/protein/c_bad.pdb: TMalign failed (exit status 2): Fortran runtime error: End of file\n"
                     "rnaalign: 2 of 4 alignments failed\n");

  // A directory that begins with '-' does not reach TMalign as an option.
  fs::create_directories(dir + "-q");
  std::ofstream(dir + "-q/y.pdb") << "ATOM\n";
  fs::remove(dir + "fake/log");
  ASSERT_EQ(run("cd " + dir + " && " + env + rnaalign + " -j 1 lib -- -q y.pdb", &out, &err), 0) << err;
  EXPECT_EQ(lines_of(read_file(dir + "fake/log")).at(0).substr(0, 34), "./-q/y.pdb lib/protein/a_good.pdb ");
  EXPECT_EQ(out.substr(0, out.find('\n')), "y.pdb lib/protein/a_good.pdb 30 1.20 0.61234");
}

TEST(Rnaalign, CommandLineErrors) {
  const std::string dir = temp_dir();
  fs::create_directories(dir + "lib/protein");
  std::string err;
  struct Case {
    std::string args;
    std::string env;
    int status;
    std::string message;
  };
  const std::string empty = temp_dir();
  const std::string again = "\nTry 'rnaalign --help'.\n";
  const Case cases[] = {
      {"", "", 2, "rnaalign: missing operand LIBDIR" + again},
      {"a", "", 2, "rnaalign: missing operand QUERYDIR" + again},
      {"-j 0 a b", "", 2, "rnaalign: -j takes a whole number from 1 to 1024, not \"0\"" + again},
      {"-x a b", "", 2, "rnaalign: unknown option -x" + again},
      {dir + "lib " + dir, "PATH=" + empty + " ", 1,
       "rnaalign: TMalign not found; install the Debian package tm-align (apt-get install tm-align)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.env + rnaalign + " " + c.args, nullptr, &err), c.status);
    EXPECT_EQ(err, c.message);
  }
  if (!find_in_path("TMalign").empty()) {
    EXPECT_EQ(run(rnaalign + " " + dir + "lib " + dir, nullptr, &err), 1);
    EXPECT_EQ(err, "rnaalign: no template in " + dir + "lib/protein/ (rnalib builds a library)\n");
  }
}

TEST(Rnaalign, NothingToAlignIsAFailure) {
  const std::string dir = temp_dir();
  fs::create_directories(dir + "lib/protein");
  fs::create_directories(dir + "fake");
  fs::create_directories(dir + "q");
  std::ofstream(dir + "lib/protein/a_good.pdb") << "ATOM\n";
  write_script(dir + "fake/TMalign", fake_tmalign);
  std::ofstream(dir + "q/notes.txt") << "not a query\n";
  const std::string env = "PATH=" + dir + "fake:/usr/bin:/bin ";
  std::string out, err;
  EXPECT_EQ(run(env + rnaalign + " " + dir + "lib " + dir + "q/", &out, &err), 1);
  EXPECT_EQ(err, "rnaalign: no query structure file (.pdb .ent .cif .mmcif, or .gz) in " + dir + "q/\n");
  EXPECT_EQ(run(env + rnaalign + " " + dir + "lib " + dir + "q/ absent.pdb", &out, &err), 1);
  EXPECT_EQ(err, "rnaalign: cannot read the query " + dir + "q/absent.pdb: No such file or directory\n");
  EXPECT_EQ(out, "");
  fs::remove(dir + "fake/log");
  // Names of any length stand in the list; only white space cannot.
  const std::string long_name = std::string(120, 'q') + ".pdb";
  std::ofstream(dir + "q/" + long_name) << "ATOM\n";
  std::ofstream(dir + "q/a b.pdb") << "ATOM\n";
  ASSERT_EQ(run(env + rnaalign + " " + dir + "lib " + dir + "q/", &out, &err), 0) << err;
  EXPECT_EQ(err, "rnaalign: query a b.pdb left out: its name cannot stand in the list (white space)\n");
  EXPECT_EQ(out.substr(0, out.find('\n')), long_name + " " + dir + "lib/protein/a_good.pdb 30 1.20 0.61234");
  EXPECT_EQ(run(env + rnaalign + " " + dir + "lib " + dir + "q/ 'a b.pdb'", &out, &err), 1);
  EXPECT_EQ(err, "rnaalign: query a b.pdb left out: its name cannot stand in the list (white space)\n"
                 "rnaalign: no query left to align\n");
}

// ---------------------------------------------------------------- length pruning

// n CA records on a helix (3.8 A apart, as a chain), chain c, numbered from
// first; altloc and record name as given.
std::string ca_chain(int n, char c = 'A', int first = 1, const char* record = "ATOM  ", const char* res = "ALA",
                     const char* name = " CA ") {
  std::string text;
  for (int i = 0; i < n; ++i) {
    const double t = (first + i) * 100.0 * M_PI / 180.0;
    AtomRecord a(name, res, c, first + i, 2.3 * cos(t), 2.3 * sin(t), 1.5 * (first + i));
    a.record = record;
    a.serial = i + 1;
    a.element = "C";
    text += pdb_line(a);
  }
  return text;
}

// The length TMalign prints for a file as chain 1, or -1.
int tmalign_chain1_length(const std::string& path) {
  const ProcResult r = run_program({"TMalign", path, path});
  const size_t at = r.out.find("Length of Chain_1:");
  return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 18));
}

TEST(LengthPruning, ResiduesCountedAsTMalignCountsThem) {
  auto altlocs = [](const std::string& chain) {  // every CA twice, as A and B
    std::istringstream in(chain);
    std::string out;
    for (std::string l; std::getline(in, l);) {
      l[16] = 'A';
      out += l + "\n";
      l[16] = 'B';
      out += l + "\n";
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string text;
    size_t lower, upper;
  };
  const Case cases[] = {
      {"one chain", ca_chain(30), 30, 30},
      {"two chains without TER: TMalign reads on", ca_chain(30) + ca_chain(20, 'B', 40), 50, 50},
      {"TER ends the chain", ca_chain(30) + "TER\n" + ca_chain(20, 'B', 40), 30, 50},
      {"END and ENDMDL too", ca_chain(30) + "ENDMDL\n" + ca_chain(20, 'B', 40) + "END\n" + ca_chain(5, 'C'), 30, 55},
      {"a TER before any CA ends nothing", "TER\n" + ca_chain(30), 30, 30},
      {"RNA (C3') first, not counted", ca_chain(12, 'R', 1, "ATOM  ", "  G", " C3'") + "TER\n" + ca_chain(30), 30, 42},
      {"alternate locations: the first", altlocs(ca_chain(30)), 30, 60},
      {"HETATM (MSE) is not read", ca_chain(10) + ca_chain(1, 'A', 11, "HETATM", "MSE") + ca_chain(19, 'A', 12), 29, 30},
      {"a record without coordinates", ca_chain(30) + "ATOM     31  CA  ALA A  31\n", 30, 31},
  };
  const bool have_tmalign = !find_in_path("TMalign").empty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = temp_file(c.text, ".pdb");
    const TMalignLength n = tmalign_length(path);
    EXPECT_EQ(n.lower, c.lower);
    EXPECT_EQ(n.upper, c.upper);
    if (!have_tmalign) continue;
    const int got = tmalign_chain1_length(path);
    if (std::string(c.what) == "a record without coordinates") continue;  // TMalign reads blanks as zeros
    EXPECT_EQ(static_cast<size_t>(got), c.lower);
  }
  const TMalignLength none = tmalign_length("/nonexistent/x.pdb");
  EXPECT_EQ(none.lower, 0u);
  EXPECT_FALSE(too_short_for_threshold(1000, none.upper));

  // The edge: a template of 401 residues can reach 0.401 against 1000, one of
  // 400 cannot; 0.400995 would print as 0.40100 and pass, so 40 of 100 is out,
  // 41 in; a query of unknown length prunes nothing.
  EXPECT_TRUE(too_short_for_threshold(1000, 400));
  EXPECT_FALSE(too_short_for_threshold(1000, 401));
  EXPECT_TRUE(too_short_for_threshold(100, 40));
  EXPECT_FALSE(too_short_for_threshold(100, 41));
  EXPECT_TRUE(too_short_for_threshold(200000, 80198));   // 0.40099
  EXPECT_FALSE(too_short_for_threshold(200000, 80199));  // 0.400995
  EXPECT_FALSE(too_short_for_threshold(0, 0));
  // The same edge where weak templates start to count.
  EXPECT_TRUE(too_short_for(1000, 299, weak_tm));
  EXPECT_FALSE(too_short_for(1000, 300, weak_tm));
  EXPECT_TRUE(too_short_for(200000, 59998, weak_tm));   // 0.29999
  EXPECT_FALSE(too_short_for(200000, 59999, weak_tm));  // 0.299995
}

TEST(LengthPruning, RnaalignLeavesOutTemplatesTooShort) {
  const std::string dir = temp_dir();
  fs::create_directories(dir + "lib/protein");
  fs::create_directories(dir + "fake");
  fs::create_directories(dir + "q");
  write_script(dir + "fake/TMalign", fake_tmalign);
  std::ofstream(dir + "q/x.pdb") << ca_chain(1000);
  std::ofstream(dir + "lib/protein/a400.pdb") << ca_chain(400);
  std::ofstream(dir + "lib/protein/b401.pdb") << ca_chain(401);
  std::ofstream(dir + "lib/protein/c_empty.pdb") << "ATOM\n";
  const std::string env = "PATH=" + dir + "fake:/usr/bin:/bin ";
  std::string out, err, all;
  ASSERT_EQ(run(env + rnaalign + " -j 2 " + dir + "lib " + dir + "q/", &out, &err), 0) << err;
  const std::vector<std::string> log = lines_of(read_file(dir + "fake/log"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].substr(0, log[0].find(' ', log[0].find(' ') + 1)), dir + "q/x.pdb " + dir + "lib/protein/b401.pdb");
  EXPECT_EQ(out.substr(0, out.find('\n')), "x.pdb " + dir + "lib/protein/b401.pdb 30 1.20 0.61234");
  EXPECT_EQ(lines_of(out).size(), 4u);
  EXPECT_EQ(err, "rnaalign: 2 of 3 pairs not aligned: the template has fewer than 0.401 times the query's residues, "
                 "so its TM-score cannot reach 0.401 (--exhaustive aligns them)\n");
  // --exhaustive aligns every pair, as before.
  fs::remove(dir + "fake/log");
  ASSERT_EQ(run(env + rnaalign + " --exhaustive -j 2 " + dir + "lib " + dir + "q/", &all, &err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(lines_of(read_file(dir + "fake/log")).size(), 3u);
  EXPECT_EQ(lines_of(all).size(), 12u);
  EXPECT_NE(all.find(out), std::string::npos);
}

// CA atoms of a PDB file, as TMalign reads them.
std::vector<std::array<double, 3>> ca_atoms(const std::string& path) {
  std::vector<std::array<double, 3>> out;
  for (const std::string& l : lines_of(read_file(path)))
    if (l.rfind("ATOM", 0) == 0 && l.substr(12, 4) == " CA " && (l[16] == ' ' || l[16] == 'A'))
      out.push_back({std::stod(l.substr(30, 8)), std::stod(l.substr(38, 8)), std::stod(l.substr(46, 8))});
  return out;
}

// A library of 1ASY and 1C0A, and the protein chain of 1ASY as the query.
struct RealPair {
  std::string dir, lib, qdir;
};
RealPair make_real_pair(const std::vector<std::string>& complexes) {
  RealPair p;
  p.dir = temp_dir();
  p.lib = p.dir + "lib/";
  p.qdir = p.dir + "q/";
  std::string cmd = rnalib + " " + p.lib;
  for (const std::string& c : complexes) {
    cmd += ' ';
    cmd += prdb_path(c);
  }
  std::string err;
  EXPECT_EQ(run(cmd, nullptr, &err), 0) << err;
  fs::create_directories(p.qdir);
  fs::copy_file(p.lib + "protein/1ASY_A.pdb", p.qdir + "1ASY_A.pdb");
  return p;
}

TEST(Rnaalign, RealPairTransformAndDriverReader) {
  if (!have_prdb()) GTEST_SKIP() << "the shared set of complexes (../shared/data/prdb288/) is not present";
  if (find_in_path("TMalign").empty()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const RealPair p = make_real_pair({"1ASY.pdb", "1C0A.pdb"});
  std::string list, list1, err;
  ASSERT_EQ(run(rnaalign + " -j 4 " + p.lib + " " + p.qdir, &list, &err), 0) << err;
  ASSERT_EQ(run(rnaalign + " -j 1 " + p.lib + " " + p.qdir, &list1, &err), 0) << err;
  EXPECT_EQ(list, list1);

  const std::vector<std::string> l = lines_of(list);
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(words(l[0]).at(1), p.lib + "protein/1ASY_A.pdb");
  const std::vector<std::string> head = words(l[4]);
  ASSERT_EQ(head.size(), 5u);
  EXPECT_EQ(head[0], "1ASY_A.pdb");
  EXPECT_EQ(head[1], p.lib + "protein/1C0A_A.pdb");

  // The driver's reader takes the list; with an all-zero potential every
  // record scores 0.
  load_prtypes();
  FILE* in = text_stream(list);
  testing::internal::CaptureStdout();
  scorelist(in, "list", p.lib + "rna/", p.qdir, stdout);
  fflush(stdout);
  const std::string scored = testing::internal::GetCapturedStdout();
  fclose(in);
  EXPECT_EQ(scored, "1ASY_A.pdb 1.000 0.0\n1C0A_A.pdb " + std::string(head[4].substr(0, 5)) + " 0.0\n");

  // The record's transform puts the query's aligned CA atoms onto the
  // template's: pairs as TMalign aligned them, median distance below 3 A.
  double m[3][4];
  for (int k = 0; k < 3; ++k) {
    const std::vector<std::string> w = words(l[5 + k]);
    ASSERT_EQ(w.size(), 4u);
    ASSERT_EQ(l[5 + k][0], ' ');
    for (int c = 0; c < 4; ++c) m[k][c] = std::stod(w[c]);
  }
  const std::string tpl = p.lib + "protein/1C0A_A.pdb";
  ProcResult tm = run_program({"TMalign", p.qdir + "1ASY_A.pdb", tpl});
  ASSERT_EQ(tm.status, 0);
  const std::vector<std::string> out = lines_of(tm.out);
  auto at = std::find_if(out.begin(), out.end(), [](const std::string& s) { return s.find("denotes aligned") != std::string::npos; });
  ASSERT_TRUE(at != out.end() && out.end() - at > 3);
  const std::string& s1 = at[1];
  const std::string& s2 = at[3];
  const auto qa = ca_atoms(p.qdir + "1ASY_A.pdb"), ta = ca_atoms(tpl);
  std::vector<double> d;
  size_t i1 = 0, i2 = 0;
  for (size_t c = 0; c < std::min(s1.size(), s2.size()); ++c) {
    const bool a1 = s1[c] != '-', a2 = s2[c] != '-';
    if (a1 && a2) {
      ASSERT_LT(i1, qa.size());
      ASSERT_LT(i2, ta.size());
      double x[3];
      for (int k = 0; k < 3; ++k) x[k] = m[k][0] + m[k][1] * qa[i1][0] + m[k][2] * qa[i1][1] + m[k][3] * qa[i1][2];
      d.push_back(std::hypot(x[0] - ta[i2][0], x[1] - ta[i2][1], x[2] - ta[i2][2]));
    }
    i1 += a1;
    i2 += a2;
  }
  EXPECT_EQ(d.size(), static_cast<size_t>(std::stoi(head[2])));
  std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
  EXPECT_LT(d[d.size() / 2], 3.0);
}

TEST(EndToEnd, LibraryAlignmentScore) {
  if (!have_prdb()) GTEST_SKIP() << "the shared set of complexes (../shared/data/prdb288/) is not present";
  if (find_in_path("TMalign").empty()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const std::string potential = std::string(RNA_DATA_DIR) + "potential.txt";
  const std::string rnascore = bin("scoring/rnascore");
  if (!fs::exists(potential)) GTEST_SKIP() << "the bundled potential " << potential << " is not there yet";
  if (!have_program(rnascore)) GTEST_SKIP() << "rnascore is not built";
  const RealPair p = make_real_pair({"1ASY.pdb", "1C0A.pdb", "1DI2.pdb"});
  std::string list, err, scored;
  // Every pair, the ones too short to reach the threshold too: rnascore must leave them out itself.
  ASSERT_EQ(run(rnaalign + " --exhaustive " + p.lib + " " + p.qdir + " 1ASY_A.pdb", &list, &err), 0) << err;
  ASSERT_EQ(run(rnascore + " " + potential + " " + p.lib + "rna/ " + q(temp_file(list)) + " " + p.qdir, &scored, &err), 0)
      << err;
  // One line per record of TM-score 0.401 or more, in list order.
  std::vector<std::string> expect;
  const std::vector<std::string> l = lines_of(list);
  ASSERT_EQ(l.size(), 16u);
  for (size_t i = 0; i < l.size(); i += 4) {
    const std::vector<std::string> w = words(l[i]);
    if (std::stod(w[4]) >= 0.401) expect.push_back(fs::path(w[1]).filename().string());
  }
  EXPECT_EQ(expect, (std::vector<std::string>{"1ASY_A.pdb", "1C0A_A.pdb"}));
  const std::vector<std::string> got = lines_of(scored);
  ASSERT_EQ(got.size(), expect.size()) << scored;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::vector<std::string> w = words(got[i]);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], expect[i]);
    EXPECT_GE(std::stod(w[1]), 0.401);
    EXPECT_TRUE(std::isfinite(std::stod(w[2])));
  }
}

}  // namespace
