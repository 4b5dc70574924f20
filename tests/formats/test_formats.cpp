// Structure files of every format: detection by content, the mmCIF atom
// sites as PDB records, and the tools giving the same results from PDB,
// mmCIF and their gzip-compressed forms.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// gemmi's writer, built here only: its number formatting through the C
// library, since Debian's gemmi-dev ships without the formatter it bundles.
#define GEMMI_WRITE_IMPLEMENTATION
#define USE_STD_SNPRINTF
#include <gemmi/pdb.hpp>
#include <gemmi/to_cif.hpp>
#include <gemmi/to_mmcif.hpp>

#include "testutil.h"
#include "common/text.h"
#include "formats/ca_trace.h"
#include "formats/pdb_record.h"
#include "formats/residue_names.h"
#include "app/spawn.h"
#include "formats/structure_file.h"
#include "common/text.h"

namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& rel) { return std::string(RNA_BIN_DIR) + rel; }
bool have_gemmi() { return !find_in_path("gemmi").empty(); }

std::string gzip(const std::string& text) {
  const std::string path = temp_file("", ".gz");
  gzFile g = gzopen(path.c_str(), "wb");
  gzwrite(g, text.data(), static_cast<unsigned>(text.size()));
  gzclose(g);
  return read_file(path);
}

std::string put(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::ofstream(dir + name, std::ios::binary) << bytes;
  return dir + name;
}

const char* const pdb_text =
    "ATOM      1  CA  ALA A   1       1.000   2.000   3.000  1.00 10.00           C\n"
    "ATOM      2  P     G B   1       4.000   5.000   6.000  1.00 20.00           P\n";

// Two residues of a short RNA chain that PDB files write as HETATM (a
// modified base), an ATOM residue of a two-character chain with an insertion
// code, a charged ion and a second model.
const char* const cif_text =
    "# a comment first\n"
    "data_test\n"
    "loop_\n"
    "_atom_site.group_PDB\n"
    "_atom_site.id\n"
    "_atom_site.type_symbol\n"
    "_atom_site.label_atom_id\n"
    "_atom_site.label_alt_id\n"
    "_atom_site.label_comp_id\n"
    "_atom_site.label_asym_id\n"
    "_atom_site.label_seq_id\n"
    "_atom_site.pdbx_PDB_ins_code\n"
    "_atom_site.Cartn_x\n"
    "_atom_site.Cartn_y\n"
    "_atom_site.Cartn_z\n"
    "_atom_site.occupancy\n"
    "_atom_site.B_iso_or_equiv\n"
    "_atom_site.pdbx_formal_charge\n"
    "_atom_site.auth_seq_id\n"
    "_atom_site.auth_comp_id\n"
    "_atom_site.auth_asym_id\n"
    "_atom_site.auth_atom_id\n"
    "_atom_site.pdbx_PDB_model_num\n"
    "HETATM 1 P P . PSU C 1 ? 1.5 -2.25 3 1 30.5 ? 7 PSU R P 1\n"
    "HETATM 2 O \"O5'\" A PSU C 1 ? 1.5 -2.25 4 0.5 30.5 ? 7 PSU R \"O5'\" 1\n"
    "ATOM 3 C CA . ALA D 5 B 10.125 0 0 1 9.99 ? 12 ALA AB CA 1\n"
    "HETATM 4 MG MG . MG E . ? 0 0 0 1 5 2 101 MG AB MG 1\n"
    "ATOM 5 C CA . ALA D 5 B 11 0 0 1 9.99 ? 12 ALA AB CA 2\n";

// ---------------------------------------------------------------- detection

