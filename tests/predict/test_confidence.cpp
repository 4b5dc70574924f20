// Predicted structures as queries: the file that says it is a model, the
// residues below the confidence cut left out of the search, and a shared
// complex's protein with long low-confidence coils at its termini predicted
// as well as the protein alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/spawn.h"
#include "common/text.h"
#include "formats/structure_file.h"
#include "predict/confidence.h"
#include "predict/predict.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string rnapredict = std::string(RNA_BIN_DIR) + "tools/rnapredict";
const std::string rnalib = std::string(RNA_BIN_DIR) + "tools/rnalib";

std::string atom_line(int serial, const char* name, const char* res, char chain, int num, double x, double y, double z,
                      double b) {
  char buf[128];
  snprintf(buf, sizeof buf, "ATOM  %5d %-4s %3s %c%4d    %8.3f%8.3f%8.3f  1.00%6.2f           %c\n", serial, name, res,
           chain, num, x, y, z, b, name[1]);
  return buf;
}

// mmCIF atom sites of one residue, with or without the model-quality records.
std::string cif(bool quality) {
  std::string s = "data_model\nloop_\n_atom_site.group_PDB\n_atom_site.id\n_atom_site.type_symbol\n"
                  "_atom_site.label_atom_id\n_atom_site.label_comp_id\n_atom_site.auth_asym_id\n"
                  "_atom_site.auth_seq_id\n_atom_site.Cartn_x\n_atom_site.Cartn_y\n_atom_site.Cartn_z\n"
                  "_atom_site.B_iso_or_equiv\nATOM 1 C CA LYS A 1 0.0 0.0 0.0 91.5\n";
  if (quality) s += "#\nloop_\n_ma_qa_metric_local.ordinal_id\n_ma_qa_metric_local.metric_value\n1 91.5\n";
  return s;
}

}  // namespace

TEST(Confidence, TheFileSaysItIsAModelOnlyWithQualityRecords) {
  const struct { std::string text, suffix; bool model; } cases[] = {
      {cif(true), ".cif", true},
      {cif(false), ".cif", false},
      {atom_line(1, " CA ", "LYS", 'A', 1, 0, 0, 0, 91.5), ".pdb", false},  // PDB text: only the option says so
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(load_structure(temp_file(c.text, c.suffix)).model_quality, c.model);
  }
}

TEST(Confidence, ResiduesBelowTheCutLeaveTheQueryAndTheAlignedFile) {
  // Five residues of confidence 90 30 69.9 70 95 (on CA; N of residue 2 high).
  const double b[] = {90, 30, 69.9, 70, 95};
  std::string text;
  for (int i = 0; i < 5; ++i) {
    text += atom_line(2 * i + 1, " N  ", "ALA", 'A', i + 1, 3.8 * i - 1, 0, 0, i == 1 ? 99 : b[i]);
    text += atom_line(2 * i + 2, " CA ", "ALA", 'A', i + 1, 3.8 * i, 0, 0, b[i]);
  }
  Query whole, part;
  ASSERT_EQ(load_query(temp_file(text, ".pdb"), whole), "");
  const std::vector<double> conf = residue_confidence(whole);
  EXPECT_EQ(conf, (std::vector<double>{90, 30, 69.9, 70, 95}));
  std::vector<int> kept;
  ASSERT_EQ(confident_part(whole, conf, 70.0, part, kept), "");
  EXPECT_EQ(kept, (std::vector<int>{0, -1, -1, 1, 2}));
  ASSERT_EQ(part.mol->nres, 3);
  EXPECT_EQ(residue_label(part, 1), "A4");
  std::vector<std::string> numbers;
  for (const std::string& l : lines_of(read_file(part.align_path)))
    if (l.compare(0, 4, "ATOM") == 0) numbers.emplace_back(trim_blanks(std::string_view(l).substr(22, 4)));
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "1", "4", "4", "5", "5"}));
}

