// rnapredict: the query's own residue names, binding residues of a moved
// model, the outputs, and the energies against rnascore's for the same
// alignments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "scoring/potential.h"
#include "common/text.h"
#include "testutil.h"
#include "app/cli.h"
#include "predict/predict.h"
#include "outputs/view_script.h"
#include "app/progress.h"
#include "sites/call.h"
#include "sites/trees.h"
#include "app/spawn.h"
#include "search/align.h"
#include "types/restype.h"
#include "common/escape.h"

namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& rel) { return std::string(RNA_BIN_DIR) + rel; }
const std::string rnapredict = bin("tools/rnapredict");
const std::string potential = std::string(RNA_DATA_DIR) + "potential.txt";

// The bundled call model; with_trees false: its logistic combination alone.
SiteTrees bundled_call_model(bool with_trees = true) {
  SiteTrees t;
  std::string why;
  EXPECT_TRUE(read_site_trees(bundled_call_trees(), t, &why)) << why;
  if (!with_trees) t.model.trees.clear();
  return t;
}

std::string atom(int serial, const char* name, const char* res, char chain, const char* num, double x, double y,
                 double z, const char* record = "ATOM  ") {
  AtomRecord a(name, res, chain, 0, x, y, z);
  a.record = record;
  a.serial = serial;
  a.number_text = num;
  return pdb_line(a);
}

// A helix of CA atoms (and a CB where the residue has one), 16 residues of
// chain B with an insertion code at 4A, a selenomethionine the type library
// lacks, and two nucleotides placed 3.0 A and 3.5 A radially out from the CA
// of residues 6 and 13 (positions 5 and 12); every other CA is more than 6 A
// from them. A turn about y and a shift t place the whole in another frame.
struct Helix {
  std::string protein, rna;
  std::vector<std::string> labels;  // the query's residues as rnapredict names them
};

Helix helix(double turn_deg = 0.0, const double t[3] = nullptr) {
  static const char* const names[] = {"LYS", "ALA", "ARG", "GLY", "SER", "LYS", "ALA", "LEU",
                                      "GLU", "ARG", "ALA", "LYS", "SER", "ALA", "LEU", "ARG"};
  static const char* const codes = "KARGSKALERAKSALR";
  static const char* const nums[] = {"1", "2", "3", "4", "4A", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"};
  const double c = cos(turn_deg * M_PI / 180), s = sin(turn_deg * M_PI / 180);
  const double zero[3] = {0, 0, 0};
  if (!t) t = zero;
  auto place = [&](double x, double y, double z, double* out) {
    out[0] = c * x - s * z + t[0];
    out[1] = y + t[1];
    out[2] = s * x + c * z + t[2];
  };
  Helix h;
  int serial = 0;
  for (int i = 0; i < 16; ++i) {
    const double a = 100.0 * i * M_PI / 180;
    double p[3];
    place(2.3 * cos(a), 2.3 * sin(a), 1.5 * i, p);
    // Columns 23-26 hold the number, 27 the insertion code.
    char field[8];
    if (i == 4) snprintf(field, sizeof field, "   4A");
    else snprintf(field, sizeof field, "%4s ", nums[i]);
    h.protein += atom(++serial, " CA ", names[i], 'B', field, p[0], p[1], p[2]);
    if (i == 9) h.protein += atom(++serial, " CA ", "MSE", 'B', "  20 ", p[0] + 30, p[1], p[2]);
    h.labels.push_back(std::string(1, codes[i]) + nums[i]);
  }
  const struct { int at; double out; const char* res; } nt[] = {{5, 3.0, "G"}, {12, 3.5, "U"}};
  for (const auto& n : nt) {
    const double a = 100.0 * n.at * M_PI / 180, r = 2.3 + n.out;
    double p[3];
    place(r * cos(a), r * sin(a), 1.5 * n.at, p);
    h.rna += atom(++serial, " P  ", n.res, 'R', n.at == 5 ? "   1 " : "   2 ", p[0], p[1], p[2]);
  }
  return h;
}

// A library of two templates: the helix with its RNA in another frame, and
// the helix with its RNA 40 A away.
struct Library {
  std::string dir, qdir, query;
  Helix h;
};

Library helix_library() {
  Library L;
  L.dir = temp_dir();
  fs::create_directories(L.dir + "protein");
  fs::create_directories(L.dir + "rna");
  const double t[3] = {10.0, -5.0, 3.0};
  const Helix moved = helix(30.0, t);
  std::ofstream(L.dir + "protein/h1.pdb") << moved.protein;
  std::ofstream(L.dir + "rna/h1.pdb") << moved.rna;
  const double far[3] = {0.0, 40.0, 0.0};
  std::ofstream(L.dir + "protein/h2.pdb") << helix().protein;
  std::ofstream(L.dir + "rna/h2.pdb") << helix(0.0, far).rna;
  L.h = helix();
  L.qdir = temp_dir();
  L.query = L.qdir + "q.pdb";
  std::ofstream(L.query) << L.h.protein;
  return L;
}

bool have_tmalign() { return !find_in_path("TMalign").empty(); }

// A stand-in TMalign first on PATH: it logs the chains (column 22, "_" for
// blank) of each query it is given and the template, and gives the identity
// transform with TM-score 0.9 for templates named tm9_*, 0.2 for queries that
// hold chain D and 0.61234 otherwise.
const char* const chain_tmalign = R"sh(#!/bin/sh
if [ $# -lt 2 ]; then echo "TM-align Version fake-chains"; exit 0; fi
d=$(dirname "$0")
chains=$(grep -E '^(ATOM  |HETATM)' "$1" | cut -c22 | sort -u | tr ' ' '_' | tr -d '\n')
t=$(basename "$2" .pdb)
echo "$chains $t" >> "$d/log"
tm=0.61234
case "$t" in tm9_*) tm=0.90000 ;; esac
case "$chains" in *D*) tm=0.20000 ;; esac
echo 'Aligned length=    4, RMSD=   0.50, Seq_ID=n_identical/n_aligned= 0.250'
echo "TM-score= $tm (if normalized by length of Chain_1)"
printf ' m t(m) u(m,1) u(m,2) u(m,3)\n 1 0 1 0 0\n 2 0 0 1 0\n 3 0 0 0 1\n' > "$4"
)sh";

// A chain of four residues along x with side chains up y, B-factors 20.
std::string four_residues(char chain, double y) {
  static const struct { const char* res; std::vector<const char*> side; } residues[] = {
      {"LYS", {" CB ", " CG ", " CD ", " CE ", " NZ "}},
      {"ARG", {" CB ", " CG ", " CD ", " NE ", " CZ ", " NH1", " NH2"}},
      {"SER", {" CB ", " OG "}},
      {"ALA", {" CB "}}};
  std::string out;
  int serial = 0;
  char num[16];
  for (int i = 0; i < 4; ++i) {
    snprintf(num, sizeof num, "%4d ", i + 1);
    const auto& r = residues[i];
    out += atom(++serial, " CA ", r.res, chain, num, 3.8 * i, y, 0);
    for (size_t k = 0; k < r.side.size(); ++k)
      out += atom(++serial, r.side[k], r.res, chain, num, 3.8 * i, y + 1.5 * (k + 1), 0.3 * k);
  }
  for (size_t at; (at = out.find("  1.00  0.00")) != std::string::npos;) out.replace(at, 12, "  1.00 20.00");
  return out;
}

// Two templates of the shape of chain A: near, whose RNA (with the identity
// transform) touches residue 2 of a chain at y = 0 and residues of one at
// y = 20; tm9_far, whose RNA is 80 A away. The stand-in in dir + "fake/".
struct ChainBench {
  std::string dir, lib, env;
};

ChainBench chain_bench() {
  ChainBench b;
  b.dir = temp_dir();
  b.lib = b.dir + "lib";
  fs::create_directories(b.lib + "/protein");
  fs::create_directories(b.lib + "/rna");
  fs::create_directories(b.dir + "fake");
  std::ofstream(b.dir + "fake/TMalign") << chain_tmalign;
  fs::permissions(b.dir + "fake/TMalign", fs::perms::owner_all);
  b.env = "PATH=" + b.dir + "fake:/usr/bin:/bin ";
  auto nucleotide = [](int serial, const char* res, const char* num, double x, double y, double z) {
    return atom(serial, " P  ", res, 'R', num, x, y, z) + atom(serial + 1, " OP1", res, 'R', num, x + 1.2, y + 0.5, z) +
           atom(serial + 2, " OP2", res, 'R', num, x - 1.2, y + 0.5, z);
  };
  for (const char* t : {"near", "tm9_far"}) std::ofstream(b.lib + "/protein/" + t + ".pdb") << four_residues('A', 0);
  std::ofstream(b.lib + "/rna/near.pdb") << nucleotide(1, "  G", "   1 ", 3.8, 14.0, 2) +
                                                nucleotide(4, "  U", "   2 ", 7.6, 24.5, 1);
  std::ofstream(b.lib + "/rna/tm9_far.pdb") << nucleotide(1, "  G", "   1 ", 3.8, 5, 80);
  return b;
}

// The B-factors of the query's atoms in a model file, per residue number.
std::map<std::string, std::set<double>> query_b_factors(const std::string& model) {
  std::map<std::string, std::set<double>> b;
  for (const std::string& l : lines_of(read_file(model)))
    if (l.compare(0, 6, "ATOM  ") == 0 && l.substr(72, 3) == "QRY")
      b[std::string(trim_blanks(l.substr(22, 5)))].insert(std::stod(l.substr(60, 6)));
  return b;
}

// Whether every atom of a residue carries b, as two decimals hold it.
bool all_near(const std::set<double>& bs, double b) {
  for (double x : bs)
    if (std::fabs(x - b) > 0.0051) return false;
  return !bs.empty();
}

}  // namespace

TEST(TMalignOutput, SequenceIdentityWhenPrinted) {
  const std::string with =
      "Aligned length=  421, RMSD=   2.85, Seq_ID=n_identical/n_aligned= 0.242\n"
      "TM-score= 0.78911 (if normalized by length of Chain_1)\n";
  TMalignResult r;
  std::string why;
  ASSERT_TRUE(parse_tmalign_output(with, r, &why)) << why;
  EXPECT_EQ(r.seqid, "0.242");
  EXPECT_EQ(r.seq_id, 0.242);
  TMalignResult r2;
  ASSERT_TRUE(parse_tmalign_output("Aligned length=  421, RMSD=   2.85\nTM-score= 0.78911 (Chain_1)\n", r2, &why));
  EXPECT_EQ(r2.seq_id, -1.0);
  EXPECT_EQ(r2.seqid, "");
}