TEST(StructureFile, FormatByContentNotName) {
  if (!have_gemmi()) GTEST_SKIP() << "the gemmi program (Debian package gemmi) makes the mmCIF file";
  const std::string dir = temp_dir();
  const std::string pdb = put(dir, "x.pdb", pdb_text);
  ASSERT_EQ(run("gemmi convert " + pdb + " " + dir + "x.cif"), 0);
  const std::string cif = read_file(dir + "x.cif");
  fs::create_directories(dir + "sub.pdb");
  struct Case {
    std::string name, bytes;
    StructureFormat format;
    bool compressed;
    std::string error;  // "" when it reads
  } cases[] = {
      {"a.pdb", pdb_text, StructureFormat::pdb, false, ""},
      {"a.pdb.gz", gzip(pdb_text), StructureFormat::pdb, true, ""},
      {"a.cif", cif, StructureFormat::mmcif, false, ""},
      {"a.cif.gz", gzip(cif), StructureFormat::mmcif, true, ""},
      {"cif_named.pdb", cif, StructureFormat::mmcif, false, ""},
      {"gzip_named.pdb", gzip(pdb_text), StructureFormat::pdb, true, ""},
      {"empty.pdb", "", StructureFormat::pdb, false, "empty file"},
      {"bad.pdb.gz", std::string("\x1f\x8b\x08\x00garbage that is no deflate data", 36), StructureFormat::pdb, true,
       "bad gzip data"},
      {"cut.cif.gz", gzip(cif).substr(0, 40), StructureFormat::pdb, true, "gzip data that ends early (a truncated file)"},
      {"noatoms.cif", "data_x\n_cell.length_a 10\n", StructureFormat::mmcif, false,
       "mmCIF without atom sites (no _atom_site.Cartn_x)"},
      {"broken.cif", "data_x\nloop_\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n1\n", StructureFormat::mmcif, false,
       "Wrong number of values in the loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StructureText st = load_structure(put(dir, c.name, c.bytes));
    EXPECT_EQ(st.compressed, c.compressed);
    if (!c.error.empty()) {
      EXPECT_NE(st.error.find(c.error), std::string::npos) << st.error;
      EXPECT_EQ(st.text, "");
      continue;
    }
    ASSERT_EQ(st.error, "");
    EXPECT_EQ(st.format, c.format);
    std::vector<std::string> got;
    for (const std::string& l : lines_of(st.text))
      if (l.rfind("ATOM", 0) == 0) got.push_back(l);
    ASSERT_GE(got.size(), 2u) << st.text;
    EXPECT_EQ(got[0], lines_of(pdb_text)[0]);
    EXPECT_EQ(got[1].substr(0, 66), lines_of(pdb_text)[1].substr(0, 66));
  }
  const StructureText d = load_structure(dir + "sub.pdb");
  EXPECT_EQ(d.error, "Is a directory");
  const StructureText missing = load_structure(dir + "none.pdb");
  EXPECT_TRUE(missing.cannot_open);
  EXPECT_EQ(missing.error, "No such file or directory");

  // Standard input, compressed too.
  std::string out, err;
  ASSERT_EQ(run("cd " + q(dir) + " && " + bin("tools/rnamut") + " /nonexistent -  < a.cif.gz", &out, &err), 1);
  EXPECT_NE(err.find("/nonexistent"), std::string::npos) << err;  // the potential fails first: "-" was taken
}

// A file larger than the readers can hold is refused before it is inflated
// or parsed whole: a small gzip of zeros would otherwise take gigabytes.
TEST(StructureFile, WhatTheReadersCannotHoldIsRefusedBeforeItIsInflatedOrConverted) {
  const std::string megabyte_of_zeros = gzip(std::string(1 << 20, '\0'));
  std::string bomb;  // concatenated members, read as one
  for (int k = 0; k < 3; ++k) bomb += megabyte_of_zeros;
  std::string out, why;
  EXPECT_FALSE(gunzip(bomb, out, &why, 2 << 20));
  EXPECT_EQ(why, "more than 2 MB when decompressed, more than the readers can hold");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(gunzip(bomb, out, &why, 3 << 20));
  EXPECT_EQ(out.size(), size_t{3} << 20);

  EXPECT_EQ(count_atom_site_lines(cif_text, 100), 5u);
  bool later = false;
  EXPECT_TRUE(mmcif_to_pdb(cif_text, "test", out, &later, &why, 5)) << why;
  EXPECT_FALSE(mmcif_to_pdb(cif_text, "test", out, &later, &why, 4));
  EXPECT_EQ(why, "more than 4 atom sites, more than the readers can hold (14999 residues of 30 atoms)");
  EXPECT_EQ(out, "");

  // The program names the file, and never holds the whole of it.
  const std::string dir = temp_dir();
  std::string big;
  for (size_t k = 0; k < 3 * (max_structure_text >> 20); ++k) big += megabyte_of_zeros;
  const std::string path = put(dir, "bomb.pdb.gz", big);
  std::string err;
  EXPECT_EQ(run(bin("tools/rnamut") + " " + RNA_DATA_DIR + "potential.txt " + q(path), &out, &err), 1);
  EXPECT_EQ(err, "rnamut: cannot read the complex " + path + ": more than " +
                     std::to_string(max_structure_text >> 20) +
                     " MB when decompressed, more than the readers can hold\n");
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  if (!sanitized) {
    EXPECT_LT(static_cast<size_t>(children.ru_maxrss) << 10, 2 * max_structure_text + (64 << 20));
  }

  // Under a memory limit an allocation that fails is a message and status 1, not an abort.
  if (!sanitized) {
    const std::string pdb = put(dir, "a.pdb", pdb_text);
    EXPECT_EQ(run("ulimit -v 30000; " + bin("tools/rnamut") + " " + RNA_DATA_DIR + "potential.txt " + q(pdb), &out,
                  &err), 1);
    EXPECT_NE(err.find("out of memory"), std::string::npos) << err;
  }
}

// ---------------------------------------------------------------- mmCIF atom sites

TEST(StructureFile, AtomSitesAsPdbRecords) {
  std::string out, why;
  bool later = false;
  ASSERT_TRUE(mmcif_to_pdb(cif_text, "test", out, &later, &why)) << why;
  EXPECT_TRUE(later);
  const std::vector<std::string> expect = {
      "MODEL        1",
      "HETATM    1  P   PSU R   7       1.500  -2.250   3.000  1.00 30.50           P",
      "HETATM    2  O5'APSU R   7       1.500  -2.250   4.000  0.50 30.50           O",
      "ATOM      3  CA  ALAAB  12B     10.125   0.000   0.000  1.00  9.99           C",
      "HETATM    4 MG    MGAB 101       0.000   0.000   0.000  1.00  5.00          MG2+",
      "TER",
      "ENDMDL",
      "MODEL        2",
      "ATOM      5  CA  ALAAB  12B     11.000   0.000   0.000  1.00  9.99           C",
      "TER",
      "ENDMDL",
      "END",
  };
  EXPECT_EQ(lines_of(out), expect);
  EXPECT_EQ(first_model(out).substr(first_model(out).size() - 7), "ENDMDL\n");

  // What PDB columns cannot hold is refused, not cut.
  std::string three = cif_text;
  three.replace(three.find(" AB CA 1"), 8, " ABC CA 1");
  EXPECT_FALSE(mmcif_to_pdb(three, "test", out, &later, &why));
  EXPECT_EQ(why, "atom site 3: chain ABC has more than the 2 characters a PDB record holds");
  EXPECT_EQ(out, "");
  std::string model = cif_text;
  model.replace(model.find(" AB CA 2"), 8, " AB CA 12345");
  EXPECT_FALSE(mmcif_to_pdb(model, "test", out, &later, &why));
  EXPECT_EQ(why, "atom site 5: model number 12345 does not fit the 4 columns of a PDB MODEL record");
  EXPECT_EQ(out, "");

  // A control character in a value would split the record or shift its columns.
  const struct { const char* from; const char* to; const char* why; } control[] = {
      {" 0.5 30.5 ? 7 PSU R", " 0.5 30.5 ? 7 PSU\n;R\nS\n;\n", "atom site 2: _atom_site.auth_asym_id holds a control character"},
      {"HETATM 2 O \"O5'\" A ", "HETATM 2 O \"O5'\"\n;A\n\n;\n", "atom site 2: _atom_site.label_alt_id holds a control character"},
      {"HETATM 2 O \"O5'\" A ", "HETATM 2 O \"O5'\" 'A\tB' ", "atom site 2: _atom_site.label_alt_id holds a control character"},
      {"HETATM 2 O \"O5'\" A PSU C 1 ?", "HETATM 2 O \"O5'\" A PSU C 1 'x\x7f'", "atom site 2: _atom_site.pdbx_PDB_ins_code holds a control character"},
  };
  for (const auto& c : control) {
    SCOPED_TRACE(c.why);
    std::string bad = cif_text;
    ASSERT_NE(bad.find(c.from), std::string::npos);
    bad.replace(bad.find(c.from), strlen(c.from), c.to);
    EXPECT_FALSE(mmcif_to_pdb(bad, "test", out, &later, &why)) << out;
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(out, "");
  }
}

TEST(StructureFile, FirstModelAndTemporaryCopies) {
  const std::string one = std::string("MODEL        1\n") + pdb_text + "ENDMDL\n";
  EXPECT_EQ(first_model(one + "MODEL        2\n" + pdb_text + "ENDMDL\n"), one);
  EXPECT_EQ(first_model(std::string("MODEL 1\n") + pdb_text + "MODEL 2\n" + pdb_text),
            std::string("MODEL 1\n") + pdb_text);
  EXPECT_EQ(first_model(pdb_text), pdb_text);
  EXPECT_TRUE(pdb_later_models(std::string(pdb_text) + "ENDMDL\n" + pdb_text));
  EXPECT_FALSE(pdb_later_models(one));

  std::string path;
  {
    TempPdbFile f;
    std::string why;
    ASSERT_TRUE(f.create(pdb_text, "q 1.cif", &why)) << why;
    path = f.path();
    EXPECT_EQ(read_file(path), pdb_text);
  }
  EXPECT_FALSE(fs::exists(path));
  // A fatal exit removes them too.
  EXPECT_EXIT(
      {
        static TempPdbFile f;
        std::string why;
        f.create(pdb_text, "fatal", &why);
        fprintf(stderr, "%s\n", f.path().c_str());
        exit(1);
      },
      testing::ExitedWithCode(1), "fatal");
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(e.path().filename().string().rfind("fatal.", 0), std::string::npos) << e.path();

  EXPECT_TRUE(is_structure_file_name("1abc.cif.gz"));
  EXPECT_TRUE(is_structure_file_name("pdb1abc.ent"));
  EXPECT_FALSE(is_structure_file_name("notes.txt"));
  EXPECT_FALSE(is_structure_file_name(".pdb"));
}

std::vector<std::string> prdb_files() {
  std::vector<std::string> all;
  for (const auto& e : fs::directory_iterator(prdb_path("")))
    if (e.path().extension() == ".pdb") all.push_back(e.path().string());
  std::sort(all.begin(), all.end());
  return all;
}

// ---------------------------------------------------------------- records

// The fast way rnalib writes a record read from a PDB line gives what the
// fields give, and the numbers come out as printf writes them.
TEST(PdbRecord, FromALineAsFromItsFields) {
  auto slow = [](std::string_view line, int serial) {
    PdbRecord r;
    if (!parse_pdb_record(line, r)) return std::string("(unreadable)");
    r.serial = std::to_string(serial);
    return format_pdb_record(r) + "\n";
  };
  auto fast = [](std::string_view line, int serial) {
    std::string out = "kept|";
    if (!append_pdb_record(line, serial, out)) return std::string("(unreadable)");
    EXPECT_EQ(out.substr(0, 5), "kept|");
    return out.substr(5);
  };
  std::vector<std::string> lines = {
      "ATOM      1  N   MET A   1      27.340  24.430   2.614  1.00  9.67           N",
      "HETATM 1234  O5'A  G B  12A    -10.125 100.000-999.999  0.50 99.99      SEGM O1-  extra",
      "ATOM  99999 1HB  ALAAB1234     1234.567-123.456   0.000  1.00  0.00",
      "ATOM      2  P   G   B1   X      1.000   2.000   3.000  1.00 10.00          P 2+",  // fields aligned left
      "ATOM      5  CA  ALA A   5      1.5     -2.25    3        1     30.5            C",   // not as printf writes them
      "ATOM      6  CA  ALA A   6    -0.000001 12345.6789 1e3                              C",   // wide, and an exponent
      "ATOM      7  CA  ALA A   7      01.000   2.000   3.000  1.00 1e10",                  // a leading zero
      "ATOM      8  CA  ALA A   8       1.000   2.000   3.000",                            // no occupancy
      "ATOM      9  CA  A",                                                                 // too short
      "ATOM     10  CA  ALA A  10       1.000   2.000       x  1.00 10.00",                // two coordinates
  };
  if (have_prdb()) {
    const std::vector<std::string> all = prdb_files();
    const size_t step = sanitized ? all.size() / 10 + 1 : 1;
    for (size_t i = 0; i < all.size(); i += step)
      for (const std::string& l : lines_of(read_file(all[i])))
        if (l.rfind("ATOM", 0) == 0 || l.rfind("HETATM", 0) == 0) lines.push_back(l);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const int serial = static_cast<int>(i * 7919 % 100000);
    ASSERT_EQ(fast(lines[i], serial), slow(lines[i], serial));
  }
  EXPECT_EQ(fast(lines[8], 1), "(unreadable)");
  EXPECT_EQ(fast(lines[9], 1), "(unreadable)");
  EXPECT_EQ(fast(lines[3], 42), "ATOM     42  P     G B   1X      1.000   2.000   3.000  1.00 10.00           P2+\n");

  // A control byte in a column is not copied: the record stays one line of its columns.
  const struct { std::string line, written; } control[] = {
      {"ATOM      1  CA  ALA \t   1       1.000   2.000   3.000",
       "ATOM      1  CA  ALA _   1       1.000   2.000   3.000\n"},
      {"ATOM      1  CA  ALA\x01" "A   1\v      1.000   2.000   3.000",
       "ATOM      1  CA  ALA_A   1_      1.000   2.000   3.000\n"},
      {"ATOM      1  CA \x7f" "ALA A   1\r      1.000   2.000   3.000",
       "ATOM      1  CA _ALA A   1_      1.000   2.000   3.000\n"},
  };
  for (const auto& c : control) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(fast(c.line, 1), c.written);
    EXPECT_EQ(slow(c.line, 1), c.written);
  }

  // printf's numbers, wide ones pushing the later ones right within columns 31-66.
  for (const auto& xyz : std::vector<std::array<double, 5>>{
           {1.0005, -0.0004, 2.5e-3, 1.005, 0.125}, {-0.0, 12345.6789, -1e9, 123456789.0, -99.995},
           {1e300, 1, 2, 3, 4}, {0.3333333, 2.0 / 3, 1e-300, 0.0049999, 0.005}}) {
    PdbRecord r;
    std::copy(xyz.begin(), xyz.begin() + 3, r.xyz);
    r.have_occupancy = r.have_b = true;
    r.occupancy = xyz[3];
    r.b = xyz[4];
    char occ[8], b[8], numbers[700];
    snprintf(occ, sizeof occ, "%6.2f", r.occupancy);
    snprintf(b, sizeof b, "%6.2f", r.b);
    snprintf(numbers, sizeof numbers, "%8.3f%8.3f%8.3f%s%s", r.xyz[0], r.xyz[1], r.xyz[2], occ, b);
    std::string expect = "ATOM" + std::string(26, ' ') + std::string(numbers).substr(0, 36);
    expect.erase(expect.find_last_not_of(' ') + 1);
    EXPECT_EQ(format_pdb_record(r), expect);
  }
}

