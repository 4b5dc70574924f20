// rnapredict's outputs as a user opens them: the model files in a viewer's
// reader and in the project's own, the PyMOL view run headless, the plot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <gemmi/pdb.hpp>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scoring/potential.h"
#include "testutil.h"
#include "outputs/model_file.h"
#include "predict/predict.h"
#include "outputs/label_layout.h"
#include "outputs/scores_plot.h"
#include "outputs/view_script.h"
#include "app/spawn.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& rel) { return std::string(RNA_BIN_DIR) + rel; }
const std::string potential = std::string(RNA_DATA_DIR) + "potential.txt";
// An ATOM line; element "" leaves columns 77-78 blank.
std::string atom(const char* name, char alt, const char* res, char chain, const char* num, double x, double y,
                 double z, double occ, double b, const char* element, const char* record = "ATOM  ") {
  AtomRecord a(name, res, chain, 0, x, y, z);
  a.record = record;
  a.altloc = alt;
  a.number_text = num;
  a.occupancy = occ;
  a.bfactor = b;
  a.element = element;
  return pdb_line(a);
}

// A query of two chains with an insertion code, an alternate location, a
// water and lines without element columns; a template RNA of two chains
// with its own numbers and OP1/OP2 names, placed against residues 2A and 11
// once the query is moved by the transform below.
struct Complex {
  std::string query, rna;
};

Complex complex_fixture() {
  Complex c;
  c.query += atom(" N  ", ' ', "LYS", 'A', "   1 ", 0.0, 0.0, 0.0, 1.00, 11.0, "N");
  c.query += atom(" CA ", ' ', "LYS", 'A', "   1 ", 1.4, 0.0, 0.0, 1.00, 12.0, "C");
  c.query += atom(" CA ", ' ', "ALA", 'A', "   2 ", 5.0, 0.0, 0.0, 1.00, 13.0, "");
  c.query += atom(" CA ", 'A', "ARG", 'A', "   2A", 8.0, 1.0, 0.0, 0.60, 14.0, "C");
  c.query += atom(" CA ", 'B', "ARG", 'A', "   2A", 8.5, 1.5, 0.0, 0.40, 15.0, "C");
  c.query += atom(" CZ ", ' ', "ARG", 'A', "   2A", 9.0, 3.0, 0.0, 1.00, 16.0, "C");
  c.query += atom(" O  ", ' ', "HOH", 'A', " 301 ", 30.0, 30.0, 30.0, 1.00, 40.0, "O", "HETATM");
  c.query += atom(" CA ", ' ', "GLY", 'A', "   3 ", 12.0, 0.0, 0.0, 1.00, 17.0, "C");
  c.query += atom(" CA ", ' ', "SER", 'B', "  10 ", 0.0, 10.0, 0.0, 1.00, 18.0, "C");
  c.query += atom(" OG ", ' ', "SER", 'B', "  10 ", 0.0, 11.5, 0.0, 1.00, 19.0, "O");
  c.query += atom(" CA ", ' ', "LYS", 'B', "  11 ", 4.0, 10.0, 0.0, 1.00, 20.0, "C");
  c.query += atom(" NZ ", ' ', "LYS", 'B', "  11 ", 4.0, 12.0, 0.0, 1.00, 21.0, "N");
  // The transform below turns the query by 90 degrees about z and shifts it
  // by (1, 2, 3): a query point (x, y, z) lands at (1 - y, 2 + x, 3 + z).
  auto at = [](double x, double y, double z, double* p) {
    p[0] = 1 - y;
    p[1] = 2 + x;
    p[2] = 3 + z;
  };
  double p[3], r[3];
  at(9.0, 3.0, 0.0, p);  // 3 A out from CZ of 2A along z
  c.rna += atom(" P  ", ' ', "  G", 'R', "   5 ", p[0], p[1], p[2] + 3.0, 1.00, 30.0, "P");
  c.rna += atom(" OP1", ' ', "  G", 'R', "   5 ", p[0] + 1.2, p[1], p[2] + 3.5, 1.00, 31.0, "O");
  c.rna += atom(" OP2", ' ', "  G", 'R', "   5 ", p[0] - 1.2, p[1], p[2] + 3.5, 1.00, 32.0, "O");
  c.rna += atom(" P  ", ' ', "  U", 'R', "   6 ", p[0] + 20, p[1] + 20, p[2] + 20, 1.00, 33.0, "");
  at(4.0, 12.0, 0.0, r);  // beside NZ of 11
  c.rna += atom(" P  ", ' ', "  A", 'S', " 100 ", r[0], r[1], r[2] - 3.2, 1.00, 34.0, "P");
  return c;
}

TMalignResult turn_and_shift() {
  TMalignResult a;
  const double m[3][4] = {{1.0, 0, -1, 0}, {2.0, 1, 0, 0}, {3.0, 0, 0, 1}};
  memcpy(a.m, m, sizeof m);
  a.tmscore = "0.75";
  a.tm = 0.75;
  a.rmsd = "1.23";
  a.aligned = "6";
  a.seqid = "0.333";
  a.seq_id = 0.333;
  return a;
}

struct Written {
  std::string text, path;
};

Written write_model_of(const Query& qq, const std::string& rna_path, const TMalignResult& aln, const std::string& qname,
                       const std::string& tname) {
  Written w;
  w.path = temp_file("", ".pdb");
  FILE* f = fopen(w.path.c_str(), "w");
  std::string why;
  ModelInfo info{1, qname, tname, &aln, -1.25};
  info.read = &qq.read;
  EXPECT_TRUE(write_model_file(qq, rna_path, info, f, &why)) << why;
  fclose(f);
  w.text = read_file(w.path);
  return w;
}

}  // namespace