// The models show the protein as given: each chain searched gets back its
// residues below the cut, each knowing whether it was searched and where.
TEST(Confidence, TheModelsHoldTheWholeOfEachChainSearched) {
  // Chains A and B of three residues each, confidence 90 30 90 and 30 90 90.
  const double b[2][3] = {{90, 30, 90}, {30, 90, 90}};
  std::string text;
  int serial = 0;
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < 3; ++i) {
      text += atom_line(++serial, " N  ", "ALA", c ? 'B' : 'A', i + 1, 3.8 * i - 1, 10.0 * c, 0, b[c][i]);
      text += atom_line(++serial, " CA ", "ALA", c ? 'B' : 'A', i + 1, 3.8 * i, 10.0 * c, 0, b[c][i]);
    }
  ConfidenceCut cut;
  ASSERT_EQ(load_query(temp_file(text, ".pdb"), cut.whole), "");
  cut.plddt = residue_confidence(cut.whole);
  Query part;
  ASSERT_EQ(confident_part(cut.whole, cut.plddt, 70.0, part, cut.kept), "");
  std::vector<Query> chains;
  ASSERT_EQ(split_chains(part, chains), "");
  ASSERT_EQ(chains.size(), 2u);
  const struct { std::vector<std::string> labels; std::vector<bool> low; std::vector<int> searched; } expect[] = {
      {{"A:A1", "A:A2", "A:A3"}, {false, true, false}, {0, -1, 1}},
      {{"B:A1", "B:A2", "B:A3"}, {true, false, false}, {-1, 0, 1}},
  };
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const WholeChain w = whole_chain(cut, chains[k]);
    std::vector<std::string> labels;
    for (int ir = 0; ir < w.query.mol->nres; ++ir) labels.push_back(residue_label(w.query, ir));
    EXPECT_EQ(labels, expect[k].labels);
    EXPECT_EQ(w.low, expect[k].low);
    EXPECT_EQ(w.searched, expect[k].searched);
    // Its atoms are the file's, B-factors (the confidence) included.
    EXPECT_EQ(residue_confidence(w.query), std::vector<double>(b[k], b[k] + 3));
  }
}