// ---------------------------------------------------------------- the tools on every format

// Whether the mmCIF that the gemmi program writes keeps the source's ATOM
// records: it has no group_PDB, so ATOM and HETATM are told by residue name,
// and a source that writes a standard residue as HETATM (a free amino acid)
// or an unusual name as ATOM cannot be given back.
bool atom_records_follow_names(const std::string& pdb) {
  static const std::vector<std::string> standard = {
      "ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU", "LYS", "MET", "PHE", "PRO",
      "SER", "THR", "TRP", "TYR", "VAL", "UNK", "A",   "C",   "G",   "U",   "I",   "N",   "T",   "DA",  "DC",
      "DG",  "DT",  "DI",  "DN",  "DU"};
  for (const std::string& l : lines_of(read_file(pdb))) {
    if (l.rfind("ENDMDL", 0) == 0) break;
    const bool atom = l.rfind("ATOM", 0) == 0, het = l.rfind("HETATM", 0) == 0;
    if (!atom && !het) continue;
    std::string name = l.substr(17, 3);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    const bool std_name = std::find(standard.begin(), standard.end(), name) != standard.end();
    if (atom != std_name && name != "HOH") return false;
  }
  return true;
}

// The files of a library, by relative path, but its dated description and
// the cache of its files' stamps (inodes and times); the
// index without the columns that say where a template came from: the input
// file, and the entry that only the mmCIF names.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == "library.json" || e.path().filename() == "checksums.cache")
      continue;
    std::string text = read_file(e.path().string());
    if (e.path().filename() == "index.tsv") {
      std::string kept;
      for (const std::string& l : lines_of(text)) {
        std::vector<std::string> f = split_at(l, '\t');
        f.erase(f.begin() + std::min<size_t>(1, f.size()), f.begin() + std::min<size_t>(2, f.size()));
        if (f.size() > 5) f.erase(f.begin() + 5, f.begin() + 6);
        for (size_t i = 0; i < f.size(); ++i) kept += (i ? "\t" : "") + f[i];
        kept += "\n";
      }
      text = kept;
    }
    files[fs::relative(e.path(), dir).string()] = text;
  }
  return files;
}