// What the record leaves out of a user's query is counted by kind, for the
// model files and summary.json; a second model is said to be unread.
TEST(ModelFile, TheReadOfTheQuerySaysWhatItLeftOut) {
  load_prtypes();
  const std::string text =
      "MODEL        1\n" + atom(" N  ", ' ', "MET", 'A', "   1 ", 0.0, 0.0, 0.0, 1.00, 10.0, "N") +
      atom(" CA ", ' ', "MET", 'A', "   1 ", 1.4, 0.0, 0.0, 1.00, 10.0, "C") +
      atom("SE  ", ' ', "MET", 'A', "   1 ", 2.0, 1.0, 0.0, 1.00, 10.0, "SE") +  // a selenomethionine as MET
      atom(" H  ", ' ', "MET", 'A', "   1 ", 0.0, 1.0, 0.0, 1.00, 10.0, "H") +
      atom(" CA ", ' ', "GLY", 'A', "   2 ", 5.0, 0.0, 0.0, 1.00, 10.0, "C") +
      atom(" OXT", ' ', "GLY", 'A', "   2 ", 6.0, 0.0, 0.0, 1.00, 10.0, "O") +
      atom(" CA ", ' ', "MSE", 'A', "   3 ", 9.0, 0.0, 0.0, 1.00, 10.0, "C", "HETATM") +
      atom("SE  ", ' ', "MSE", 'A', "   3 ", 9.0, 2.0, 0.0, 1.00, 10.0, "SE", "HETATM") +
      atom(" CA ", ' ', "XYZ", 'A', "   4 ", 13.0, 0.0, 0.0, 1.00, 10.0, "C") + "ENDMDL\nMODEL        2\n" +
      atom(" CA ", ' ', "GLY", 'A', "   2 ", 5.0, 0.0, 0.0, 1.00, 10.0, "C") + "ENDMDL\n";
  const std::string path = temp_file(text, ".pdb");
  Query qq;
  testing::internal::CaptureStderr();
  read_query(path, qq);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("holds several models; the first is used\n"), std::string::npos) << err;
  EXPECT_TRUE(qq.read.first_of_several_models);
  const struct { const char* what; size_t records; std::vector<std::string> examples; } expect[] = {
      {"HETATM records", 2, {"MSE"}},
      {"records of residues the type library lacks", 1, {"XYZ"}},
      {"atoms their residue types lack", 1, {"MET SE"}},
      {"hydrogens, OXT, OP3 and records without three coordinates", 2, {}},
  };
  ASSERT_EQ(qq.read.left_out.size(), std::size(expect));
  for (size_t k = 0; k < std::size(expect); ++k) {
    SCOPED_TRACE(expect[k].what);
    EXPECT_EQ(qq.read.left_out[k].what, expect[k].what);
    EXPECT_EQ(qq.read.left_out[k].records, expect[k].records);
    EXPECT_EQ(qq.read.left_out[k].examples, expect[k].examples);
  }
  FILE* f = tmpfile();
  ModelInfo info{1, path, "T", nullptr, 0.0};
  info.read = &qq.read;
  write_model_records(f, *qq.mol, qq.mol->nres, qq.extras, info);
  rewind(f);
  std::string written;
  for (int ch; (ch = fgetc(f)) != EOF;) written += static_cast<char>(ch);
  fclose(f);
  EXPECT_NE(written.find("REMARK 999 QUERY: THE FIRST OF ITS SEVERAL MODELS\n"), std::string::npos) << written;
  EXPECT_NE(written.find("REMARK 999 LEFT OUT OF THE QUERY: 1 ATOMS THEIR RESIDUE TYPES LACK (MET SE);\n"),
            std::string::npos) << written;
}

TEST(ModelFile, GemmiReadsTheQueryAndTemplateLabelsAndTheMovedCoordinates) {
  load_prtypes();
  const Complex c = complex_fixture();
  Query qq;
  ASSERT_EQ(load_query(temp_file(c.query, ".pdb"), qq, true), "");
  const std::string rna_path = temp_file(c.rna, ".pdb");
  const TMalignResult aln = turn_and_shift();
  std::string why;
  const std::unique_ptr<Molecule> model = build_model(qq, rna_path, aln, &why);
  ASSERT_TRUE(model) << why;
  const Written w = write_model_of(qq, rna_path, aln, "q.pdb", "T1_R");
  // What the model lacks of the query's file, and why.
  EXPECT_NE(w.text.find("REMARK 999 LEFT OUT OF THE QUERY: 1 HETATM RECORDS (HOH); LIGANDS,"), std::string::npos)
      << w.text;
  EXPECT_NE(w.text.find("REMARK 999 LEFT OUT OF THE QUERY: 1 RECORDS OF ALTERNATE CONFORMERS; OF EACH\n"),
            std::string::npos) << w.text;
  EXPECT_EQ(w.text.find("SEVERAL MODELS"), std::string::npos);

  const gemmi::Structure st = gemmi::read_pdb_string(w.text, "model");
  ASSERT_EQ(st.models.size(), 1u);
  const gemmi::Model& gm = st.models[0];
  // Residue by residue, in the record's order: the query's (the water is not
  // in the record), then the template's RNA.
  const struct { const char* chain; int num; char icode; const char* name; } expect[] = {
      {"A", 1, ' ', "LYS"}, {"A", 2, ' ', "ALA"}, {"A", 2, 'A', "ARG"}, {"A", 3, ' ', "GLY"},
      {"B", 10, ' ', "SER"}, {"B", 11, ' ', "LYS"}, {"R", 5, ' ', "G"}, {"R", 6, ' ', "U"}, {"S", 100, ' ', "A"},
  };
  std::vector<std::string> chains;
  size_t k = 0, ir = 0;
  for (const gemmi::Chain& ch : gm.chains) {
    chains.push_back(ch.name);
    for (const gemmi::Residue& res : ch.residues) {
      ASSERT_LT(k, std::size(expect));
      EXPECT_EQ(ch.name, expect[k].chain) << k;
      EXPECT_EQ(*res.seqid.num, expect[k].num) << k;
      EXPECT_EQ(res.seqid.icode, expect[k].icode) << k;
      EXPECT_EQ(res.name, expect[k].name) << k;
      // The atoms of the record's slots with coordinates, moved.
      std::vector<int> slots;
      for (int ia = 0; ia < model->natm[ir]; ++ia)
        if (model->isxyz[ir][ia]) slots.push_back(ia);
      ASSERT_EQ(res.atoms.size(), slots.size()) << k;
      for (size_t a = 0; a < slots.size(); ++a) {
        const double* x = model->xyz[ir][slots[a]];
        EXPECT_NEAR(res.atoms[a].pos.x, x[0], 5e-4);
        EXPECT_NEAR(res.atoms[a].pos.y, x[1], 5e-4);
        EXPECT_NEAR(res.atoms[a].pos.z, x[2], 5e-4);
      }
      ++k;
      ++ir;
    }
  }
  EXPECT_EQ(k, std::size(expect));
  EXPECT_EQ(chains, (std::vector<std::string>{"A", "B", "R", "S"}));

  // Occupancy, B-factor, element and altloc of the line that filled the
  // slot: of alternate locations the one of the highest occupancy (A at 0.60
  // before B at 0.40), not the last.
  const gemmi::Residue& arg = gm.chains[0].residues[2];
  const gemmi::Atom* ca = arg.find_atom("CA", '*');
  ASSERT_TRUE(ca);
  EXPECT_NEAR(ca->occ, 0.60, 1e-6);
  EXPECT_NEAR(ca->b_iso, 14.0, 1e-6);
  EXPECT_EQ(ca->altloc, 'A');
  EXPECT_NEAR(ca->pos.x, 0.0, 5e-4);  // (8.0, 1.0, 0.0) moved
  EXPECT_NEAR(ca->pos.y, 10.0, 5e-4);
  EXPECT_EQ(arg.atoms.size(), 2u);
  EXPECT_EQ(gm.chains[0].residues[1].atoms[0].element, gemmi::El::C);  // blank in the query: from the name
  const gemmi::Residue& g = gm.chains[2].residues[0];
  EXPECT_TRUE(g.find_atom("OP1", '*') && g.find_atom("OP2", '*'));
  EXPECT_NEAR(g.find_atom("OP2", '*')->b_iso, 32.0, 1e-6);
  EXPECT_EQ(g.find_atom("OP1", '*')->element, gemmi::El::O);

  // The layout itself: remarks, 80-column records, a TER closing each chain, END.
  const std::vector<std::string> lines = lines_of(w.text);
  std::vector<std::string> ters;
  for (const std::string& l : lines) {
    if (l.compare(0, 4, "ATOM") == 0) {
      EXPECT_EQ(l.size(), 80u) << l;
    }
    if (l.compare(0, 3, "TER") == 0) ters.push_back(l.substr(17, 10));
  }
  EXPECT_EQ(ters, (std::vector<std::string>{"GLY A   3 ", "LYS B  11 ", "  U R   6 ", "  A S 100 "}));
  EXPECT_EQ(lines.back(), "END");
  const std::string head = w.text.substr(0, w.text.find("ATOM"));
  for (const char* s : {"REMARK 999 QUERY q.pdb\n", "REMARK 999 TEMPLATE T1_R\n", "TM-SCORE 0.75", "RMSD 1.23",
                        "SEQUENCE IDENTITY 0.333", "INTERFACE ENERGY -1.2"})
    EXPECT_NE(head.find(s), std::string::npos) << s << "\n" << head;
}