TEST(Json, StringsEscaped) {
  const struct { std::string in, out; } cases[] = {
      {"1ASY_A", "\"1ASY_A\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nline", "\"tab\\there\\nline\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"d\xc3\xa9j\xc3\xa0", "\"d\xc3\xa9j\xc3\xa0\""},  // UTF-8 passes through
      // Bytes that are no UTF-8 become the characters of their values.
      {"caf\xe9", "\"caf\\u00e9\""},
      {"\xff\xfe", "\"\\u00ff\\u00fe\""},
      {"\xc3", "\"\\u00c3\""},                      // cut short
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},            // overlong
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // four bytes
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out);
}

TEST(Names, EscapedForTablesAndMessages) {
  const struct { std::string in, out; } cases[] = {
      {"1ASY_A", "1ASY_A"},
      {"tab\there", "tab\\there"},
      {"new\nline\r", "new\\nline\\r"},
      {"back\\slash", "back\\\\slash"},
      {std::string("\x01\x7f", 2), "\\x01\\x7f"},
      {"caf\xe9 d\xc3\xa9j\xc3\xa0", "caf\\xe9 d\xc3\xa9j\xc3\xa0"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_name(c.in), c.out) << c.in;
}

TEST(Query, OwnChainNumbersAndInsertionCodes) {
  Query qq;
  ASSERT_EQ(load_query(temp_file(helix().protein, ".pdb"), qq), "");
  ASSERT_EQ(qq.mol->nres, 16);  // MSE is not a residue type
  EXPECT_FALSE(qq.multichain);
  const std::vector<std::string> expect = helix().labels;
  for (int ir = 0; ir < 16; ++ir) EXPECT_EQ(residue_label(qq, ir), expect[ir]);

  // Two chains: the chain goes in front.
  Query two;
  ASSERT_EQ(load_query(temp_file(atom(1, " CA ", "LYS", 'A', "  12 ", 0, 0, 0) +
                                     atom(2, " CA ", "ARG", ' ', "  12B", 4, 0, 0), ".pdb"),
                       two),
            "");
  EXPECT_TRUE(two.multichain);
  EXPECT_EQ(residue_label(two, 0), "A:K12");
  EXPECT_EQ(residue_label(two, 1), "_:R12B");
}

TEST(Query, ChainsSplitIntoQueriesOfTheirOwn) {
  // Chains A (with a water), B and a blank one; TMalign gets each alone.
  const std::string text = atom(1, " CA ", "LYS", 'A', "   1 ", 0, 0, 0) + atom(2, " CA ", "ARG", 'A', "   2A", 3.8, 0, 0) +
                           atom(3, " O  ", "HOH", 'A', " 301 ", 9, 9, 9, "HETATM") +
                           atom(4, " CA ", "SER", 'B', "  10 ", 0, 10, 0) + atom(5, " CA ", "GLY", ' ', "   5 ", 0, 20, 0);
  const std::string path = temp_file(text, ".pdb");
  Query whole;
  ASSERT_EQ(load_query(path, whole), "");
  std::vector<Query> parts;
  ASSERT_EQ(split_chains(whole, parts), "");
  const struct { const char* name; std::vector<std::string> labels; size_t records; char chain; } expect[] = {
      {" chain A", {"A:K1", "A:R2A"}, 3, 'A'}, {" chain B", {"B:S10"}, 1, 'B'}, {" chain _", {"_:G5"}, 1, ' '}};
  ASSERT_EQ(parts.size(), std::size(expect));
  int at = 0;  // residue of the whole
  for (size_t k = 0; k < parts.size(); ++k) {
    const Query& part = parts[k];
    SCOPED_TRACE(expect[k].name);
    EXPECT_EQ(part.name, path + expect[k].name);
    EXPECT_EQ(part.path, path);
    ASSERT_EQ(part.mol->nres, static_cast<int>(expect[k].labels.size()));
    for (int ir = 0; ir < part.mol->nres; ++ir, ++at) {
      EXPECT_EQ(residue_label(part, ir), expect[k].labels[static_cast<size_t>(ir)]);
      EXPECT_EQ(part.mol->reskey[ir].view(), whole.mol->reskey[at].view());
      EXPECT_EQ(memcmp(part.mol->xyz[ir], whole.mol->xyz[at], sizeof whole.mol->xyz[0]), 0);
    }
    ASSERT_NE(part.align_path, path);
    size_t records = 0;
    for (const std::string& l : lines_of(read_file(part.align_path)))
      if (l.compare(0, 4, "ATOM") == 0 || l.compare(0, 6, "HETATM") == 0) {
        ++records;
        EXPECT_EQ(l[21], expect[k].chain) << l;
      }
    EXPECT_EQ(records, expect[k].records);
  }
  // A query of one chain is its own only part.
  Query one;
  ASSERT_EQ(load_query(temp_file(helix().protein, ".pdb"), one), "");
  ASSERT_EQ(split_chains(one, parts), "");
  EXPECT_TRUE(parts.empty());
}

TEST(Query, UnusableQueriesAreFatal) {
  set_program_name("rnapredict");  // messages name the program that runs the unit
  const std::string hetatm = temp_file(atom(1, " CA ", "LYS", 'A', "   1 ", 0, 0, 0, "HETATM"), ".pdb");
  const std::string rna = temp_file(atom(1, " CA ", "LYS", 'A', "   1 ", 0, 0, 0) + atom(2, " P  ", "G", 'R', "   1 ", 5, 0, 0), ".pdb");
  const std::string dir = temp_dir();
  const struct { std::string path, message; } cases[] = {
      {hetatm, "rnapredict: no protein residue in the query " + hetatm + " \\(ATOM records of amino acids\\)\n"},
      {rna, "rnapredict: the query " + rna + " holds nucleotide residues; give the protein alone\n"},
      {dir + "none.pdb", "rnapredict: cannot read the query " + dir + "none.pdb: No such file or directory\n"},
      {dir, "rnapredict: the query " + dir + " is a directory, not a PDB file\n"},
  };
  for (const auto& c : cases) {
    Query qq;
    EXPECT_EXIT(read_query(c.path, qq), testing::ExitedWithCode(1), c.message);
  }
}

TEST(Model, BindingResiduesOfTheMovedModelAgreeWithBindres) {
  // The query off in its own frame; the transform brings it onto the RNA.
  const double t[3] = {10.0, -5.0, 3.0};
  const Helix moved = helix(0.0, t);
  Query qq;
  ASSERT_EQ(load_query(temp_file(helix().protein, ".pdb"), qq), "");
  TMalignResult aln;
  const double m[3][4] = {{10.0, 1, 0, 0}, {-5.0, 0, 1, 0}, {3.0, 0, 0, 1}};
  memcpy(aln.m, m, sizeof m);
  std::string why;
  std::unique_ptr<Molecule> model = build_model(qq, temp_file(moved.rna, ".pdb"), aln, &why);
  ASSERT_TRUE(model) << why;
  const std::vector<int> b = model_binding(*model, qq.mol->nres);
  EXPECT_EQ(b, (std::vector<int>{5, 12}));
  EXPECT_EQ(residue_label(qq, 5), "K5");
  EXPECT_EQ(residue_label(qq, 12), "S12");

  // bindres on the written model, which numbers residues 1, 2, ...
  const std::string bindres = bin("bindres/bindres");
  if (access(bindres.c_str(), X_OK) != 0) GTEST_SKIP() << "bindres is not built";
  const std::string file = temp_file("", ".pdb");
  FILE* f = fopen(file.c_str(), "w");
  model->wrpdb(f);
  fclose(f);
  std::string out;
  ASSERT_EQ(run(bindres + " " + q(file) + " /dev/null", &out), 0);
  EXPECT_EQ(out, "K6 S13 #nres: 16\n");

  // Strictly closer than 4.5 A.
  for (const auto& [d, binds] : {std::pair{4.499, true}, std::pair{4.5, false}}) {
    Query one;
    ASSERT_EQ(load_query(temp_file(atom(1, " CA ", "LYS", 'A', "   1 ", 0, 0, 0), ".pdb"), one), "");
    TMalignResult id;
    const double e[3][4] = {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    memcpy(id.m, e, sizeof e);
    auto mm = build_model(one, temp_file(atom(2, " P  ", "G", 'R', "   1 ", d, 0, 0), ".pdb"), id, &why);
    ASSERT_TRUE(mm);
    EXPECT_EQ(model_binding(*mm, 1).size(), binds ? 1u : 0u) << d;
  }
}

// The combined ranking weighs how the structure predictor sees the residues
// a model touches: score_hits gives each hit that lift when it has the
// probabilities, and none without them.
TEST(Model, ScoredHitsCarryTheStructureLift) {
  const double t[3] = {10.0, -5.0, 3.0};
  Query qq;
  ASSERT_EQ(load_query(temp_file(helix().protein, ".pdb"), qq), "");
  const std::string lib = temp_dir();
  fs::create_directories(lib + "/rna");
  std::ofstream(lib + "/rna/h1.pdb") << helix(0.0, t).rna;
  Hit h;
  h.name = "h1";
  h.aln.tm = 0.9;
  const double m[3][4] = {{10.0, 1, 0, 0}, {-5.0, 0, 1, 0}, {3.0, 0, 0, 1}};
  memcpy(h.aln.m, m, sizeof m);
  std::vector<double> structure(static_cast<size_t>(qq.mol->nres), 0.1);
  structure[5] = structure[12] = 0.9;
  const std::vector<Hit> with = score_hits(qq, lib, {h}, false, structure);
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0].evidence.contact, (std::vector<int>{5, 12}));
  EXPECT_GT(with[0].evidence.structure_lift, 0.0);
  EXPECT_EQ(with[0].evidence.structure_lift, structure_lift({5, 12}, structure));
  EXPECT_EQ(with[0].evidence.transfer_lift, 0.0);  // no index: nothing carried over
  const std::vector<Hit> without = score_hits(qq, lib, {h});
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].evidence.structure_lift, 0.0);
  const RankWeights w = bundled_call_model().consensus().weights;
  EXPECT_LT(combined_rank_score(without[0].evidence, qq.mol->nres, w),
            combined_rank_score(with[0].evidence, qq.mol->nres, w));
}