// The library rnalib builds from inputs, and its messages.
std::map<std::string, std::string> library_of(const std::string& out, const std::vector<std::string>& inputs,
                                              std::string* err) {
  std::string args;
  for (const std::string& p : inputs) args.append(" ").append(q(p));
  EXPECT_EQ(run(bin("tools/rnalib") + " " + q(out) + args, nullptr, err), 0) << *err;
  return tree(out);
}

// Names the files of got that differ from expect, or are missing or extra.
std::string differences(const std::map<std::string, std::string>& expect,
                        const std::map<std::string, std::string>& got) {
  std::string d;
  for (const auto& [name, text] : expect) {
    auto it = got.find(name);
    if (it == got.end()) d += " missing:" + name;
    else if (it->second != text) d += " differs:" + name;
  }
  for (const auto& [name, text] : got)
    if (!expect.count(name)) d += " extra:" + name;
  return d;
}

// mmCIF as gemmi's library writes it, group_PDB included.
std::string mmcif_of(const std::string& pdb) {
  const gemmi::Structure st = gemmi::read_pdb_file(pdb);
  gemmi::MmcifOutputGroups groups(true);
  groups.group_pdb = true;
  std::ostringstream os;
  gemmi::cif::write_cif_to_stream(os, gemmi::make_mmcif_document(st, groups));
  return os.str();
}

