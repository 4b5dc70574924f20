// rnapredict: the query's own residue names, binding residues of a moved
// model, the outputs, and the energies against rnascore's for the same
// alignments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scoring/potential.h"
#include "common/text.h"
#include "testutil.h"
#include "toolkit/cli.h"
#include "toolkit/predict.h"
#include "toolkit/spawn.h"
#include "toolkit/align.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

std::string bin(const std::string& rel) { return std::string(RNA_BIN_DIR) + rel; }
const std::string rnapredict = bin("tools/rnapredict");
const std::string potential = std::string(RNA_DATA_DIR) + "potential.txt";

std::string atom(int serial, const char* name, const char* res, char chain, const char* num, double x, double y,
                 double z, const char* record = "ATOM  ") {
  char buf[128];
  snprintf(buf, sizeof buf, "%s%5d %-4s %3s %c%5s   %8.3f%8.3f%8.3f  1.00  0.00\n", record, serial, name, res, chain,
           num, x, y, z);
  return buf;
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
  ASSERT_EQ(run(rnapredict + " -l " + q(L.dir) + " -o " + q(out) + " " + q(L.query), &table, &err), 0) << err;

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
  EXPECT_EQ(rows[0], "#rank\ttemplate\ttm_score\trmsd\taligned_length\tseq_id\tenergy\tnbinding");
  double last = -1e300;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> f = split_at(rows[i], '\t');
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0], std::to_string(i));
    EXPECT_EQ(f[6], expect[f[1]]) << f[1];
    EXPECT_GE(std::stod(f[6]), last);  // lowest first
    last = std::stod(f[6]);
  }

  // The binding residues of the model on h1, in the query's own numbers.
  const std::vector<std::string> best = lines_of(read_file(out + "/summary.tsv"));
  ASSERT_EQ(best.size(), 3u);
  for (size_t i = 1; i < best.size(); ++i) {
    const std::vector<std::string> f = split_at(best[i], '\t');
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(f[7], f[1] == "h1" ? "K5 S12" : "") << f[1];
    EXPECT_EQ(f[5], "1.000");
    EXPECT_TRUE(fs::exists(out + "/" + f[8])) << f[8];
  }
  const std::string json = read_file(out + "/summary.json");
  EXPECT_NE(json.find("\"binding_residues\": [\"K5\", \"S12\"]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"potential\": " + json_string(potential)), std::string::npos);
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
  }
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
                           "--prefilter 1 --prefilter-score 2 --exhaustive", "--exhaustive"}) {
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
      {"--prefilter-score 0.3 " + q(L.query), 2, "rnapredict: --prefilter-score needs --prefilter K" + again},
      {"-o .. " + q(L.query), 2, "rnapredict: -o .. names no new directory; give a path that ends in a name" + again},
      {"-o '' " + q(L.query), 2, "rnapredict: -o takes the name of a directory, not an empty one" + again},
      {q(L.query) + " " + q(L.query), 2, "rnapredict: unexpected operand " + L.query + again},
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
  // The query has 17 CA records: 6 of them are below 0.401 x 17 = 6.817, 7 are not.
  const std::vector<std::string> lines = lines_of(L.h.protein);
  ASSERT_EQ(lines.size(), 17u);
  for (const auto& [name, n] : {std::pair{"h3_short", 6}, std::pair{"h4_edge", 7}}) {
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
    EXPECT_NE(json.find(exhaustive ? "\"aligned\": 4," : "\"aligned\": 3,"), std::string::npos) << json;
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
  const std::vector<std::string> all = {"h1", "h2", "h3_short", "h4_edge"};
  EXPECT_EQ(long_enough_templates(query, L.dir, all, &nshort), (std::vector<std::string>{"h1", "h2", "h4_edge"}));
  EXPECT_EQ(nshort, 1u);
  EXPECT_EQ(long_enough_templates(query, L.dir, all, nullptr), all);
}