TEST(ModelFile, TheProjectsReadersReadItAsTheRecord) {
  load_prtypes();
  initEobs(potential);
  const Complex c = complex_fixture();
  Query qq;
  ASSERT_EQ(load_query(temp_file(c.query, ".pdb"), qq), "");
  const std::string rna_path = temp_file(c.rna, ".pdb");
  const TMalignResult aln = turn_and_shift();
  std::string why;
  std::unique_ptr<Molecule> model = build_model(qq, rna_path, aln, &why);
  ASSERT_TRUE(model) << why;
  const double energy = model->score();
  const std::vector<int> binding = model_binding(*model, qq.mol->nres);
  ASSERT_EQ(binding, (std::vector<int>{2, 5}));  // R2A and K11
  const Written w = write_model_of(qq, rna_path, aln, "q.pdb", "T1_R");

  Molecule back;
  back.rdpdb(w.text);
  ASSERT_EQ(back.nres, model->nres);
  for (int ir = 0; ir < back.nres; ++ir) EXPECT_EQ(back.reskey[ir].view(), model->reskey[ir].view()) << ir;
  back.determineRNA();
  char a[32], b[32];
  snprintf(a, sizeof a, "%.1f", back.score());
  snprintf(b, sizeof b, "%.1f", energy);
  EXPECT_STREQ(a, b);
  EXPECT_NE(energy, 0.0);

  const std::string bindres = bin("bindres/bindres");
  if (access(bindres.c_str(), X_OK) != 0) GTEST_SKIP() << "bindres is not built";
  std::string out;
  ASSERT_EQ(run(bindres + " " + q(w.path) + " /dev/null", &out), 0);
  EXPECT_EQ(out, "R2A K11 #nres: 6\n");
}

TEST(ModelFile, NamesCannotAddRecords) {
  load_prtypes();
  const Complex c = complex_fixture();
  Query qq;
  ASSERT_EQ(load_query(temp_file(c.query, ".pdb"), qq), "");
  const std::string rna_path = temp_file(c.rna, ".pdb");
  const TMalignResult aln = turn_and_shift();
  const struct { std::string name, shown; } cases[] = {
      {"a\nATOM      1  CA  GLY Z   1       0.000   0.000   0.000", "a\\x0AATOM"},
      {"back\\slash\r\t\"q\";", "back\\\\slash\\x0D\\x09\"q\";"},
      {"caf\xc3\xa9", "caf\\xC3\\xA9"},
      {std::string(200, 'n'), std::string(69, 'n')},
  };
  for (const auto& t : cases) {
    const Written w = write_model_of(qq, rna_path, aln, t.name, "T");
    size_t atoms = 0;
    for (const std::string& l : lines_of(w.text)) {
      EXPECT_LE(l.size(), 80u) << l;
      const std::string rec = l.substr(0, 6);
      EXPECT_TRUE(rec == "REMARK" || rec == "ATOM  " || rec == "TER   " || rec == "END") << l;
      atoms += rec == "ATOM  ";
    }
    EXPECT_EQ(atoms, 15u);
    EXPECT_NE(w.text.find(t.shown), std::string::npos) << w.text.substr(0, 400);
  }
}