TEST(StructureFile, LibraryFromMmcifIsTheLibraryFromPdb) {
  if (!have_prdb()) GTEST_SKIP() << "the shared set of complexes (../shared/data/prdb288/) is not present";
  const std::vector<std::string> all = prdb_files();
  ASSERT_EQ(all.size(), 288u);
  std::vector<std::string> sources;
  const size_t step = sanitized ? all.size() / 20 + 1 : 1;
  for (size_t i = 0; i < all.size(); i += step) sources.push_back(all[i]);

  const std::string dir = temp_dir();
  std::vector<std::string> cifs, gzs;
  for (const std::string& src : sources) {
    const std::string stem = fs::path(src).stem().string();
    const std::string cif = mmcif_of(src);
    ASSERT_NE(cif.find("_atom_site.group_PDB"), std::string::npos) << src;
    cifs.push_back(put(dir, stem + ".cif", cif));
    gzs.push_back(put(dir, stem + ".cif.gz", gzip(cif)));
  }
  std::string err;
  const auto expect = library_of(dir + "from_pdb", sources, &err);
  // Every complex gives templates: none is left out of the comparison.
  const std::string n = std::to_string(sources.size());
  EXPECT_NE(err.find(" from " + n + " of " + n + " files\n"), std::string::npos) << err;
  for (const auto* inputs : {&cifs, &gzs}) {
    SCOPED_TRACE(inputs == &cifs ? ".cif" : ".cif.gz");
    const std::string out = dir + (inputs == &cifs ? "from_cif" : "from_gz");
    const auto got = library_of(out, *inputs, &err);
    EXPECT_EQ(differences(expect, got), "");
    EXPECT_EQ(got.size(), expect.size());
  }
}