// The evaluation reads more of each model than its hit keeps: the hook sees
// every model that was scored, its hit's evidence filled, and what it does to
// the model changes nothing of the hits; the reader's messages go to the sink.
TEST(Model, ScoringHooksSeeEachScoredModelAndTheReadersMessages) {
  const double t[3] = {10.0, -5.0, 3.0};
  Query qq;
  ASSERT_EQ(load_query(temp_file(helix().protein, ".pdb"), qq), "");
  const std::string lib = temp_dir() + "/hooks";
  fs::create_directories(lib + "/rna");
  std::ofstream(lib + "/rna/h1.pdb") << helix(0.0, t).rna << atom(90, " QX1", "G", 'R', "   1 ", 0, 0, 0);
  Hit h, none;
  h.name = "h1";
  h.aln.tm = 0.9;
  const double m[3][4] = {{10.0, 1, 0, 0}, {-5.0, 0, 1, 0}, {3.0, 0, 0, 1}};
  memcpy(h.aln.m, m, sizeof m);
  none = h;
  none.name = "no_rna";  // its model cannot be built
  const std::vector<Hit> plain = score_hits(qq, lib, {h, none});
  ASSERT_EQ(plain.size(), 1u);

  std::vector<std::string> seen;
  std::vector<int> touched;
  std::string messages;
  ScoringHooks hooks;
  hooks.model = [&](const Hit& hit, Molecule& model) {
    seen.push_back(hit.name);
    EXPECT_EQ(hit.evidence.contact, plain[0].evidence.contact);
    touched = model_binding(model, qq.mol->nres);
    for (int r = 0; r < model.nres; ++r)
      for (int a = 0; a < model.natm[r]; ++a) model.xyz[r][a][0] += 100.0;
  };
  hooks.messages = [&](std::string_view text) { messages += text; };
  const std::vector<Hit> hooked = score_hits(qq, lib, {h, none}, false, {}, hooks);
  EXPECT_EQ(seen, std::vector<std::string>{"h1"});
  EXPECT_EQ(touched, plain[0].evidence.contact);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].energy, plain[0].energy);
  EXPECT_EQ(hooked[0].binding, plain[0].binding);
  EXPECT_NE(messages.find("QX1"), std::string::npos) << messages;
}

// Copies of one chain (one group of groups.tsv) take one of the written
// places; they fill the places left only when there are fewer groups.
TEST(Rank, WrittenModelsComeFromDistinctGroups) {
  const std::map<std::string, std::string> group_of = {
      {"a1", "a1"}, {"a2", "a1"}, {"a3", "a1"}, {"b1", "b1"}, {"b2", "b1"}, {"c", "c"}};
  const struct {
    std::vector<std::string> ranked;
    size_t top;
    std::vector<size_t> picked;
  } cases[] = {
      {{"a1", "a2", "a3", "b1", "c"}, 3, {0, 3, 4}},
      {{"a2", "a1", "b2", "b1", "c"}, 2, {0, 2}},  // the group's best, representative or not
      {{"a1", "a2", "a3", "b1"}, 3, {0, 1, 3}},    // two groups: the best copy fills the third place
      {{"a1", "x", "a2", "y"}, 3, {0, 1, 3}},      // templates outside the groups are groups of their own
      {{"a1", "a2"}, 5, {0, 1}},
      {{"a1", "b1"}, 0, {}},
      {{}, 5, {}},
  };
  for (const auto& c : cases) {
    std::vector<Hit> hits;
    for (const std::string& n : c.ranked) hits.push_back(Hit{n, {}, 0.0, {}, {}, 0.0, {}});
    EXPECT_EQ(pick_models(hits, group_of, c.top), c.picked) << testing::PrintToString(c.ranked) << " top " << c.top;
  }
  EXPECT_EQ(pick_models({Hit{"a2", {}, 0.0, {}, {}, 0.0, {}}, Hit{"a1", {}, 0.0, {}, {}, 0.0, {}}}, {}, 1),
            std::vector<size_t>{0});  // without groups each template is its own
}

TEST(Rank, OrdersByTheChosenScore) {
  auto hit = [](const char* name, double tm, double energy, size_t nbinding) {
    Hit h;
    h.name = name;
    h.aln.tm = tm;
    h.energy = energy;
    for (size_t k = 0; k < nbinding; ++k) h.binding.push_back(static_cast<int>(k));
    return h;
  };
  const std::vector<Hit> hits = {hit("b", 0.5, -3, 2), hit("a", 0.5, -3, 2), hit("c", 0.9, -1, 0),
                                 hit("d", 0.7, -5, 4), hit("e", 0.8, -3, 1), hit("f", 0.5, -4, 3)};
  auto names = [](const std::vector<Hit>& v) {
    std::string s;
    for (const Hit& h : v) s += h.name;
    return s;
  };
  const struct { Rank rank; const char* order; } cases[] = {
      {Rank::energy, "dfeabc"},  // ties by TM-score, then name
      {Rank::tm, "cedfab"},      // ties by energy, then name
  };
  for (const auto& c : cases) {
    std::vector<Hit> v = hits;
    rank_hits(v, c.rank);
    EXPECT_EQ(names(v), c.order) << rank_name(c.rank);
  }
  // Combined: whatever combined_rank_score is, highest first, ties by TM-score.
  std::vector<Hit> v = hits;
  rank_hits(v, Rank::combined);
  for (size_t i = 1; i < v.size(); ++i) {
    const double a = combined_rank_score(v[i - 1]), b = combined_rank_score(v[i]);
    EXPECT_GE(a, b) << names(v);
    if (a == b) {
      EXPECT_GE(v[i - 1].aln.tm, v[i].aln.tm) << names(v);
    }
  }

  const struct { const char* text; bool ok; Rank rank; } names_of[] = {
      {"tm", true, Rank::tm}, {"energy", true, Rank::energy}, {"combined", true, Rank::combined},
      {"TM", false, Rank::energy}, {"", false, Rank::energy}, {"energy ", false, Rank::energy}};
  for (const auto& n : names_of) {
    Rank r = Rank::energy;
    EXPECT_EQ(parse_rank(n.text, &r), n.ok) << n.text;
    EXPECT_EQ(r, n.rank) << n.text;
    if (n.ok) {
      EXPECT_STREQ(rank_name(r), n.text);
    }
  }
}

