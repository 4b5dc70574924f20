// rnapredict's outputs as a user opens them: the model files in a viewer's
// reader and in the project's own, the PyMOL view run headless, the plot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <gemmi/pdb.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scoring/potential.h"
#include "testutil.h"
#include "toolkit/model_file.h"
#include "toolkit/predict.h"
#include "toolkit/spawn.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& rel) { return std::string(RNA_BIN_DIR) + rel; }
const std::string potential = std::string(RNA_DATA_DIR) + "potential.txt";
std::string q(const std::string& s) { return "'" + s + "'"; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// An ATOM line; element "" leaves columns 77-78 blank.
std::string atom(const char* name, char alt, const char* res, char chain, const char* num, double x, double y,
                 double z, double occ, double b, const char* element, const char* record = "ATOM  ") {
  char buf[128];
  snprintf(buf, sizeof buf, "%s%5d %-4s%c%3s %c%5s   %8.3f%8.3f%8.3f%6.2f%6.2f          %2s\n", record, 1, name, alt,
           res, chain, num, x, y, z, occ, b, element);
  return buf;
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
  const ModelInfo info{1, qname, tname, &aln, -1.25};
  EXPECT_TRUE(write_model_file(qq, rna_path, info, f, &why)) << why;
  fclose(f);
  w.text = read_file(w.path);
  return w;
}

}  // namespace

TEST(ModelFile, GemmiReadsTheQueryAndTemplateLabelsAndTheMovedCoordinates) {
  load_prtypes();
  const Complex c = complex_fixture();
  Query qq;
  ASSERT_EQ(load_query(temp_file(c.query, ".pdb"), qq), "");
  const std::string rna_path = temp_file(c.rna, ".pdb");
  const TMalignResult aln = turn_and_shift();
  std::string why;
  const std::unique_ptr<Molecule> model = build_model(qq, rna_path, aln, &why);
  ASSERT_TRUE(model) << why;
  const Written w = write_model_of(qq, rna_path, aln, "q.pdb", "T1_R");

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

  // Occupancy, B-factor and element of the line that filled the slot (the
  // later alternate location), and of the source where it gives them.
  const gemmi::Residue& arg = gm.chains[0].residues[2];
  const gemmi::Atom* ca = arg.find_atom("CA", '*');
  ASSERT_TRUE(ca);
  EXPECT_NEAR(ca->occ, 0.40, 1e-6);
  EXPECT_NEAR(ca->b_iso, 15.0, 1e-6);
  EXPECT_EQ(ca->altloc, '\0');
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