// The gemmi program writes no group_PDB: ATOM and HETATM come from the
// residue names, which give back the records of complexes whose names follow
// the usual split.
TEST(StructureFile, LibraryFromTheGemmiProgramsMmcif) {
  if (!have_prdb()) GTEST_SKIP() << "the shared set of complexes (../shared/data/prdb288/) is not present";
  if (!have_gemmi()) GTEST_SKIP() << "the gemmi program (Debian package gemmi) makes the mmCIF files";
  std::vector<std::string> sources, cifs;
  const std::string dir = temp_dir();
  for (const std::string& src : prdb_files()) {
    if (sources.size() == 4) break;
    if (!atom_records_follow_names(src)) continue;
    const std::string cif = dir + fs::path(src).stem().string() + ".cif";
    ASSERT_EQ(run("gemmi convert " + q(src) + " " + q(cif)), 0) << src;
    ASSERT_EQ(read_file(cif).find("_atom_site.group_PDB"), std::string::npos) << "the fallback is not exercised";
    sources.push_back(src);
    cifs.push_back(cif);
  }
  ASSERT_EQ(sources.size(), 4u);
  std::string err;
  const auto expect = library_of(dir + "from_pdb", sources, &err);
  EXPECT_EQ(differences(expect, library_of(dir + "from_cif", cifs, &err)), "");
}

// The outputs of rnapredict and rnamut for one structure given in every form.
struct Forms {
  std::string dir;
  std::vector<std::string> paths;  // .pdb .pdb.gz .cif .cif.gz
};
Forms forms_of(const std::string& pdb, const std::string& stem) {
  Forms f{temp_dir(), {}};
  const std::string text = read_file(pdb);
  f.paths.push_back(put(f.dir, stem + ".pdb", text));
  f.paths.push_back(put(f.dir, stem + ".pdb.gz", gzip(text)));
  EXPECT_EQ(run("gemmi convert " + q(f.dir + stem + ".pdb") + " " + q(f.dir + stem + ".cif")), 0);
  f.paths.push_back(f.dir + stem + ".cif");
  f.paths.push_back(put(f.dir, stem + ".cif.gz", gzip(read_file(f.dir + stem + ".cif"))));
  return f;
}

TEST(StructureFile, RnamutFromEveryFormAndTheFirstModel) {
  if (!have_prdb()) GTEST_SKIP() << "the shared set of complexes (../shared/data/prdb288/) is not present";
  if (!have_gemmi()) GTEST_SKIP() << "the gemmi program (Debian package gemmi) makes the mmCIF files";
  const std::string rnamut = bin("tools/rnamut") + " " + q(std::string(RNA_DATA_DIR) + "potential.txt") + " ";
  const Forms f = forms_of(prdb_path("1DI2.pdb"), "1DI2");
  std::string expect, err;
  ASSERT_EQ(run(rnamut + q(f.paths[0]), &expect, &err), 0) << err;
  ASSERT_FALSE(expect.empty());
  for (const std::string& p : f.paths) {
    std::string out;
    EXPECT_EQ(run(rnamut + q(p), &out, &err), 0) << err;
    EXPECT_EQ(out, expect) << p;
    EXPECT_EQ(run(rnamut + "- < " + q(p), &out, &err), 0) << err;
    EXPECT_EQ(out, expect) << "standard input, " << p;
  }
  // A second model is not read: the energies are those of the first.
  std::string atoms;
  for (const std::string& l : lines_of(read_file(f.paths[0])))
    if (l.rfind("ATOM", 0) == 0) atoms += l + "\n";
  std::string one, two;
  ASSERT_EQ(run(rnamut + q(temp_file(atoms, ".pdb")), &one, &err), 0) << err;
  ASSERT_EQ(run(rnamut + q(temp_file("MODEL 1\n" + atoms + "ENDMDL\nMODEL 2\n" + atoms + "ENDMDL\n", ".pdb")), &two, &err), 0)
      << err;
  EXPECT_EQ(two, one);
  EXPECT_EQ(one, expect);
  // Something that cannot be parsed is an error, not an empty scan.
  std::string out;
  EXPECT_EQ(run(rnamut + q(put(f.dir, "bad.cif", "data_x\n_cell.length_a 1\n")), &out, &err), 1);
  EXPECT_EQ(err, "rnamut: cannot read the complex " + f.dir + "bad.cif: mmCIF without atom sites (no _atom_site.Cartn_x)\n");
}