// A predicted model's low-confidence residues are in the model, moved with
// the rest, at occupancy 0, and the REMARKs say that the counts above are of
// the others and what the low-confidence residues would add.
TEST(ModelFile, LowConfidenceResiduesAreMovedAndMarked) {
  load_prtypes();
  initEobs(potential);
  const Complex c = complex_fixture();
  Query qq;
  ASSERT_EQ(load_query(temp_file(c.query, ".pdb"), qq, true), "");
  const std::string rna_path = temp_file(c.rna, ".pdb");
  const TMalignResult aln = turn_and_shift();
  // Chain B (S10, K11) below the cut; K11's CA and NZ are within 4.5 A of
  // the RNA, no atom within 2.0 A.
  const std::vector<bool> low = {false, false, false, false, true, true};
  const std::vector<double> probability = {0.1, 0.2, 0.9, 0.3, 0.0, 0.0};
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "model 1" : "model 2");
    ModelInfo info{first ? 1 : 2, "q.pdb", "T", &aln, -1.25};
    info.probability = first ? &probability : nullptr;
    info.low_confidence = &low;
    info.plddt_cut = 70;
    const std::string path = temp_file("", ".pdb");
    FILE* f = fopen(path.c_str(), "w");
    std::string why;
    ASSERT_TRUE(write_model_file(qq, rna_path, info, f, &why)) << why;
    fclose(f);
    const std::string text = read_file(path);
    for (const char* s : {"REMARK 999 PREDICTED MODEL: 2 OF 6 QUERY RESIDUES ARE BELOW PLDDT 70 (LOW\n",
                          "REMARK 999 ENERGY, CLASHES AND INTERFACE ABOVE: OF THE 4 RESIDUES AT PLDDT 70 OR\n"
                          "REMARK 999 ABOVE; THE LOW-CONFIDENCE RESIDUES WOULD ADD 0 ATOM PAIRS CLOSER THAN\n"
                          "REMARK 999 2.0 A AND 2 CLOSER THAN 4.5 A\n",
                          first ? "REMARK 999 QUERY B-FACTORS: THE PROBABILITY THAT THE RESIDUE BINDS RNA, 0.00\n"
                                : "REMARK 999 QUERY B-FACTORS: THE PLDDT OF THE PREDICTED MODEL, AS IN THE QUERY\n"})
      EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
    const gemmi::Structure st = gemmi::read_pdb_string(text, "model");
    const gemmi::Model& gm = st.models[0];
    ASSERT_GE(gm.chains.size(), 2u);
    const gemmi::Residue& k11 = gm.chains[1].residues[1];
    ASSERT_EQ(k11.name, "LYS");
    // (4, 12, 0) moved by the transform: (1 - y, 2 + x, 3 + z).
    const gemmi::Atom* nz = k11.find_atom("NZ", '*');
    ASSERT_TRUE(nz);
    EXPECT_NEAR(nz->pos.x, -11.0, 5e-4);
    EXPECT_NEAR(nz->pos.y, 6.0, 5e-4);
    EXPECT_NEAR(nz->pos.z, 3.0, 5e-4);
    size_t ir = 0;
    for (const gemmi::Chain& ch : gm.chains) {
      if (ch.name != "A" && ch.name != "B") continue;
      for (const gemmi::Residue& r : ch.residues) {
        for (const gemmi::Atom& a : r.atoms) {
          EXPECT_EQ(a.occ == 0.0f, low[ir]) << ch.name << *r.seqid.num;
          // Model 1: the probability, 0 below the cut.
          if (first) {
            EXPECT_NEAR(a.b_iso, probability[ir], 1e-6) << ch.name << *r.seqid.num;
          }
        }
        ++ir;
      }
    }
    EXPECT_EQ(ir, low.size());
    // The others keep the file's own B-factors, a predicted model's confidence.
    if (!first) {
      EXPECT_NEAR(nz->b_iso, 21.0, 1e-6);
    }
  }
}