// Whatever the combination, the calls rest on the evidence there is: none
// without any, the structure's order without a template, the templates'
// votes with them.
TEST(SiteCall, CallsFromTheEvidenceThereIs) {
  Query qq;
  ASSERT_EQ(load_query(temp_file(helix().protein, ".pdb"), qq), "");
  const size_t n = static_cast<size_t>(qq.mol->nres);
  auto hit = [](double tm, std::vector<int> binding) {
    Hit h;
    h.aln.tm = tm;
    h.binding = binding;
    h.evidence.tm = tm;
    h.evidence.contact = std::move(binding);
    return h;
  };
  // Residue 0 binds in every model, 1 in some, 2 in none.
  const std::vector<Hit> ranked = {hit(0.9, {0, 1}), hit(0.8, {0}), hit(0.7, {0, 1, 5}), hit(0.6, {0}),
                                   hit(0.5, {0, 1}), hit(0.45, {0, 7})};
  std::vector<double> structure(n);
  for (size_t ir = 0; ir < n; ++ir) structure[ir] = static_cast<double>((ir * 7) % n) / static_cast<double>(n);

  const SiteTrees logistic = bundled_call_model(false);
  const struct { const char* what; bool templates, structure; } cases[] = {
      {"nothing", false, false}, {"structure alone", false, true}, {"templates", true, false}, {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<ResidueCall> calls =
        call_residues(qq, c.templates ? ranked : std::vector<Hit>{}, c.structure ? structure : std::vector<double>{},
                      {}, logistic);
    ASSERT_EQ(calls.size(), n);
    for (size_t ir = 0; ir < n; ++ir) {
      const ResidueCall& r = calls[ir];
      EXPECT_EQ(std::isnan(r.consensus), !c.templates) << ir;
      if (c.structure) {
        EXPECT_EQ(r.structure, structure[ir]) << ir;
      } else {
        EXPECT_TRUE(std::isnan(r.structure)) << ir;
      }
      EXPECT_GE(r.probability, 0.0);
      EXPECT_LE(r.probability, 1.0);
      if (!c.templates && !c.structure) {
        EXPECT_EQ(r.probability, 0.0);
        EXPECT_FALSE(r.predicted);
      }
      // A call is a threshold on the probability (a least share of the
      // residues may take some of a tie).
      for (const ResidueCall& o : calls)
        if (r.predicted && !o.predicted) {
          EXPECT_GE(r.probability, o.probability);
        }
    }
    if (c.templates) {
      EXPECT_GE(calls[0].consensus, calls[1].consensus);
      EXPECT_GT(calls[1].consensus, calls[2].consensus);
      EXPECT_EQ(calls[2].consensus, 0.0);
      EXPECT_LE(calls[0].consensus, 1.0);
      if (!c.structure) {
        EXPECT_TRUE(calls[0].predicted);
      }
    } else if (c.structure) {
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
          if (structure[i] > structure[j]) {
            EXPECT_GE(calls[i].probability, calls[j].probability) << i << " " << j;
          }
    }
  }
}

// The call trees take over where they were trained: with a structure
// probability and no template closer than their domain; elsewhere the
// logistic combination calls as it did.
TEST(SiteCall, TreesCallWithinTheirDomain) {
  Query qq;
  ASSERT_EQ(load_query(temp_file(helix().protein, ".pdb"), qq), "");
  const size_t n = static_cast<size_t>(qq.mol->nres);
  auto hit = [](double tm) {
    Hit h;
    h.aln.tm = h.evidence.tm = tm;
    h.binding = h.evidence.contact = {0, 1};
    return h;
  };
  // One tree on top_contact: the two residues the first model touches score 3, the others -2.
  const SiteTrees logistic = bundled_call_model(false);
  SiteTrees trees = logistic;
  trees.model.base = 0.0;
  const int top_contact =
      static_cast<int>(std::find(trees.features.begin(), trees.features.end(), "top_contact") - trees.features.begin());
  trees.model.trees = {{{top_contact, 0.5, 0.0, 1, 2}, {-1, 0, -2.0, -1, -1}, {-1, 0, 3.0, -1, -1}}};
  trees.with_template = trees.without_template = {0.5, 0, 0, 0};
  trees.max_best_tm = 0.8;
  std::string why;
  ASSERT_TRUE(check_call_trees(trees, "t", &why)) << why;
  const std::vector<double> structure(n, 0.2);
  const double bound = 1 / (1 + std::exp(-3.0)), other = 1 / (1 + std::exp(2.0));
  const struct {
    const char* what;
    double tm;  // 0: no template
    bool structure, by_trees;
  } cases[] = {
      {"a template inside the domain", 0.7, true, true},
      {"a template closer than the domain", 0.9, true, false},
      {"no structure probability", 0.7, false, false},
      {"no template", 0.0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Hit> ranked = c.tm > 0 ? std::vector<Hit>{hit(c.tm)} : std::vector<Hit>{};
    const std::vector<double>& s = c.structure ? structure : std::vector<double>{};
    const std::vector<ResidueCall> with = call_residues(qq, ranked, s, {}, trees);
    const std::vector<ResidueCall> without = call_residues(qq, ranked, s, {}, logistic);
    ASSERT_EQ(with.size(), n);
    for (size_t ir = 0; ir < n; ++ir) {
      if (!c.by_trees) {
        EXPECT_EQ(with[ir].probability, without[ir].probability) << ir;
        EXPECT_EQ(with[ir].predicted, without[ir].predicted) << ir;
        continue;
      }
      const bool touched = c.tm > 0 && ir < 2;
      EXPECT_DOUBLE_EQ(with[ir].probability, touched ? bound : other) << ir;
      // Without a template nothing reaches 0.5: the first residue alone, at least one.
      EXPECT_EQ(with[ir].predicted, touched || (c.tm == 0 && ir == 0)) << ir;
    }
  }
}

TEST(Model, TemplateWithoutRna) {
  Query qq;
  ASSERT_EQ(load_query(temp_file(helix().protein, ".pdb"), qq), "");
  TMalignResult aln;
  std::string why;
  const std::string none = temp_file(atom(1, " CA ", "ALA", 'A', "   1 ", 0, 0, 0), ".pdb");
  EXPECT_FALSE(build_model(qq, none, aln, &why));
  EXPECT_EQ(why, "no nucleotide residue in " + none);
}

TEST(Rnapredict, EnergiesAreRnascoresAndOutputsAgree) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const Library L = helix_library();
  const std::string out = temp_dir() + "out";
  std::string table, err;
  ASSERT_EQ(run(rnapredict + " --rank energy -l " + q(L.dir) + " -o " + q(out) + " " + q(L.query), &table, &err), 0)
      << err;

  // rnascore on the list rnaalign makes for the same pair.
  std::string list, scored;
  ASSERT_EQ(run(bin("tools/rnaalign") + " " + q(L.dir) + " " + q(L.qdir) + " q.pdb", &list, &err), 0) << err;
  ASSERT_EQ(run(bin("scoring/rnascore") + " " + q(potential) + " " + q(L.dir + "rna/") + " " + q(temp_file(list)) +
                    " " + q(L.qdir), &scored, &err), 0) << err;
  std::map<std::string, std::string> expect;  // template -> energy
  for (const std::string& l : lines_of(scored)) {
    std::istringstream w(l);
    std::string name, tm, e;
    w >> name >> tm >> e;
    expect[name.substr(0, name.size() - 4)] = e;
  }
  ASSERT_EQ(expect.size(), 2u) << scored;
  EXPECT_EQ(expect["h2"], "0.0");  // its RNA is 40 A away

  const std::vector<std::string> rows = lines_of(read_file(out + "/scored.tsv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            "#rank\ttemplate\ttm_score\trmsd\taligned_length\tseq_id\tenergy\tnbinding\tclash_pairs\tcontact_pairs");
  double last = -1e300;
  std::map<std::string, std::vector<std::string>> scored_row;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> f = split_at(rows[i], '\t');
    ASSERT_EQ(f.size(), 10u);
    EXPECT_EQ(f[0], std::to_string(i));
    EXPECT_EQ(f[6], expect[f[1]]) << f[1];
    EXPECT_GE(std::stod(f[6]), last);  // lowest first
    last = std::stod(f[6]);
    scored_row[f[1]] = f;
  }

  // The binding residues of the model on h1, in the query's own numbers.
  const std::vector<std::string> best = lines_of(read_file(out + "/summary.tsv"));
  ASSERT_EQ(best.size(), 3u);
  for (size_t i = 1; i < best.size(); ++i) {
    const std::vector<std::string> f = split_at(best[i], '\t');
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(f[7], f[1] == "h1" ? "K5 S12" : "") << f[1];
    EXPECT_EQ(f[5], "1.000");
    ASSERT_TRUE(fs::exists(out + "/" + f[8])) << f[8];
    // The clashes and the interface as the model file's own atoms give them,
    // in scored.tsv and the model's REMARKs alike.
    std::vector<std::array<double, 3>> protein, rna;
    const std::string model = read_file(out + "/" + f[8]);
    for (const std::string& l : lines_of(model))
      if (l.rfind("ATOM", 0) == 0)
        (l.substr(72, 3) == "RNA" ? rna : protein)
            .push_back({std::stod(l.substr(30, 8)), std::stod(l.substr(38, 8)), std::stod(l.substr(46, 8))});
    int clashes = 0, contacts = 0;
    for (const auto& a : protein)
      for (const auto& b : rna) {
        const double d = std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
        clashes += d < 2.0;
        contacts += d < 4.5;
      }
    EXPECT_EQ(scored_row[f[1]][8], std::to_string(clashes)) << f[1];
    EXPECT_EQ(scored_row[f[1]][9], std::to_string(contacts)) << f[1];
    EXPECT_NE(model.find("REMARK 999 CLASHES " + std::to_string(clashes) +
                         " RNA-PROTEIN ATOM PAIRS CLOSER THAN 2.0 A\nREMARK 999 INTERFACE " + std::to_string(contacts) +
                         " ATOM PAIRS CLOSER THAN 4.5 A, " + std::to_string(split_at(f[7], ' ').size() - f[7].empty()) +
                         " QUERY RESIDUES\n"),
              std::string::npos) << model.substr(0, 1200);
  }
  const std::string json = read_file(out + "/summary.json");
  EXPECT_NE(json.find("\"binding_residues\": [\"K5\", \"S12\"]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"potential\": " + json_string(potential)), std::string::npos);
  // The helix's MSE, written as ATOM, is not in the models: said so.
  EXPECT_NE(json.find("\"query_read\": {\"first_of_several_models\": false, \"left_out\": [\n    {\"what\": \"records of "
                      "residues the type library lacks\", \"records\": 1, \"examples\": [\"MSE\"], \"why\": "),
            std::string::npos) << json;
  EXPECT_NE(read_file(out + "/view.pml").find("(b\"model_1_"), std::string::npos);
  if (!find_in_path("gnuplot").empty()) {
    EXPECT_TRUE(fs::exists(out + "/scores.png"));
  }
  EXPECT_NE(table.find("rank  template"), std::string::npos) << table;

  // The model on h1: the query's 16 residues with their own numbers, then
  // the RNA with its own, each chain closed by TER.
  const std::string h1_model = split_at(best[1], '\t')[1] == "h1" ? split_at(best[1], '\t')[8] : split_at(best[2], '\t')[8];
  std::vector<std::string> model;
  for (const std::string& l : lines_of(read_file(out + "/" + h1_model)))
    if (l.compare(0, 6, "REMARK") != 0) model.push_back(l);
  ASSERT_EQ(model.size(), 21u);
  EXPECT_EQ(model[0].substr(0, 27), "ATOM      1  CA  LYS B   1 ");
  EXPECT_EQ(model[4].substr(0, 27), "ATOM      5  CA  SER B   4A");
  EXPECT_EQ(model[16].substr(0, 27), "TER      17      ARG B  15 ");
  EXPECT_EQ(model[18].substr(0, 27), "ATOM     19  P     U R   2 ");
  EXPECT_EQ(model[20], "END");

  // residues.tsv: every residue of the query, the two that bind in the
  // models called most likely; model 1 carries the probabilities.
  const std::vector<std::string> res = lines_of(read_file(out + "/residues.tsv"));
  ASSERT_EQ(res.size(), 17u);
  EXPECT_EQ(res[0], "#chain\tnumber\tinsertion\tname\tprobability\tpredicted\ttemplate_consensus\tstructure_score\t"
                    "weak_templates");
  double least_bound = 1.0, most_other = 0.0;
  std::map<std::string, double> probability;  // number and insertion code
  for (size_t i = 1; i < res.size(); ++i) {
    const std::vector<std::string> f = split_at(res[i], '\t');
    ASSERT_EQ(f.size(), 9u) << res[i];
    EXPECT_EQ(f[0], "B");
    EXPECT_EQ(f[1] + f[2], split_at(L.h.labels[i - 1], '\t')[0].substr(1));
    const double structure = std::stod(f[7]);  // the bundled structure predictor's
    EXPECT_GE(structure, 0.0);
    EXPECT_LE(structure, 1.0);
    const double p = std::stod(f[4]);
    if (f[1] == "5" || f[1] == "12") least_bound = std::min(least_bound, p);
    else most_other = std::max(most_other, p);
    probability[f[1] + f[2]] = p;
  }
  EXPECT_EQ(split_at(res[1], '\t')[3], "LYS");
  EXPECT_EQ(split_at(res[5], '\t')[2], "A");
  EXPECT_GT(least_bound, most_other);
  const std::string first = split_at(best[1], '\t')[8], second = split_at(best[2], '\t')[8];
  for (const auto& [number, bs] : query_b_factors(out + "/" + first)) EXPECT_TRUE(all_near(bs, probability[number])) << number;
  for (const auto& [number, bs] : query_b_factors(out + "/" + second))
    EXPECT_EQ(bs, std::set<double>{0.0}) << number;  // the query's own

  // An existing OUTDIR is refused, and replaced with --force.
  EXPECT_EQ(run(rnapredict + " -l " + q(L.dir) + " -o " + q(out) + " " + q(L.query), nullptr, &err), 1);
  EXPECT_EQ(err, "rnapredict: " + out + " exists and is not empty; give --force to replace it, or another -o OUTDIR\n");
  const std::string other = temp_dir() + "other";
  fs::create_directories(other);
  std::ofstream(other + "/keep.txt") << "x";
  EXPECT_EQ(run(rnapredict + " --force -l " + q(L.dir) + " -o " + q(other) + " " + q(L.query), nullptr, &err), 1);
  EXPECT_EQ(err, "rnapredict: " + other + " is not an earlier output of rnapredict: it holds no .rnapredict-output, "
                 "the mark rnapredict leaves in its outputs; --force replaces only those\n");
  EXPECT_TRUE(fs::exists(other + "/keep.txt"));
  // A file rnapredict did not write keeps the whole directory.
  std::ofstream(out + "/stale.txt") << "x";
  EXPECT_EQ(run(rnapredict + " --force -n 1 -l " + q(L.dir) + " -o " + q(out) + " " + q(L.query), nullptr, &err), 1);
  EXPECT_TRUE(fs::exists(out + "/stale.txt"));
  fs::remove(out + "/stale.txt");
  ASSERT_EQ(run(rnapredict + " --force -n 1 -l " + q(L.dir) + " -o " + q(out) + " " + q(L.query), nullptr, &err), 0) << err;
  EXPECT_EQ(lines_of(read_file(out + "/summary.tsv")).size(), 2u);
  for (const auto& e : fs::directory_iterator(fs::path(out).parent_path()))
    EXPECT_EQ(e.path().filename(), "out");  // no scratch left beside it
}

// A site model that cannot be used stops the run before any alignment; one
// that can is used in place of the bundled one.
TEST(Rnapredict, SiteModelIsReadBeforeAligning) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const Library L = helix_library();
  const std::string garbage = temp_file("not a model\n", ".model");
  for (const std::string& m : {temp_dir() + "missing.model", garbage}) {
    const std::string out = temp_dir() + "out";
    std::string err;
    EXPECT_EQ(run(rnapredict + " -m " + q(m) + " -l " + q(L.dir) + " -o " + q(out) + " " + q(L.query), nullptr, &err), 1);
    EXPECT_NE(err.find(m), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(out));
  }
  const std::string out = temp_dir() + "out";
  std::string err;
  // The model given as the potential is refused by name, as rnamut's test of
  // the same check has it.
  const std::string site_model = std::string(RNA_DATA_DIR) + "rnasite.model";
  EXPECT_EQ(run(rnapredict + " -p " + q(site_model) + " -l " + q(L.dir) + " -o " + q(out) + " " + q(L.query), nullptr,
                &err),
            1);
  EXPECT_EQ(err, "rnapredict: " + site_model + " is not a pair-potential file (line 1: \"rnasite-model 1\" is not a "
                 "block header such as \"bin 0: 0.0-0.5 A\")\n");
  EXPECT_FALSE(fs::exists(out));
  ASSERT_EQ(run(rnapredict + " -m " + q(site_model) + " -l " + q(L.dir) + " -o " +
                    q(out) + " " + q(L.query), nullptr, &err), 0) << err;
  EXPECT_TRUE(fs::exists(out + "/residues.tsv"));
}

// A call model of the earlier format, or one fitted with another potential,
// stops the run before any alignment and leaves nothing; --allow-mismatch
// takes the second, and a copy of the bundled one calls as it does.
TEST(Rnapredict, CallModelIsCheckedBeforeAligning) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const Library L = helix_library();
  const std::string bundled = read_file(bundled_call_trees());
  const std::string checksum = bundled_call_model().potential.checksum;
  std::string other = bundled;
  other.replace(other.find(checksum), checksum.size(), "0123456789abcdef");
  const std::string old = temp_file("rnasite-call-trees 2\n", ".model"), mismatched = temp_file(other, ".model"),
                    copy = temp_file(bundled, ".model");
  const std::string p = " -p " + q(potential) + " -l " + q(L.dir) + " ";
  const struct { std::string model, message; } refused[] = {
      {old, "rnapredict: " + old + ":1: a call model of the earlier format (rnasite-call-trees 2) that holds the "
            "trees alone; this program reads 'rnasite-call-model 3': fit it again with rnatrain LIBDIR\n"},
      {mismatched, "rnapredict: the call model " + mismatched + " does not go with these files: the potential " +
                       potential + " (checksum " + checksum + ") is not the one it was fitted with, potential.txt "
                       "(checksum 0123456789abcdef). Its ranking weighs that potential's energies and its call that "
                       "model's probabilities: fit a call model for your files (rnatrain LIBDIR fits all three on a library) "
                       "and give it with --call-model FILE, or pass --allow-mismatch to use this one anyway\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.model);
    const std::string out = temp_dir() + "out";
    std::string err;
    EXPECT_EQ(run(rnapredict + p + "--call-model " + q(c.model) + " -o " + q(out) + " " + q(L.query), nullptr, &err), 1);
    // The last line: the query's reader may have spoken before.
    ASSERT_GE(err.size(), c.message.size()) << err;
    EXPECT_EQ(err.substr(err.size() - c.message.size()), c.message);
    EXPECT_FALSE(fs::exists(out));
  }
  const std::string a = temp_dir() + "a", b = temp_dir() + "b";
  std::string err;
  ASSERT_EQ(run(rnapredict + p + "--call-model " + q(copy) + " -o " + q(a) + " " + q(L.query), nullptr, &err), 0) << err;
  ASSERT_EQ(run(rnapredict + p + "--allow-mismatch --call-model " + q(mismatched) + " -o " + q(b) + " " + q(L.query),
                nullptr, &err), 0) << err;
  EXPECT_EQ(read_file(a + "/residues.tsv"), read_file(b + "/residues.tsv"));
  EXPECT_EQ(read_file(a + "/hits.tsv"), read_file(b + "/hits.tsv"));
  // The record says which call model called, and that it was let through.
  const std::string ja = read_file(a + "/summary.json"), jb = read_file(b + "/summary.json");
  EXPECT_NE(ja.find("\"call_model\": " + json_string(copy) + "}"), std::string::npos) << ja;
  EXPECT_NE(jb.find("\"call_model\": " + json_string(mismatched) + ", \"allow_mismatch\": true}"),
            std::string::npos) << jb;
}

// Standard input is named stdin, and a link to a directory stands for it.
TEST(Rnapredict, StandardInputAndLinkedOutputDirectories) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const Library L = helix_library();
  const std::string cwd = temp_dir();
  std::string err;
  ASSERT_EQ(run("cd " + q(cwd) + " && " + rnapredict + " -n 1 -l " + q(L.dir) + " - < " + q(L.query), nullptr, &err), 0)
      << err;
  EXPECT_TRUE(fs::exists(cwd + "rnapredict-stdin/summary.tsv"));
  EXPECT_NE(read_file(cwd + "rnapredict-stdin/summary.json").find("\"query\": \"-\""), std::string::npos);

  const std::string target = temp_dir() + "target", link = cwd + "link";
  fs::create_directories(target);
  fs::create_directory_symlink(target, link);
  ASSERT_EQ(run(rnapredict + " -n 1 -l " + q(L.dir) + " -o " + q(link) + " " + q(L.query), nullptr, &err), 0) << err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target + "/summary.tsv"));
  // Again with --force: the earlier output behind the link is replaced.
  ASSERT_EQ(run(rnapredict + " --force -n 1 -l " + q(L.dir) + " -o " + q(link) + " " + q(L.query), nullptr, &err), 0)
      << err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target + "/summary.tsv"));
  const std::string dangling = cwd + "dangling";
  fs::create_directory_symlink(cwd + "nowhere", dangling);
  EXPECT_EQ(run(rnapredict + " -l " + q(L.dir) + " -o " + q(dangling) + " " + q(L.query), nullptr, &err), 1);
  EXPECT_EQ(err, "rnapredict: " + dangling + " is a symbolic link to no directory; give another -o OUTDIR\n");

  std::string help;
  ASSERT_EQ(run(rnapredict + " --help", &help, &err), 0);
  EXPECT_NE(help.substr(0, help.find('\n')).find("[-m MODEL]"), std::string::npos) << help;
}