TEST(StructureFile, RnapredictFromEveryForm) {
  if (!have_prdb()) GTEST_SKIP() << "the shared set of complexes (../shared/data/prdb288/) is not present";
  if (!have_gemmi()) GTEST_SKIP() << "the gemmi program (Debian package gemmi) makes the mmCIF files";
  if (find_in_path("TMalign").empty()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const std::string dir = temp_dir();
  std::string err;
  ASSERT_EQ(run(bin("tools/rnalib") + " " + q(dir + "lib") + " " + q(prdb_path("1DI2.pdb")) + " " +
                    q(prdb_path("1ASY.pdb")), nullptr, &err), 0) << err;
  const Forms f = forms_of(dir + "lib/protein/1DI2_A.pdb", "query");
  std::string expect_summary, expect_scored, expect_table;
  for (size_t i = 0; i < f.paths.size(); ++i) {
    SCOPED_TRACE(f.paths[i]);
    const std::string out = dir + "out" + std::to_string(i);
    std::string table;
    // The last line names the output directory.
    ASSERT_EQ(run(bin("tools/rnapredict") + " -l " + q(dir + "lib") + " -o " + q(out) + " " + q(f.paths[i]), &table,
                  &err), 0) << err;
    table.resize(table.rfind("outputs in"));
    const std::string summary = read_file(out + "/summary.tsv"), scored = read_file(out + "/scored.tsv");
    EXPECT_GE(lines_of(scored).size(), 2u) << scored;
    if (i == 0) {
      expect_summary = summary;
      expect_scored = scored;
      expect_table = table;
    }
    EXPECT_EQ(summary, expect_summary);
    EXPECT_EQ(scored, expect_scored);
    EXPECT_EQ(table, expect_table);
  }
  // The copies TMalign read are gone.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(e.path().filename().string().rfind("query.", 0), std::string::npos) << e.path();
}

}  // namespace

// ---------------------------------------------------------------- old nucleotide names

namespace {

std::string record(const char* atom, const char* res, char chain, int seq, double x) {
  AtomRecord a(atom, res, chain, seq, x, 0, 0);
  a.serial = seq;
  return pdb_line(a);
}

// A nucleotide of old names: its sugar with C2* and, for RNA, O2*.
std::string old_nucleotide(const char* res, char chain, int seq, bool o2) {
  std::string s = record(" P  ", res, chain, seq, seq * 6.0) + record(" O5*", res, chain, seq, seq * 6.0 + 1) +
                  record(" C2*", res, chain, seq, seq * 6.0 + 2);
  if (o2) s += record(" O2*", res, chain, seq, seq * 6.0 + 3);
  return s;
}

}  // namespace