namespace {

// The pixels of a PNG of 8-bit channels (grey, RGB, palette, RGBA): how many
// distinct colours, and the share of pixels unlike the top-left one.
struct PngStats {
  bool ok = false;
  unsigned width = 0, height = 0;
  size_t colours = 0;
  double foreground = 0.0;
};

PngStats png_stats(const std::string& path) {
  PngStats st;
  const std::string b = read_file(path);
  if (b.size() < 8 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return st;
  auto u32 = [&](size_t at) {
    return (unsigned(static_cast<unsigned char>(b[at])) << 24) | (unsigned(static_cast<unsigned char>(b[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(b[at + 2])) << 8) | unsigned(static_cast<unsigned char>(b[at + 3]));
  };
  std::string idat, palette;
  int depth = 0, type = 0;
  for (size_t at = 8; at + 8 <= b.size();) {
    const size_t n = u32(at);
    const std::string kind = b.substr(at + 4, 4);
    if (at + 12 + n > b.size()) return st;
    if (kind == "IHDR") {
      st.width = u32(at + 8);
      st.height = u32(at + 12);
      depth = static_cast<unsigned char>(b[at + 16]);
      type = static_cast<unsigned char>(b[at + 17]);
    } else if (kind == "PLTE") {
      palette = b.substr(at + 8, n);
    } else if (kind == "IDAT") {
      idat += b.substr(at + 8, n);
    }
    at += 12 + n;
  }
  const int channels = type == 0 ? 1 : type == 2 ? 3 : type == 3 ? 1 : type == 4 ? 2 : 4;
  if (depth != 8 || st.width == 0) return st;
  const size_t stride = size_t(st.width) * channels;
  std::string raw((stride + 1) * st.height, '\0');
  uLongf len = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      len != raw.size())
    return st;
  std::vector<unsigned char> px(stride * st.height), prev(stride, 0);
  for (unsigned y = 0; y < st.height; ++y) {
    const unsigned char f = raw[y * (stride + 1)];
    unsigned char* row = &px[y * stride];
    for (size_t x = 0; x < stride; ++x) {
      const int a = x >= size_t(channels) ? row[x - channels] : 0, up = prev[x],
                c = x >= size_t(channels) ? prev[x - channels] : 0;
      const unsigned char v = raw[y * (stride + 1) + 1 + x];
      int add = 0;
      if (f == 1) add = a;
      else if (f == 2) add = up;
      else if (f == 3) add = (a + up) / 2;
      else if (f == 4) {
        const int p = a + up - c, pa = abs(p - a), pb = abs(p - up), pc = abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
      }
      row[x] = static_cast<unsigned char>(v + add);
    }
    prev.assign(row, row + stride);
  }
  std::set<std::string> seen;
  size_t fore = 0;
  const std::string bg(reinterpret_cast<const char*>(px.data()), channels);
  for (size_t i = 0; i < px.size(); i += channels) {
    std::string c(reinterpret_cast<const char*>(&px[i]), channels);
    if (type == 3 && palette.size() >= 3u * static_cast<unsigned char>(c[0]) + 3)
      c = palette.substr(3u * static_cast<unsigned char>(c[0]), 3);
    seen.insert(c);
    fore += std::string(reinterpret_cast<const char*>(&px[i]), channels) != bg;
  }
  st.colours = seen.size();
  st.foreground = double(fore) / (px.size() / channels);
  st.ok = true;
  return st;
}

// PyMOL run headless from dir: "" when Debian's pymol is not installed.
std::string pymol_command() {
  const std::string p = find_in_path("pymol");
  if (p.empty()) return "";
  // Debian's wrapper runs "python3 -m pymol": the python3 beside it, not
  // one that comes first on PATH without PyMOL.
  return "PATH=" + q(fs::path(p).parent_path().string()) + ":\"$PATH\" " + q(p) + " -cq";
}

std::string atom_line(int serial, const char* name, const char* res, char chain, int num, double x, double y, double z) {
  AtomRecord a(name, res, chain, num, x, y, z);
  a.serial = serial;
  a.bfactor = 20;
  const char element[] = {name[1], '\0'};
  a.element = element;
  return pdb_line(a);
}

// A helix of 16 residues with backbone atoms, and two nucleotides at radius
// r beside residues 6 and 13 (5.5: touching them; far out: no contact; near
// the axis: a clash); shifted by tx.
std::pair<std::string, std::string> small_complex(double tx, double r = 5.5) {
  static const char* const names[] = {"LYS", "ALA", "ARG", "GLY", "SER", "LYS", "ALA", "LEU",
                                      "GLU", "ARG", "ALA", "LYS", "SER", "ALA", "LEU", "ARG"};
  std::string prot, rna;
  int serial = 0;
  for (int i = 0; i < 16; ++i) {
    const double a = 100.0 * i * M_PI / 180;
    const double x = 2.3 * cos(a) + tx, y = 2.3 * sin(a), z = 1.5 * i;
    prot += atom_line(++serial, " N  ", names[i], 'A', i + 1, x - 0.5, y + 0.3, z - 0.6);
    prot += atom_line(++serial, " CA ", names[i], 'A', i + 1, x, y, z);
    prot += atom_line(++serial, " C  ", names[i], 'A', i + 1, x + 0.5, y - 0.3, z + 0.6);
    prot += atom_line(++serial, " O  ", names[i], 'A', i + 1, x + 1.2, y - 0.8, z + 0.9);
  }
  for (const int at : {5, 12}) {
    const double a = 100.0 * at * M_PI / 180;
    rna += atom_line(++serial, " P  ", at == 5 ? "  G" : "  U", 'R', at, r * cos(a) + tx, r * sin(a), 1.5 * at);
  }
  return {prot, rna};
}

bool have_tmalign() { return !find_in_path("TMalign").empty(); }

}  // namespace

TEST(View, RunsHeadlessFromAnywhereAndNoNameBecomesACommand) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const std::string pymol = pymol_command();
  if (pymol.empty()) GTEST_SKIP() << "PyMOL is not installed (Debian package pymol)";
  // Templates and a query whose names would be PyMOL commands, Python code
  // or gnuplot code if written into a script as they are.
  const std::string lib = temp_dir();
  fs::create_directories(lib + "protein");
  fs::create_directories(lib + "rna");
  const std::vector<std::string> names = {"t\nsystem touch PWNED1", "a\"b;system touch PWNED2;'c", "back\\slash\\'\")",
                                          "x`touch PWNED3`$(touch PWNED4)"};
  for (const std::string& n : names) {
    const auto [prot, rna] = small_complex(10.0);
    std::ofstream(lib + "protein/" + n + ".pdb") << prot;
    std::ofstream(lib + "rna/" + n + ".pdb") << rna;
  }
  const std::string qdir = temp_dir();
  const std::string query = qdir + "q;\nsystem touch PWNED5\n.pdb";
  std::ofstream(query) << small_complex(0.0).first;
  const std::string out = temp_dir() + "out";
  std::string err;
  ASSERT_EQ(run(bin("tools/rnapredict") + " -n 4 --view-labels 1 -l " + q(lib) + " -o " + q(out) + " " + q(query),
                nullptr, &err),
            0)
      << err;
  size_t npredicted = 0;
  for (const std::string& l : lines_of(read_file(out + "/residues.tsv")))
    if (!l.empty() && l[0] != '#') {
      size_t at = 0;
      for (int k = 0; k < 5; ++k) at = l.find('\t', at) + 1;
      npredicted += l.compare(at, 2, "1\t") == 0;
    }
  ASSERT_GT(npredicted, 1u);  // more than are labelled
  // PyMOL would end the one command of the view at a semicolon.
  EXPECT_EQ(read_file(out + "/view.pml").find(';'), std::string::npos);
  // The view, moved with its models elsewhere, run from yet another folder,
  // then a probe of what it shows.
  const std::string moved = temp_dir() + "moved";
  fs::rename(out, moved);
  const std::string cwd = temp_dir();
  const std::string png = temp_dir() + "view.png";
  const std::string probe = temp_file(
      "/from pymol import cmd\n"
      "/labels = []\n"
      "/cmd.iterate(\"model_1\", \"labels.append(label)\", space={\"labels\": labels})\n"
      "/print(\"probe: %d labelled, %d predicted, key %d\" % (sum(1 for l in labels if l), "
      "cmd.count_atoms(\"model_1_predicted and name CA\"), cmd.count_atoms(\"probability_key and name P*\")))\n",
      ".pml");
  std::string text;
  ASSERT_EQ(run("cd " + q(cwd) + " && " + pymol + " " + q(moved + "/view.pml") + " " + q(probe) + " -d " +
                    q("png " + png + ", width=480, height=360, ray=1") + " 2>&1",
                &text),
            0);
  // It loads silently: a line per model (two for model 1), then the
  // probe's line and what the png command says.
  const std::vector<std::string> said = lines_of(text);
  ASSERT_EQ(said.size(), 4u + 1 + 1 + 3) << text;
  EXPECT_EQ(said[0].rfind("rnapredict view: model_1 on ", 0), 0u) << text;
  EXPECT_EQ(said[1].rfind("    coloured by binding probability (probability_key), ", 0), 0u) << text;
  for (int k = 2; k <= 4; ++k) EXPECT_EQ(said[k].rfind("rnapredict view: model_", 0), 0u) << text;
  EXPECT_NE(text.find("model_3 on t\\nsystem touch PWNED1"), std::string::npos) << text;
  EXPECT_EQ(said[5], "probe: 1 labelled, " + std::to_string(npredicted) + " predicted, key 5") << text;
  EXPECT_EQ(said[6].rfind("PyMOL>png ", 0), 0u) << text;
  for (const std::string& d : {cwd, moved + "/", qdir, lib})
    for (int k = 1; k <= 5; ++k) EXPECT_FALSE(fs::exists(d + "PWNED" + std::to_string(k))) << d << k;
  const PngStats st = png_stats(png);
  ASSERT_TRUE(st.ok) << png;
  EXPECT_EQ(st.width, 480u);
  EXPECT_GT(st.colours, 20u);      // shaded cartoon, sticks and labels
  EXPECT_GT(st.foreground, 0.02);  // not all background
  EXPECT_LT(st.foreground, 0.95);  // the solid background shows
}

namespace {

// The helix of small_complex at confidence 90, then a coil of six glycines
// at confidence 30 stretched straight up from its last residue.
std::string predicted_helix() {
  std::string text;
  for (const std::string& l : lines_of(small_complex(0.0).first)) {
    std::string line = l;
    line.replace(60, 6, " 90.00");
    text += line + "\n";
  }
  int serial = 64;
  for (int i = 1; i <= 6; ++i) {
    const double z = 22.5 + 3.8 * i;
    for (const auto& [name, dx] : {std::pair<const char*, double>{" N  ", -0.5}, {" CA ", 0.0}, {" C  ", 0.5}}) {
      AtomRecord a(name, "GLY", 'A', 16 + i, 2.3 + dx, 0.0, z + 2 * dx);
      a.serial = ++serial;
      a.bfactor = 30;
      a.element = name[1] == 'N' ? "N" : "C";
      text += pdb_line(a);
    }
  }
  return text;
}

// The same atoms as an mmCIF model with the model-quality records.
std::string as_model_cif(const std::string& pdb) {
  std::string s = "data_model\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
                  "_atom_site.label_atom_id\n_atom_site.label_comp_id\n_atom_site.auth_asym_id\n"
                  "_atom_site.auth_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
                  "_atom_site.B_iso_or_equiv\n";
  int id = 0;
  for (const std::string& l : lines_of(pdb)) {
    if (l.compare(0, 4, "ATOM") != 0) continue;
    auto field = [&l](size_t at, size_t n) { return std::string(trim_blanks(std::string_view(l).substr(at, n))); };
    s += "ATOM " + std::to_string(++id) + " " + field(76, 2) + " " + field(12, 4) + " " + field(17, 3) + " A " +
         field(22, 4) + " " + field(30, 8) + " " + field(38, 8) + " " + field(46, 8) + " " + field(60, 6) + "\n";
  }
  return s + "#\nloop_\n_ma_qa_metric_local.ordinal_id\n_ma_qa_metric_local.metric_value\n1 90.0\n";
}

}  // namespace

// A predicted model as the query: every model holds its whole chain, the
// coil below the cut moved by the helix's superposition and at occupancy 0;
// summary.json says how the query was told to be a model, the cut and how
// many residues were left out. An ordinary query's outputs have neither.
TEST(ModelFile, APredictedQuerysModelsHoldItsWholeChain) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const std::string lib = temp_dir();
  fs::create_directories(lib + "protein");
  fs::create_directories(lib + "rna");
  for (const char* n : {"T1_A", "T2_A"}) {
    const auto [prot, rna] = small_complex(10.0);
    std::ofstream(lib + "protein/" + n + ".pdb") << prot;
    std::ofstream(lib + "rna/" + n + ".pdb") << rna;
  }
  const std::string pdb = predicted_helix();
  std::map<int, std::array<double, 3>> query_ca;
  for (const std::string& l : lines_of(pdb))
    if (l.compare(12, 4, " CA ") == 0)
      query_ca[atoi(l.substr(22, 4).c_str())] = {atof(l.substr(30, 8).c_str()), atof(l.substr(38, 8).c_str()),
                                                 atof(l.substr(46, 8).c_str())};
  const struct { const char* name; std::string query, options, recognised; } runs[] = {
      {"option", temp_file(pdb, ".pdb"), "--predicted-model", "[\"--predicted-model\"]"},
      {"mmCIF records", temp_file(as_model_cif(pdb), ".cif"), "", "[\"_ma_qa_metric\"]"},
      {"ordinary", temp_file(pdb, ".pdb"), "", ""},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    const std::string out = temp_dir() + "out";
    std::string err;
    ASSERT_EQ(run(bin("tools/rnapredict") + " -n 2 " + r.options + " -l " + q(lib) + " -o " + q(out) + " " +
                      q(r.query),
                  nullptr, &err),
              0)
        << err;
    const std::string summary = read_file(out + "/summary.json");
    const bool predicted = !r.recognised.empty();
    if (predicted)
      EXPECT_NE(summary.find("  \"predicted_model\": {\"recognised_by\": " + r.recognised +
                             ", \"plddt_cut\": 70, \"residues\": 22, \"low_confidence\": 6},\n"),
                std::string::npos)
          << summary;
    else
      EXPECT_EQ(summary.find("predicted_model"), std::string::npos) << summary;
    std::vector<std::string> models;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().filename().string().rfind("model_", 0) == 0) models.push_back(e.path().string());
    std::sort(models.begin(), models.end());
    ASSERT_EQ(models.size(), 2u);
    for (size_t m = 0; m < models.size(); ++m) {
      SCOPED_TRACE(models[m]);
      const std::string text = read_file(models[m]);
      EXPECT_EQ(text.find("PREDICTED MODEL: 6 OF 22 QUERY RESIDUES") != std::string::npos, predicted) << text;
      const gemmi::Structure st = gemmi::read_pdb_string(text, "model");
      const gemmi::Chain& ch = st.models[0].chains[0];
      ASSERT_EQ(ch.name, "A");
      ASSERT_EQ(ch.residues.size(), 22u) << text;
      for (const gemmi::Residue& res : ch.residues) {
        const int num = *res.seqid.num;
        const bool coil = num > 16;
        const gemmi::Atom* ca = res.find_atom("CA", '*');
        ASSERT_TRUE(ca);
        // The template is the helix moved by (10, 0, 0); the coil moves with it.
        const std::array<double, 3>& x = query_ca.at(num);
        EXPECT_NEAR(ca->pos.x, x[0] + 10.0, 0.01) << num;
        EXPECT_NEAR(ca->pos.y, x[1], 0.01) << num;
        EXPECT_NEAR(ca->pos.z, x[2], 0.01) << num;
        EXPECT_NEAR(ca->occ, predicted && coil ? 0.0 : 1.0, 1e-6) << num;
        // Model 2 keeps the file's B-factors: the confidence.
        if (m == 1 && predicted) {
          EXPECT_NEAR(ca->b_iso, coil ? 30.0 : 90.0, 1e-6) << num;
        }
      }
    }
    // A viewer selects the low-confidence residues by their occupancy.
    const std::string pymol = pymol_command();
    if (!predicted || pymol.empty()) continue;
    const std::string probe = temp_file("/from pymol import cmd\n/cmd.load(\"" + models[1] +
                                            "\", \"m\")\n/print(\"low: %d\" % cmd.count_atoms(\"m and segi QRY "
                                            "and q < 0.5 and b < 70\"))\n",
                                        ".pml");
    std::string said;
    ASSERT_EQ(run(pymol + " " + q(probe) + " 2>&1", &said), 0);
    EXPECT_EQ(said, "low: 18\n");  // the coil's 6 residues of 3 atoms
    // And view.pml sets them apart, as a selection of their own.
    const std::string after = temp_file("/from pymol import cmd\n/print(\"selected: %d\" % "
                                        "cmd.count_atoms(\"model_1_low_confidence\"))\n",
                                        ".pml");
    ASSERT_EQ(run(pymol + " " + q(out + "/view.pml") + " " + q(after) + " 2>&1", &said), 0);
    EXPECT_NE(said.find("    below pLDDT 70, not searched nor called: dark grey (model_1_low_confidence)\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("selected: 18\n"), std::string::npos) << said;
  }
}

TEST(ScoresPlot, TheUsefulEnergyRange) {
  const struct {
    std::vector<double> energies;
    std::vector<size_t> nbinding;
    size_t top;
    double cap, lo, hi;
    size_t above, others_unbound, others_above;
  } cases[] = {
      // Clashes far above the band of the best: clipped at 0 + half the span.
      {{-12, -10, -8, -5, -1, -0.5, 0.0, 58, 61}, {3, 3, 2, 2, 1, 1, 0, 5, 5}, 5, 6.0, -12.96, 6.96, 2, 1, 2},
      // All within: nothing clipped, the axis ends a little above the highest.
      {{-7.5, -3.0}, {11, 6}, 5, 3.75, -8.1, 0.6, 0, 0, 0},
      // One template, and a span of at least 2.
      {{-0.4}, {2}, 5, 1.0, -0.56, 0.16, 0, 0, 0},
      // A chosen model that clashes widens the range to hold it.
      {{-2, 30}, {1, 4}, 2, 46.0, -4.56, 32.56, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const ScoresPlot p = plan_scores_plot(c.energies, c.nbinding, c.top);
    EXPECT_NEAR(p.cap, c.cap, 1e-9) << c.energies.size();
    EXPECT_NEAR(p.lo, c.lo, 1e-9) << c.energies.size();
    EXPECT_NEAR(p.hi, c.hi, 1e-9) << c.energies.size();
    EXPECT_EQ(p.above, c.above);
    EXPECT_EQ(p.others_unbound, c.others_unbound);
    EXPECT_EQ(p.others_above, c.others_above);
  }
}

TEST(ScoresPlot, ThePartsSumToTheCombinedScore) {
  HitEvidence e;
  e.tm = 0.62;
  e.energy = -7.5;
  e.tolerant_energy = -9.0;
  e.contact_pairs = 40;
  e.contact = {1, 2, 3, 7};
  e.transfer = {2, 3, 4};
  e.structure_lift = 0.8;
  e.transfer_lift = -0.3;
  RankWeights w;
  w.bias = -0.25;
  for (int k = 0; k < nrank_terms; ++k) w.w[k] = 0.1 * (k + 1) * (k % 2 ? -1 : 1);
  const std::array<double, nscore_parts> parts = score_parts(e, 50, w);
  double sum = 0.0;
  for (double v : parts) sum += v;
  EXPECT_NEAR(sum, rank_score(e, 50, w), 1e-12);
  EXPECT_DOUBLE_EQ(parts[0], -0.25);      // the constant
  EXPECT_DOUBLE_EQ(parts[1], 0.1 * 0.62);  // the fold: the TM-score alone
}

// Labels placed for points that crowd, coincide or sit at the edges: none
// overlaps another or a marked point, all inside the area, each near its
// point, joined to it when it had to move away.
TEST(ScoresPlot, LabelsNeverOverlap) {
  const LabelBox area{0, 0, 400, 300};
  const double r = 7.0;
  const struct Case {
    const char* what;
    std::vector<PlotPoint> points;
    std::vector<PlotPoint> others;
    size_t placed;
  } cases[] = {
      {"copies of one template at one point", {{100, 150}, {100, 150}, {100, 150}, {100, 150}, {104, 152}}, {}, 5},
      {"at the corners", {{1, 1}, {399, 1}, {1, 299}, {399, 299}}, {}, 4},
      {"a crowd among other points",
       {{200, 150}, {206, 150}, {212, 150}, {200, 158}, {206, 158}, {212, 158}, {200, 142}, {206, 142}},
       {{220, 160}, {230, 150}, {190, 170}, {180, 150}},
       8},
      {"more than the area holds", std::vector<PlotPoint>(200, PlotPoint{200, 150}), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LabelRequest> requests;
    for (size_t i = 0; i < c.points.size(); ++i) requests.push_back({c.points[i], i < 9 ? 14.0 : 22.0, 16.0});
    const std::vector<LabelSpot> spots = place_labels(requests, area, r, c.others, 3.5);
    ASSERT_EQ(spots.size(), c.points.size());
    size_t placed = 0;
    for (size_t i = 0; i < spots.size(); ++i) {
      if (!spots[i].placed) continue;
      ++placed;
      const LabelBox& b = spots[i].box;
      EXPECT_TRUE(b.x0 >= area.x0 && b.y0 >= area.y0 && b.x1 <= area.x1 && b.y1 <= area.y1) << i;
      EXPECT_NEAR(b.x1 - b.x0, requests[i].width, 1e-9);
      for (size_t j = 0; j < spots.size(); ++j) {
        const PlotPoint& p = c.points[j];
        EXPECT_FALSE(b.overlaps({p.x - r, p.y - r, p.x + r, p.y + r})) << i << " hides point " << j;
        if (j != i && spots[j].placed) {
          EXPECT_FALSE(b.overlaps(spots[j].box)) << i << " on " << j;
        }
      }
      const double dx = std::max({b.x0 - c.points[i].x, 0.0, c.points[i].x - b.x1});
      const double dy = std::max({b.y0 - c.points[i].y, 0.0, c.points[i].y - b.y1});
      const double d = std::hypot(dx, dy);
      if (d < r + 3.0) {
        EXPECT_FALSE(spots[i].leader) << i << " at " << d;  // beside its point
      }
      if (d > r + 20.0) {
        EXPECT_TRUE(spots[i].leader) << i << " at " << d;  // away from it
      }
      if (c.placed) {
        EXPECT_LT(d, 60.0) << i;
      }
    }
    if (c.placed) {
      EXPECT_EQ(placed, c.placed);
    } else {
      EXPECT_LT(placed, c.points.size());  // some left out rather than piled up
    }
  }
}

TEST(View, LabelsTheMostProbablePredictedFirst) {
  const struct {
    std::vector<double> probability;
    std::vector<bool> predicted;
    std::vector<size_t> expect;
  } cases[] = {
      {{0.2, 0.9, 0.5, 0.95, 0.9}, {false, true, true, true, true}, {3, 1, 4, 2}},  // ties in residue order
      {{0.99, 0.1}, {false, true}, {1}},  // never a residue not predicted
      {{}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(most_probable(c.probability, c.predicted), c.expect);
}

// Copies of one group are written once, so the models written can skip
// ranks: those are what the picture rings, numbers and splits into parts.
TEST(ScoresPlot, MarksTheModelsWrittenNotTheFirstRanks) {
  std::vector<PlotModel> models;
  for (int i = 0; i < 6; ++i) models.push_back({0.8 - 0.05 * i, -10.0 + i, 0.5 - 0.05 * i, 12, {0.1, 0.2, 0.1, 0.1, 0.0}});
  const ScoresPicture p = plan_scores_picture(models, {0, 3, 4}, Rank::combined);
  EXPECT_EQ(p.shown, 3u);
  EXPECT_EQ(p.marked, (std::vector<size_t>{0, 3, 4}));
  ASSERT_EQ(p.labels.size(), 3u);
  const std::string script = scores_plot_script(p, models);
  EXPECT_NE(script.find("ranks = \"1 4 5\"\n"), std::string::npos) << script;
  // Each row of the data ends with its place among those marked.
  std::vector<std::string> places;
  bool in_rows = false;
  for (const std::string& line : lines_of(script)) {
    if (in_rows && line == "EOD") break;
    if (in_rows) places.push_back(line.substr(line.rfind(' ') + 1));
    in_rows = in_rows || line == "$models << EOD";
  }
  EXPECT_EQ(places, (std::vector<std::string>{"1", "0", "0", "2", "3", "0"}));
  if (find_in_path("gnuplot").empty()) GTEST_SKIP() << "gnuplot is not installed (Debian package gnuplot-nox)";
  const std::string dir = temp_dir();
  std::ofstream(dir + "scores.gp") << script;
  std::string err;
  EXPECT_EQ(run("gnuplot -c " + q(dir + "scores.gp") + " " + q(dir + "scores.png") + " 'a\nd\ne'", nullptr, &err), 0)
      << err;
  EXPECT_TRUE(png_stats(dir + "scores.png").ok);
}

TEST(ScoresPlot, DrawnForOneTemplateAndManyNoneForNone) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  if (find_in_path("gnuplot").empty()) GTEST_SKIP() << "gnuplot is not installed (Debian package gnuplot-nox)";
  const struct { const char* name; double r; } all[] = {{"good", 5.5}, {"far", 60.0}, {"clash1", 0.4}, {"clash2", 0.6}};
  const struct { size_t ntemplates; std::string args; bool drawn; std::string expect; } cases[] = {
      {1, "", true, "nabove = 0\n"},                // one scored template: gnuplot 5.4 used to fail
      {4, "-n 1 --rank energy", true, "nabove = 2\n"},  // clashes clipped and counted
      {4, "--exclude ", false, ""},                 // no template
  };
  for (const auto& c : cases) {
    const std::string lib = temp_dir();
    fs::create_directories(lib + "protein");
    fs::create_directories(lib + "rna");
    for (size_t i = 0; i < c.ntemplates; ++i) {
      const auto [prot, rna] = small_complex(10.0, all[i].r);
      std::ofstream(lib + "protein/" + all[i].name + ".pdb") << prot;
      std::ofstream(lib + "rna/" + all[i].name + ".pdb") << rna;
    }
    const std::string query = temp_file(small_complex(0.0).first, ".pdb");
    const std::string out = temp_dir() + "out";
    std::string args = c.args;
    if (args == "--exclude ") args += "good --exclude far --exclude clash";
    std::string err;
    ASSERT_EQ(run(bin("tools/rnapredict") + " " + args + " -l " + q(lib) + " -o " + q(out) + " " + q(query), nullptr, &err),
              0) << err;
    EXPECT_EQ(err.find("gnuplot"), std::string::npos) << err;
    EXPECT_EQ(fs::exists(out + "/scores.png"), c.drawn) << c.args;
    EXPECT_EQ(fs::exists(out + "/scores.gp"), c.drawn) << c.args;
    if (!c.drawn) continue;
    EXPECT_NE(read_file(out + "/scores.gp").find(c.expect), std::string::npos) << read_file(out + "/scores.gp");
    const PngStats st = png_stats(out + "/scores.png");
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(st.width, 1200u);
    EXPECT_GT(st.colours, 3u);
    EXPECT_GT(st.foreground, 0.005);
  }
}