TEST(Rnapredict, NoTemplateAtTheThreshold) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const Library L = helix_library();
  const struct { std::string args, line; } cases[] = {
      {"--exclude h", "No template of " + L.dir + " reaches TM-score 0.401 against " + L.query + " (0 aligned): no model.\n"},
      {"--max-seqid 0.5", "No template of " + L.dir + " reaches TM-score 0.401 against " + L.query +
                              " (2 aligned, 2 above --max-seqid 0.5): no model.\n"},
  };
  for (const auto& c : cases) {
    const std::string out = temp_dir() + "out";
    std::string table, err;
    ASSERT_EQ(run(rnapredict + " " + c.args + " -l " + q(L.dir) + " -o " + q(out) + " " + q(L.query), &table, &err), 0)
        << err;
    EXPECT_EQ(table, c.line);
    EXPECT_EQ(lines_of(read_file(out + "/summary.tsv")).size(), 1u);
    EXPECT_NE(read_file(out + "/summary.json").find("\"best\": []"), std::string::npos);
    EXPECT_FALSE(fs::exists(out + "/view.pml"));
    // Still a call per residue, and said to rest on no template.
    EXPECT_NE(read_file(out + "/summary.json").find("\"template_found\": false,"), std::string::npos);
    EXPECT_NE(err.find("rnapredict: no template reaches TM-score 0.401 against " + L.query + "; no model"),
              std::string::npos) << err;
    EXPECT_NE(err.find("residues.tsv calls its residues from the structure alone"), std::string::npos) << err;
    // Called from the structure alone: no consensus, and at least one residue.
    const std::vector<std::string> res = lines_of(read_file(out + "/residues.tsv"));
    ASSERT_EQ(res.size(), 17u);
    int npredicted = 0;
    for (size_t i = 1; i < res.size(); ++i) {
      const std::vector<std::string> f = split_at(res[i], '\t');
      ASSERT_EQ(f.size(), 9u) << res[i];
      EXPECT_EQ(f[6], "NA") << res[i];
      EXPECT_NE(f[7], "NA") << res[i];
      npredicted += f[5] == "1";
    }
    EXPECT_GE(npredicted, 1);
  }
}