namespace {

// The protein of a library template with its atoms at confidence 90, and
// coils of n glycines at confidence 30 stretched out straight from each
// terminus, away from the protein's centre.
std::string with_coils(const std::string& protein, int n) {
  struct Ca { double x[3]; int num; char chain; };
  std::vector<Ca> cas;
  std::string body;
  double centre[3] = {0, 0, 0};
  for (const std::string& l : lines_of(protein)) {
    if (l.compare(0, 4, "ATOM") != 0 || l.size() < 54) continue;
    std::string line = l;
    while (line.size() < 66) line += ' ';
    line.replace(60, 6, " 90.00");
    body += line + "\n";
    if (l.substr(12, 4) == " CA ") {
      Ca c{{atof(l.substr(30, 8).c_str()), atof(l.substr(38, 8).c_str()), atof(l.substr(46, 8).c_str())},
           atoi(l.substr(22, 4).c_str()), l[21]};
      for (int k = 0; k < 3; ++k) centre[k] += c.x[k];
      cas.push_back(c);
    }
  }
  for (double& v : centre) v /= static_cast<double>(cas.size());
  auto coil = [&](const Ca& end, int step) {
    double d[3], len = 0;
    for (int k = 0; k < 3; ++k) {
      d[k] = end.x[k] - centre[k];
      len += d[k] * d[k];
    }
    for (double& v : d) v /= std::sqrt(len);
    // A direction across the coil for the carbonyl oxygens.
    double a[3] = {d[1], -d[0], 0};
    const double al = std::hypot(a[0], a[1]) > 1e-6 ? std::hypot(a[0], a[1]) : 1;
    for (double& v : a) v /= al;
    std::string s;
    for (int i = 1; i <= n; ++i) {
      const int num = end.num + step * i;
      const double t = 3.8 * i;
      auto at = [&](double along, double across, int k) { return end.x[k] + d[k] * (t + along) + a[k] * across; };
      s += atom_line(0, " N  ", "GLY", end.chain, num, at(-1.2 * step, 0.3, 0), at(-1.2 * step, 0.3, 1),
                     at(-1.2 * step, 0.3, 2), 30);
      s += atom_line(0, " CA ", "GLY", end.chain, num, at(0, 0, 0), at(0, 0, 1), at(0, 0, 2), 30);
      s += atom_line(0, " C  ", "GLY", end.chain, num, at(1.2 * step, 0.3, 0), at(1.2 * step, 0.3, 1),
                     at(1.2 * step, 0.3, 2), 30);
      s += atom_line(0, " O  ", "GLY", end.chain, num, at(1.2 * step, 1.5, 0), at(1.2 * step, 1.5, 1),
                     at(1.2 * step, 1.5, 2), 30);
    }
    return s;
  };
  std::string before = coil(cas.front(), -1), after = coil(cas.back(), 1);
  // The N-terminal coil in the order of the chain.
  std::vector<std::string> lines = lines_of(before);
  std::string ordered;
  for (size_t r = lines.size(); r >= 4; r -= 4)
    for (size_t k = r - 4; k < r; ++k) ordered += lines[k] + "\n";
  return ordered + body + after + "END\n";
}

// The MCC of the residues predicted in residues.tsv against the binding
// residues (numbers), over the residues numbered in `over`.
double mcc(const std::string& residues_tsv, const std::set<std::string>& binding, const std::set<std::string>& over) {
  double tp = 0, fp = 0, fn = 0, tn = 0;
  for (const std::string& l : lines_of(read_file(residues_tsv))) {
    if (l.empty() || l[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream in(l);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    const std::string number = f[1] + f[2];
    if (!over.count(number)) continue;
    const bool p = f[5] == "1", t = binding.count(number) > 0;
    (p ? (t ? tp : fp) : (t ? fn : tn)) += 1;
  }
  const double d = std::sqrt((tp + fp) * (tp + fn) * (tn + fp) * (tn + fn));
  return d > 0 ? (tp * tn - fp * fn) / d : 0.0;
}

}  // namespace

TEST(Confidence, CoilsOfLowConfidenceDoNotChangeThePredictionOfTheFoldedPart) {
  if (!have_prdb()) GTEST_SKIP() << "the shared complexes (../shared/data/prdb288) are absent";
  if (find_in_path("TMalign").empty()) GTEST_SKIP() << "TMalign is not installed";
  // 2ZI0's protein against a library of complexes with its homologues, its
  // own entry left out.
  const std::string dir = temp_dir();
  std::string cmd = rnalib + " " + q(dir + "lib");
  for (const std::string c : {"2ZI0", "4J1G", "6O16", "1WSU"}) {
    cmd += ' ';
    cmd += q(prdb_path(c + ".pdb"));
  }
  ASSERT_EQ(run(cmd), 0);
  std::set<std::string> binding, folded;
  for (const std::string& l : lines_of(read_file(dir + "lib/index.tsv")))
    if (l.compare(0, 7, "2ZI0_A\t") == 0) {
      std::stringstream in(l.substr(l.rfind('\t') + 1));
      for (std::string r; in >> r;) binding.insert(r.substr(1));
    }
  ASSERT_FALSE(binding.empty());
  const std::string protein = read_file(dir + "lib/protein/2ZI0_A.pdb");
  for (const std::string& l : lines_of(protein))
    if (l.compare(0, 4, "ATOM") == 0) folded.emplace(trim_blanks(std::string_view(l).substr(22, 5)));
  const std::string model = temp_file(with_coils(protein, 60), ".pdb");
  const struct { const char* name; std::string query, options; } runs[] = {
      {"the protein alone", dir + "lib/protein/2ZI0_A.pdb", ""},
      {"with coils, the cut", model, "--predicted-model"},
      {"with coils, no cut", model, ""},
  };
  double m[3];
  for (int i = 0; i < 3; ++i) {
    const std::string out = dir + "out" + std::to_string(i);
    std::string err;
    ASSERT_EQ(run(rnapredict + " -j 4 --exclude 2ZI0 -l " + q(dir + "lib") + " " + runs[i].options + " -o " + q(out) +
                      " " + q(runs[i].query),
                  nullptr, &err),
              0)
        << err;
    m[i] = mcc(out + "/residues.tsv", binding, folded);
    printf("MCC on the folded part of 2ZI0_A, %s: %.3f\n", runs[i].name, m[i]);
  }
  EXPECT_LE(std::fabs(m[1] - m[0]), 0.02);
  // The coils are still reported, marked.
  size_t marked = 0;
  for (const std::string& l : lines_of(read_file(dir + "out1/residues.tsv")))
    if (!l.empty() && l[0] != '#' && l.back() == '1' && l[l.size() - 2] == '\t') ++marked;
  EXPECT_EQ(marked, 120u);
}