// DNA named as RNA is told by its chain, the same for every reader: a T, or
// sugars that never carry an O2'.
TEST(NucleotideNames, OldDnaIsToldByItsChain) {
  const struct {
    const char* what;
    std::string text;
    int ndna;
    const char* first_name;  // columns 18-20 of the first record after renaming
  } cases[] = {
      {"a chain with a T", old_nucleotide("A", 'B', 1, false) + old_nucleotide("T", 'B', 2, false), 2, " DA"},
      {"sugars without O2'", old_nucleotide("G", 'C', 1, false) + old_nucleotide("C", 'C', 2, false), 2, " DG"},
      {"RNA of old names", old_nucleotide("G", 'D', 1, true) + old_nucleotide("A", 'D', 2, false), 0, "  G"},
      // Sugars of today's names without O2' are not told DNA: a model of a
      // few atoms per nucleotide has none.
      {"RNA of today's names", record(" P  ", "  G", 'E', 1, 0.0) + record(" C2'", "  G", 'E', 1, 1.0), 0, "  G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int ndna = -1;
    const std::string out = current_nucleotide_names(c.text, &ndna);
    EXPECT_EQ(ndna, c.ndna);
    EXPECT_EQ(out.substr(17, 3), c.first_name);
    EXPECT_EQ(out.find('*'), std::string::npos) << out;  // primes, DNA or RNA
    EXPECT_EQ(out.size(), c.text.size());
    DnaChains chains;
    for_each_line(c.text, [&](std::string_view l) { chains.add(l); });
    EXPECT_EQ(chains.dna(c.text), c.ndna > 0);
  }
  EXPECT_EQ(current_nucleotide_names(record(" P  ", "  G", 'E', 1, 0.0), nullptr), record(" P  ", "  G", 'E', 1, 0.0));
}

// rnamut leaves such DNA out of the scan with a message, reads the sugars of
// old-style RNA, and says what the type library lacks once per kind, with
// its name, instead of a line per atom.
TEST(NucleotideNames, RnamutLeavesOldDnaOutAndCountsTheReadersMessages) {
  const std::string protein = record(" CA ", "LYS", 'A', 1, 3.0) + record(" NZ ", "LYS", 'A', 1, 4.0) +
                              record(" XX ", "LYS", 'A', 1, 5.0) + record(" YY ", "LYS", 'A', 1, 5.0);
  std::string dna = protein;
  for (int i = 1; i <= 4; ++i) dna += old_nucleotide(i % 2 ? "A" : "T", 'B', i, false);
  const std::string rnamut = bin("tools/rnamut"), potential = std::string(RNA_DATA_DIR) + "potential.txt";
  const std::string dna_file = temp_file(dna, ".pdb");
  std::string out, err;
  EXPECT_EQ(run(rnamut + " " + potential + " " + dna_file, &out, &err), 1);
  EXPECT_EQ(err, "rnamut: " + dna_file + ": 4 DNA residues left out; only RNA is scanned\n"
                 "rnamut: " + dna_file + ": 2 atoms that the residue types lack left out (LYS XX, LYS YY)\n"
                 "rnamut: " + dna_file + ": 4 residues of names the type library lacks left out (DA, DT)\n"
                 "rnamut: no nucleotide residue in " + dna_file + " (ATOM records of A, C, G, U)\n");
  EXPECT_EQ(out, "");
  // rnapot counts none of it as RNA but with --old-dna-as-rna, as the bundled
  // potential was counted.
  const std::string rnapot = bin("tools/rnapot");
  EXPECT_EQ(run(rnapot + " " + dna_file, &out, &err), 1);
  EXPECT_EQ(err, "rnapot: " + dna_file + ": 4 DNA residues of old names (A, C, G, T) read as DNA, not as RNA\n"
                 "rnapot: " + dna_file + ": no nucleotide atom of a known residue; left out\n"
                 "rnapot: no complex counted\n");
  EXPECT_EQ(run(rnapot + " --old-dna-as-rna " + dna_file, &out, &err), 0) << err;

  // Old-style RNA scans as the same RNA of today's names.
  std::string old_rna = protein, new_rna;
  for (int i = 1; i <= 2; ++i) old_rna += old_nucleotide("G", 'R', i, true);
  new_rna = old_rna;
  for (char& ch : new_rna)
    if (ch == '*') ch = '\'';
  std::string want;
  ASSERT_EQ(run(rnamut + " " + potential + " " + temp_file(new_rna, ".pdb"), &want, &err), 0) << err;
  EXPECT_EQ(run(rnamut + " " + potential + " " + temp_file(old_rna, ".pdb"), &out, &err), 0) << err;
  EXPECT_EQ(out, want);
  EXPECT_NE(out, "");
}

// The Cα trace that the prefilter and the groups read: the first CA of each
// residue whose three coordinate fields each hold one whole number.
TEST(CaTrace, FirstUsableCaOfEachResidueOfTheFirstModel) {
  auto line = [](const char* record, const char* name, const char* res, int seq, const char* x, const char* y,
                 const char* z) {
    AtomRecord a(name, res, 'A', seq, 0, 0, 0);
    a.record = record;
    a.serial = seq;
    a.xtext = x;
    a.ytext = y;
    a.ztext = z;
    return pdb_line(a);
  };
  const std::string text = line("ATOM", " N  ", "MET", 1, "0.500", "1.000", "2.000") +
                           line("ATOM", " CA ", "MET", 1, "1.500", "-2.250", "3.000") +
                           line("ATOM", " CA ", "MET", 1, "9.000", "9.000", "9.000") +      // not the first
                           line("ATOM", " CA ", "LYS", 2, "1.5abc", "0.000", "0.000") +     // text after the number
                           line("ATOM", " CA ", "LYS", 2, "4.000", "5.000", "6.000") +      // the residue's usable CA
                           line("ATOM", " CA ", "GLY", 3, "1.0 2.0", "0.000", "0.000") +    // two numbers in a field
                           line("ATOM", " CA ", "SER", 4, "", "0.000", "0.000") +           // an empty field
                           line("ATOM", " CA ", "ALA", 5, "nan", "0.000", "0.000") +        // not finite
                           line("HETATM", " CA ", "MSE", 6, "7.000", "7.000", "7.000") +    // not ATOM
                           line("ATOM", " CA ", "VAL", 7, "+-1.000", "0.000", "0.000") +    // two signs
                           line("ATOM", " CA ", "TRP", 7, "-10.125", "20.000", "+30.000") +
                           "ENDMDL\n" + line("ATOM", " CA ", "CYS", 8, "1.000", "1.000", "1.000");
  const ChainTrace c = read_chain_trace(temp_file(text, ".pdb"));
  EXPECT_EQ(c.sequence, "MKW");
  const CaTrace want = {{1.5, -2.25, 3.0}, {4.0, 5.0, 6.0}, {-10.125, 20.0, 30.0}};
  EXPECT_EQ(c.ca, want);
  EXPECT_EQ(read_ca_trace(temp_file(text, ".pdb")), want);
  EXPECT_TRUE(read_chain_trace("/nonexistent/x.pdb").ca.empty());
}