TEST(Rnapredict, ChainsOfAQueryArePredictedEachAlone) {
  const ChainBench b = chain_bench();
  // Chain A, a blank chain 20 A up and chain D, which no template reaches.
  const std::string query = temp_file(four_residues('A', 0) + four_residues(' ', 20) + four_residues('D', 40), ".pdb");
  const std::string out = b.dir + "out";
  std::string table, err;
  ASSERT_EQ(run(b.env + rnapredict + " -j 2 -l " + q(b.lib) + " -o " + q(out) + " " + q(query), &table, &err), 0) << err;

  // Each TMalign run saw one chain.
  std::vector<std::string> log = lines_of(read_file(b.dir + "fake/log"));
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"A near", "A tm9_far", "D near", "D tm9_far", "_ near", "_ tm9_far"}));
  EXPECT_NE(err.find("rnapredict: " + query + " holds 3 protein chains, A (4 residues), _ (4 residues) and D (4 "
                     "residues); each is aligned and scored as a query of its own, and modelled whole where a template complex fits\n"), std::string::npos) << err;
  EXPECT_NE(err.find("rnapredict: no template reaches TM-score 0.401 against " + query + " chain D; no model"),
            std::string::npos) << err;

  // Which chain got which template, and the one that got none.
  const std::vector<std::string> lines = lines_of(table);
  ASSERT_EQ(lines.size(), 7u) << table;
  EXPECT_EQ(lines[0], "chain  rank  template          TM-score    RMSD  aligned    energy  binding residues");
  const struct { const char* start; const char* end; } rows[] = {
      {"A         1  near                 0.612", "A:R2"}, {"A         2  tm9_far              0.900", " "},
      {"_         1  near                 0.612", "_:R2 _:S3 _:A4"}, {"_         2  tm9_far              0.900", " "}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(lines[i + 1].compare(0, strlen(rows[i].start), rows[i].start), 0) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(rows[i].end), std::string::npos) << lines[i + 1];
  }
  EXPECT_EQ(lines[5], "D         -  no template reaches TM-score 0.401 (2 aligned): no model");
  EXPECT_EQ(lines[6], "Templates scored (TM-score >= 0.401): 2 of 2 for chain A, 2 of 2 for chain _, 0 of 2 for chain "
                      "D; outputs in " + out + "/");

  // The tables: the chain first, the chain without a template noted.
  const struct { const char* file; size_t fields; } tables[] = {{"summary.tsv", 11}, {"scored.tsv", 12}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.file);
    const std::vector<std::string> rows = lines_of(read_file(out + "/" + t.file));
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].rfind("#chain\trank\ttemplate\t", 0), 0u) << rows[0];
    EXPECT_EQ(split_at(rows[0], '\t').size(), t.fields);
    const char* const expect[] = {"A\t1\tnear\t", "A\t2\ttm9_far\t", "\t1\tnear\t", "\t2\ttm9_far\t"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rows[i + 1].compare(0, strlen(expect[i]), expect[i]), 0) << rows[i + 1];
      EXPECT_EQ(split_at(rows[i + 1], '\t').size(), t.fields) << rows[i + 1];
    }
    EXPECT_EQ(rows[5], "# chain D: no template reaches TM-score 0.401");
  }
  const std::vector<std::string> summary = lines_of(read_file(out + "/summary.tsv"));
  EXPECT_EQ(split_at(summary[1], '\t')[8], "A:R2");
  EXPECT_EQ(split_at(summary[1], '\t')[9], "model_A_1_near.pdb");
  EXPECT_EQ(split_at(summary[4], '\t')[9], "model___2_tm9_far.pdb");
  std::set<std::string> models;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().filename().string().compare(0, 6, "model_") == 0) models.insert(e.path().filename().string());
  EXPECT_EQ(models, (std::set<std::string>{"model_A_1_near.pdb", "model_A_2_tm9_far.pdb", "model___1_near.pdb",
                                           "model___2_tm9_far.pdb"}));

  // residues.tsv: every residue, chain by chain in the query's own names.
  const std::vector<std::string> res = lines_of(read_file(out + "/residues.tsv"));
  ASSERT_EQ(res.size(), 13u);
  std::map<std::string, double> probability;  // chain and number
  for (size_t i = 1; i < res.size(); ++i) {
    const std::vector<std::string> f = split_at(res[i], '\t');
    ASSERT_EQ(f.size(), 9u) << res[i];
    EXPECT_EQ(f[0], i <= 4 ? "A" : i <= 8 ? "" : "D");
    EXPECT_EQ(f[1], std::to_string((i - 1) % 4 + 1));
    EXPECT_EQ(f[2], "");
    EXPECT_EQ(f[3], (std::vector<std::string>{"LYS", "ARG", "SER", "ALA"})[(i - 1) % 4]);
    EXPECT_EQ(f[6] == "NA", f[0] == "D") << res[i];  // no template, no consensus
    const bool binds = (f[0] == "A" && f[1] == "2") || (f[0] == "" && f[1] != "1");
    if (f[0] == "D") {
      EXPECT_NE(f[7], "NA") << res[i];  // called from the structure alone
    } else {
      EXPECT_EQ(std::stod(f[6]) > 0, binds) << res[i];
    }
    probability[f[0] + f[1]] = std::stod(f[4]);
  }
  // Model 1 of each chain carries them; the others keep the query's own.
  for (const auto& [file, chain, own] : {std::tuple{"model_A_1_near.pdb", "A", false},
                                         std::tuple{"model___1_near.pdb", "", false},
                                         std::tuple{"model_A_2_tm9_far.pdb", "A", true}}) {
    const auto bs = query_b_factors(out + "/" + file);
    EXPECT_EQ(bs.size(), 4u) << file;
    for (const auto& [number, b] : bs)
      EXPECT_TRUE(all_near(b, own ? 20.0 : probability[std::string(chain) + number])) << file << number;
  }
  EXPECT_NE(read_file(out + "/model_A_1_near.pdb").find("REMARK 999 QUERY CHAIN A, ALIGNED AND SCORED ALONE\n"),
            std::string::npos);
  const std::string view = read_file(out + "/view.pml");
  EXPECT_NE(view.find("(b\"model_A_1_near.pdb\", b\"model_A_1\", b\"\", True, "), std::string::npos) << view;
  EXPECT_NE(view.find("(b\"model___2_tm9_far.pdb\", b\"model___2\", b\"model___1\", False, "), std::string::npos);
  if (!find_in_path("gnuplot").empty()) {
    EXPECT_EQ(err.find("gnuplot"), std::string::npos) << err;
    for (const char* f : {"scores_A.png", "scores__.png"}) EXPECT_TRUE(fs::exists(out + "/" + f)) << f;
    EXPECT_FALSE(fs::exists(out + "/scores_D.png"));
    EXPECT_FALSE(fs::exists(out + "/scores.png"));
  }

  // summary.json: the counts and models per chain.
  if (run("python3 -c 'import json'", nullptr, nullptr) != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string script =
      "import json,sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "print(d['format'], d['format_version'], d['query_residues'], 'best' in d, d['settings']['rank'])\n"
      "for c in d['chains']:\n"
      "    t = c['templates']\n"
      "    print(repr(c['chain']), c['query_residues'], c['template_found'], t['aligned'], t['scored'],\n"
      "          [b['model'] for b in c['best']], [b['binding_residues'] for b in c['best']], len(c['scored']))\n";
  std::string py;
  ASSERT_EQ(run("python3 " + q(temp_file(script, ".py")) + " " + q(out + "/summary.json"), &py, &err), 0) << err;
  EXPECT_EQ(py,
            "rnapredict-summary 2 12 False combined\n"
            "'A' 4 True 2 2 ['model_A_1_near.pdb', 'model_A_2_tm9_far.pdb'] [['A:R2'], []] 2\n"
            "'' 4 True 2 2 ['model___1_near.pdb', 'model___2_tm9_far.pdb'] [['_:R2', '_:S3', '_:A4'], []] 2\n"
            "'D' 4 False 2 0 [] [] 0\n");
}

// Two copies of the helix as chains B and C of one query: TMalign, given
// each alone, aligns each as it aligns the helix alone (joined, the TM-score
// by the whole query would be about half).
TEST(Rnapredict, EachChainIsAlignedAloneByTmalign) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const Library L = helix_library();
  std::string second;
  const double t[3] = {50.0, 0.0, 0.0};
  for (const std::string& l : lines_of(helix(0.0, t).protein)) second += l.substr(0, 21) + "C" + l.substr(22) + "\n";
  std::string rows[2], err;
  for (int both = 0; both < 2; ++both) {
    const std::string query = both ? temp_file(L.h.protein + second, ".pdb") : L.query;
    const std::string out = temp_dir() + "out";
    ASSERT_EQ(run(rnapredict + " -l " + q(L.dir) + " -o " + q(out) + " " + q(query), nullptr, &err), 0) << err;
    for (const std::string& l : lines_of(read_file(out + "/summary.tsv"))) {
      const std::vector<std::string> f = split_at(l, '\t');
      ASSERT_EQ(f.size(), both ? 11u : 9u) << l;
      if (f[both + 1] == "h1") rows[both] += (both ? f[0] + " " : "") + f[both + 2] + " " + f[both + 7] + "\n";
    }
  }
  const std::string tm = rows[0].substr(0, rows[0].find(' '));
  EXPECT_GT(std::stod(tm), 0.9);
  EXPECT_EQ(rows[0], tm + " K5 S12\n");
  EXPECT_EQ(rows[1], "B " + tm + " B:K5 B:S12\nC " + tm + " C:K5 C:S12\n");
}

// The helix of chain `chain`, turned about y and shifted as helix() places it.
std::string helix_chain(char chain, double turn_deg, const double t[3]) {
  std::string out;
  for (const std::string& l : lines_of(helix(turn_deg, t).protein)) out += l.substr(0, 21) + chain + l.substr(22) + "\n";
  return out;
}

// A template complex of two helices 22 A apart along x, each chain's RNA
// file the complex's whole RNA (as rnalib writes it), and a query of two
// helices: modelled as one assembly when its chains stand as the complex's,
// each chain alone when the second stands elsewhere.
TEST(Rnapredict, ChainsThatStandAsATemplateComplexsAreModelledAsOneAssembly) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const std::string lib = temp_dir();
  fs::create_directories(lib + "protein");
  fs::create_directories(lib + "rna");
  const double origin[3] = {0, 0, 0}, beside[3] = {22, 0, 0};
  std::ofstream(lib + "protein/cx_A.pdb") << helix_chain('A', 0, origin);
  std::ofstream(lib + "protein/cx_B.pdb") << helix_chain('B', 0, beside);
  std::string rna = helix(0, origin).rna;
  for (const std::string& l : lines_of(helix(0, beside).rna)) rna += l.substr(0, 21) + "S" + l.substr(22) + "\n";
  for (const char* f : {"rna/cx_A.pdb", "rna/cx_B.pdb"}) std::ofstream(lib + f) << rna;
  // The query's frame: turned 30 degrees about y and shifted; chain D beside
  // chain C as cx_B is beside cx_A, or 22 A up instead.
  const double turn = 30, c = cos(turn * M_PI / 180), s = sin(turn * M_PI / 180);
  const double t[3] = {5, -3, 8}, as_complex[3] = {t[0] + 22 * c, t[1], t[2] + 22 * s}, up[3] = {t[0], t[1] + 22, t[2]};
  for (bool agrees : {true, false}) {
    SCOPED_TRACE(agrees ? "as the complex" : "elsewhere");
    const std::string query = temp_file(helix_chain('C', turn, t) + helix_chain('D', turn, agrees ? as_complex : up), ".pdb");
    const std::string out = temp_dir() + "out";
    std::string table, err;
    ASSERT_EQ(run(rnapredict + " -n 2 -l " + q(lib) + " -o " + q(out) + " " + q(query), &table, &err), 0) << err;
    const std::string model = out + "/model_C_1_cx_assembly.pdb";
    if (!agrees) {
      EXPECT_EQ(err.find("an assembly"), std::string::npos) << err;
      EXPECT_FALSE(fs::exists(model));
      EXPECT_NE(read_file(out + "/summary.json").find("\"assemblies\": []"), std::string::npos);
      continue;
    }
    EXPECT_NE(err.find("rnapredict: an assembly on cx: C on cx_A, D on cx_B\n"), std::string::npos) << err;
    std::map<std::string, double> probability;  // chain and number: as residues.tsv has it
    for (const std::string& l : lines_of(read_file(out + "/residues.tsv"))) {
      const std::vector<std::string> f = split_at(l, '\t');
      if (l[0] != '#') probability[f[0] + f[1] + f[2]] = std::stod(f[4]);
    }
    // Rank 1 of both chains is the assembly, its model both chains beside
    // the RNA, each on the place of its template chain.
    for (const char* file : {"model_C_1_cx_assembly.pdb", "model_D_1_cx_assembly.pdb"}) {
      SCOPED_TRACE(file);
      const std::string text = read_file(out + "/" + file);
      EXPECT_NE(text.find("REMARK 999 ASSEMBLY assembly_1_cx: QUERY CHAINS C on cx_A, D on cx_B OF ONE\n"),
                std::string::npos) << text;
      std::map<std::string, std::array<double, 3>> ca;  // chain and number
      size_t nrna = 0;
      for (const std::string& l : lines_of(text)) {
        if (l.compare(0, 6, "ATOM  ") != 0) continue;
        if (l.substr(72, 3) == "RNA") {
          ++nrna;
          continue;
        }
        const std::string residue = l.substr(21, 1) + std::string(trim_blanks(l.substr(22, 5)));
        ca[residue] = {std::stod(l.substr(30, 8)), std::stod(l.substr(38, 8)), std::stod(l.substr(46, 8))};
        // Each chain's residues carry their own chain's probabilities (%.2f of %.3f).
        EXPECT_NEAR(std::stod(l.substr(60, 6)), probability.at(residue), 0.0051) << l;
      }
      EXPECT_EQ(nrna, 4u);  // the complex's RNA once
      ASSERT_EQ(ca.size(), 32u);
      for (const auto& [templ, chain] : {std::pair{"cx_A", 'C'}, std::pair{"cx_B", 'D'}})
        for (const std::string& l : lines_of(read_file(lib + "protein/" + templ + ".pdb"))) {
          if (l.compare(0, 6, "ATOM  ") != 0 || l.substr(17, 3) == "MSE") continue;
          const std::array<double, 3>& at = ca.at(chain + std::string(trim_blanks(l.substr(22, 5))));
          for (int k = 0; k < 3; ++k) EXPECT_NEAR(at[k], std::stod(l.substr(30 + 8 * k, 8)), 0.01) << l;
        }
    }
    const std::vector<std::string> scored = lines_of(read_file(out + "/scored.tsv"));
    EXPECT_EQ(scored[0].substr(scored[0].rfind('\t')), "\tassembly");
    EXPECT_EQ(scored[1].substr(0, 9), "C\t1\tcx_A\t") << scored[1];
    EXPECT_EQ(scored[1].substr(scored[1].rfind('\t')), "\tassembly_1_cx") << scored[1];
    const std::string json = read_file(out + "/summary.json");
    EXPECT_NE(json.find("\"assemblies\": [\n    {\"name\": \"assembly_1_cx\", \"rank\": 1, \"complex\": \"cx\""),
              std::string::npos) << json;
    EXPECT_NE(json.find("\"chains\": [{\"chain\": \"C\", \"template\": \"cx_A\""), std::string::npos) << json;
    EXPECT_NE(read_file(out + "/view.pml").find(python_bytes("the assembly assembly_1_cx (C on cx_A, D on cx_B)")),
              std::string::npos);
  }
}

// --rank: the models by energy (the default), by TM-score, or by the
// combined score, highest first.
TEST(Rnapredict, RankOrdersTheModels) {
  const ChainBench b = chain_bench();
  const std::string query = temp_file(four_residues('A', 0), ".pdb");
  const struct { const char* args; const char* rank; const char* first; } cases[] = {
      {"", "combined", nullptr}, {"--rank energy", "energy", "near"}, {"--rank tm", "tm", "tm9_far"},
      {"--rank combined", "combined", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = temp_dir() + "out";
    std::string table, err;
    ASSERT_EQ(run(b.env + rnapredict + " " + c.args + " -l " + q(b.lib) + " -o " + q(out) + " " + q(query), &table, &err),
              0) << err;
    const std::vector<std::string> rows = lines_of(read_file(out + "/scored.tsv"));
    ASSERT_EQ(rows.size(), 3u);
    std::vector<Hit> hits;
    for (size_t i = 1; i < rows.size(); ++i) {
      const std::vector<std::string> f = split_at(rows[i], '\t');
      Hit h;
      h.name = f[1];
      h.aln.tm = std::stod(f[2]);
      h.energy = std::stod(f[6]);
      h.binding.assign(std::stoul(f[7]), 0);
      hits.push_back(h);
    }
    if (c.first) {
      EXPECT_EQ(hits[0].name, c.first);
    } else {
      EXPECT_GE(combined_rank_score(hits[0]), combined_rank_score(hits[1]));
    }
    EXPECT_EQ(lines_of(table)[1].substr(6, hits[0].name.size()), hits[0].name) << table;
    EXPECT_NE(read_file(out + "/model_1_" + hits[0].name + ".pdb").find("RANK 1\n"), std::string::npos);
    EXPECT_NE(read_file(out + "/summary.json").find(std::string("\"rank\": \"") + c.rank + "\"}"), std::string::npos);
  }
}

// Left to itself the prefilter runs only where it keeps what TMalign would
// find: queries of prefilter_min_length residues or more.
TEST(Prefilter, OnByDefaultForLongQueriesOnly) {
  const struct { int option; bool exhaustive; size_t residues; int k; } cases[] = {
      {-1, false, prefilter_min_length - 1, 0},
      {-1, false, prefilter_min_length, prefilter_default_k},
      {-1, false, 5000, prefilter_default_k},
      {-1, true, 5000, 0},
      {0, false, 5000, 0},
      {3, false, 10, 3},
      {3, true, 10, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prefilter_count(c.option, c.exhaustive, c.residues), c.k)
        << c.option << " " << c.exhaustive << " " << c.residues;
}

// The prefilter only leaves templates out: when it keeps every template (K
// of at least the library's size, or both above its score cut-off) every
// output is what a run without it writes, and when it keeps fewer the rest
// are counted in the library, not aligned. --exhaustive aligns everything
// whatever --prefilter says.
TEST(Rnapredict, PrefilterKeepsOrLeavesOutTemplatesOnly) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const Library L = helix_library();
  auto predict = [&](const std::string& args, std::string* table, std::string* err) {
    const std::string out = temp_dir() + "out";
    EXPECT_EQ(run(rnapredict + " " + args + " -l " + q(L.dir) + " -o " + q(out) + " " + q(L.query), table, err), 0)
        << *err;
    if (const size_t at = table->find(out); at != std::string::npos) table->replace(at, out.size(), "OUT");
    return out;
  };
  std::string table, err;
  const std::string all = predict("", &table, &err);
  EXPECT_EQ(err.find("prefilter"), std::string::npos) << err;
  for (const char* args : {"--prefilter 2 --prefilter-score 2", "--prefilter 1000", "--prefilter 1 --prefilter-score 0.2",
                           "--prefilter 1 --prefilter-score 2 --exhaustive", "--exhaustive", "--prefilter 0",
                           "--no-prefilter"}) {
    SCOPED_TRACE(args);
    std::string t, e;
    const std::string out = predict(args, &t, &e);
    EXPECT_EQ(t, table);
    for (const char* f : {"scored.tsv", "summary.tsv", "model_1_h1.pdb", "model_2_h2.pdb"})
      EXPECT_EQ(read_file(out + "/" + f), read_file(all + "/" + f)) << f;
    EXPECT_NE(read_file(out + "/summary.json").find("\"aligned\": 2,"), std::string::npos);
  }
  const std::string one = predict("--prefilter 1 --prefilter-score 2", &table, &err);
  EXPECT_NE(err.find("rnapredict: the prefilter keeps 1 of 2 templates\n"), std::string::npos) << err;
  EXPECT_NE(err.find("prefilter.bin is missing or stale"), std::string::npos) << err;
  EXPECT_EQ(lines_of(read_file(one + "/scored.tsv")).size(), 2u);
  EXPECT_NE(read_file(one + "/summary.json").find("\"in_library\": 2, \"excluded\": 0, \"aligned\": 1"),
            std::string::npos) << read_file(one + "/summary.json");
}

TEST(Rnapredict, BadInputIsAClearErrorAndLeavesNothing) {
  const Library L = helix_library();
  const std::string hetatm = temp_file(atom(1, " CA ", "LYS", 'A', "   1 ", 0, 0, 0, "HETATM"), ".pdb");
  const std::string nolib = temp_dir();
  const std::string again = "\nTry 'rnapredict --help'.\n";
  const struct { std::string args; int status; std::string message; } cases[] = {
      {q(L.query), 1, "rnapredict: no template library at rnalib-library (it needs protein/ and rna/; rnalib builds one)\n"},
      {"-l " + q(nolib) + " " + q(L.query), 1,
       "rnapredict: no template library at " + nolib + " (it needs protein/ and rna/; rnalib builds one)\n"},
      {"-l " + q(L.dir) + " " + q(hetatm), 1,
       "rnapredict: no protein residue in the query " + hetatm + " (ATOM records of amino acids)\n"},
      {"-l " + q(L.dir) + " " + q(L.dir + "none.pdb"), 1,
       "rnapredict: cannot read the query " + L.dir + "none.pdb: No such file or directory\n"},
      {"-l " + q(L.dir) + " -p " + q(L.dir + "none.txt") + " " + q(L.query), 1,
       "rnapredict: cannot read the potential " + L.dir + "none.txt: No such file or directory\n"},
      // Bad values and operands are usage errors.
      {"-n 0 " + q(L.query), 2, "rnapredict: -n takes a whole number from 1 to 1000000, not \"0\"" + again},
      {"--max-seqid 2 " + q(L.query), 2, "rnapredict: --max-seqid takes a number from 0 to 1, not \"2\"" + again},
      {"--exclude '' " + q(L.query), 2, "rnapredict: --exclude takes a non-empty prefix of template names" + again},
      {"--rank fast " + q(L.query), 2, "rnapredict: --rank takes tm, energy or combined, not \"fast\"" + again},
      {"--prefilter-score 0.3 " + q(L.query), 2, "rnapredict: --prefilter-score needs --prefilter K" + again},
      {"--prefilter 0 --prefilter-score 0.3 " + q(L.query), 2, "rnapredict: --prefilter-score needs --prefilter K" + again},
      {"--no-prefilter --prefilter 4 --prefilter-score 0.3 " + q(L.query), 2,
       "rnapredict: --prefilter-score needs --prefilter K" + again},
      {"-o .. " + q(L.query), 2, "rnapredict: -o .. names no new directory; give a path that ends in a name" + again},
      {"-o '' " + q(L.query), 2, "rnapredict: -o takes the name of a directory, not an empty one" + again},
      // Two operands are a batch, checked as one query is before anything is made.
      {q(L.query) + " " + q(L.query), 1,
       "rnapredict: no template library at rnalib-library (it needs protein/ and rna/; rnalib builds one)\n"},
      {"", 2, "rnapredict: missing operand QUERY" + again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string work = temp_dir();
    std::string out, err;
    EXPECT_EQ(run("cd " + q(work) + " && " + rnapredict + " -o out " + c.args, &out, &err), c.status);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::is_empty(work));
  }
}

TEST(Rnapredict, TemplatesTooShortAreNotAligned) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const Library L = helix_library();
  // The query has 17 CA records: 5 of them are below 0.30 x 17 = 5.1, where
  // weak templates start to count; 6 are not, though they stay below the
  // threshold (0.401 x 17 = 6.817), and 7 can reach it.
  const std::vector<std::string> lines = lines_of(L.h.protein);
  ASSERT_EQ(lines.size(), 17u);
  for (const auto& [name, n] : {std::pair{"h3_short", 5}, std::pair{"h5_weak", 6}, std::pair{"h4_edge", 7}}) {
    std::ofstream p(L.dir + "protein/" + name + ".pdb");
    for (int i = 0; i < n; ++i) p << lines[i] << "\n";
    std::ofstream(L.dir + "rna/" + name + ".pdb") << L.h.rna;
  }
  std::string pruned[2], err;
  const std::string out = temp_dir() + "out";
  for (int exhaustive = 0; exhaustive < 2; ++exhaustive) {
    SCOPED_TRACE(exhaustive);
    ASSERT_EQ(run(rnapredict + (exhaustive ? " --exhaustive --force" : "") + " -j 2 -l " + q(L.dir) + " -o " + q(out) + " " +
                      q(L.query), &pruned[exhaustive], &err), 0) << err;
    EXPECT_EQ(err.find("1 templates not aligned") != std::string::npos, exhaustive == 0) << err;
    const std::string json = read_file(out + "/summary.json");
    EXPECT_NE(json.find(exhaustive ? "\"aligned\": 5," : "\"aligned\": 4,"), std::string::npos) << json;
    EXPECT_NE(json.find(exhaustive ? "\"too_short\": 0," : "\"too_short\": 1,"), std::string::npos) << json;
    pruned[exhaustive] += read_file(out + "/scored.tsv");
  }
  // Nothing that could be scored was left out; the one just above the limit
  // reaches it (7 of 17 residues aligned exactly: 0.41176).
  EXPECT_EQ(pruned[0], pruned[1]);
  EXPECT_NE(pruned[0].find("\th4_edge\t0.41176\t"), std::string::npos) << pruned[0];

  // The function alone: the names it keeps, in order.
  Query query;
  query.align_path = L.query;
  size_t nshort = 99;
  const std::vector<std::string> all = {"h1", "h2", "h3_short", "h4_edge", "h5_weak"};
  EXPECT_EQ(long_enough_templates(query, L.dir, all, &nshort),
            (std::vector<std::string>{"h1", "h2", "h4_edge", "h5_weak"}));
  EXPECT_EQ(nshort, 1u);
  EXPECT_EQ(long_enough_templates(query, L.dir, all, nullptr), all);
}

// The progress line's text: counts, failures, time spent and left.
TEST(Progress, LineAndTimeLeft) {
  const struct { double seconds; const char* text; } durations[] = {
      {-3, "0s"}, {0.4, "0s"}, {59.4, "59s"}, {59.6, "1m00s"}, {65, "1m05s"}, {3599, "59m59s"}, {7380, "2h03m"},
      {NAN, "0s"}};
  for (const auto& d : durations) EXPECT_EQ(format_duration(d.seconds), d.text) << d.seconds;

  const struct { double elapsed; size_t done, total; double left; } etas[] = {
      {10, 0, 100, -1}, {0, 5, 100, -1}, {10, 25, 100, 30}, {10, 100, 100, 0}, {10, 7, 0, 0}, {3, 1, 4, 9}};
  for (const auto& e : etas) EXPECT_DOUBLE_EQ(eta_seconds(e.elapsed, e.done, e.total), e.left) << e.done;

  const ProgressStage aligning{"aligning chain A", 445, true, true, true};
  const ProgressStage scoring{"scoring", 40};
  const ProgressStage prefilter{"prefilter: ranking 445 templates", 0, false};
  const struct { const ProgressStage* stage; size_t done, failed; double elapsed; bool finished; const char* text; } lines[] = {
      {&aligning, 0, 0, 0.2, false, "aligning chain A: 0/445, 0 failed, 0s"},
      {&aligning, 120, 2, 83, false, "aligning chain A: 120/445, 2 failed, 1m23s, about 3m45s left"},
      {&aligning, 445, 2, 308, false, "aligning chain A: 445/445, 2 failed, 5m08s"},
      {&aligning, 300, 0, 200, true, "aligning chain A: 300/445, 0 failed, 3m20s"},
      {&scoring, 10, 3, 4, false, "scoring: 10/40, 4s"},
      {&prefilter, 7, 1, 1.5, false, "prefilter: ranking 445 templates, 2s"},
  };
  for (const auto& l : lines)
    EXPECT_EQ(progress_text(*l.stage, l.done, l.failed, l.elapsed, l.finished), l.text) << l.text;
}

// Off a terminal nothing of the progress line is written: standard error
// holds the messages alone, through the prefilter, failed alignments and
// scoring.
TEST(Rnapredict, NoProgressOffATerminal) {
  if (!have_tmalign()) GTEST_SKIP() << "TMalign is not installed (Debian package tm-align)";
  const Library L = helix_library();
  const std::string fake = temp_dir();
  std::ofstream(fake + "TMalign") << "#!/bin/sh\ncase \"$2\" in *h2.pdb) echo broken; exit 3;; esac\nexec "
                                  << q(find_in_path("TMalign")) << " \"$@\"\n";
  fs::permissions(fake + "TMalign", fs::perms::owner_all);
  const std::string out = temp_dir() + "out";
  std::string table, err;
  ASSERT_EQ(run("PATH=" + fake + ":$PATH " + rnapredict + " -j 2 --prefilter 5 -l " + q(L.dir) + " -o " + q(out) +
                    " " + q(L.query),
                &table, &err),
            0)
      << err;
  EXPECT_EQ(err, "rnapredict: " + L.query + ": 1 residue of names the type library lacks left out (MSE)\n"
                 "rnapredict: " + L.dir + "/prefilter.bin is missing or stale; the descriptors were computed from the "
                 "protein files (rnalib rewrites it)\n"
                 "rnapredict: the prefilter keeps 2 of 2 templates\n"
                 "rnapredict: aligning " + L.query + " onto 2 templates of " + L.dir + " (0 left out by --exclude)\n"
                 "rnapredict: " + L.dir + "groups.tsv is missing; every template is aligned (rnalib rewrites it)\n"
                 "rnapredict: " + L.query + " against " + L.dir + "protein/h2.pdb: TMalign failed (exit status 3); "
                 "left out\n"
                 "rnapredict: 1 of 2 alignments failed\n"
                 "rnapredict: " + L.dir + "index.tsv is missing; the binding residues of the templates it does not "
                 "list are found from their files, as rnalib finds them (rnalib writes the index when the library "
                 "is built again)\n");
}
