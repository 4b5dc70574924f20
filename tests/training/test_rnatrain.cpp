// rnatrain on a small library of shared complexes: its files are those of
// the recipes (rnapot, rnasite) and go together; rnapredict takes them; a
// failed run leaves the models there as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sites/trees.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string bin = RNA_BIN_DIR;
const std::string table = std::string(RNA_PRDB_DIR) + "../prdb288-tmalign.tsv.gz";
// Small complexes of the shared set: enough chains for five homology folds
// and a call model, quick under the sanitizers too.
const std::vector<std::string> entries = {"1VFG", "5ZQ8", "1G1X", "3MDG", "6SY4", "2DB3", "2OZB", "3K5Q",
                                          "6M6S", "4IG8", "8EDJ", "2FK6", "6FQ3", "2GIC", "4J7M", "5Z98",
                                          "3BT7", "1Q2R", "3RW6", "6DU4", "1M8W", "1M5O", "1OOA", "6L5N"};
const std::string excluded = "1VFG";

std::map<std::string, std::string> note_fields(const std::string& path) {
  std::map<std::string, std::string> out;
  for (const std::string& line : lines_of(read_file(path))) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line[0] != '#') out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

std::vector<std::string> hidden_entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".models", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

class Rnatrain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!have_prdb() || !fs::exists(table)) return;
    lib_ = temp_dir() + "lib";
    std::string complexes;
    for (const std::string& e : entries) complexes.append(" ").append(q(prdb_path(e + ".pdb")));
    ASSERT_EQ(run(q(bin + "tools/rnalib") + " " + q(lib_) + complexes), 0);
    status_ = run(q(bin + "tools/rnatrain") + " -j 4 --no-align --table " + q(table) + " --exclude " + excluded +
                      " " + q(lib_),
                  &out_, &err_);
  }
  void SetUp() override {
    if (lib_.empty()) GTEST_SKIP() << "the shared complexes or their TMalign table are not present: " << table;
    ASSERT_EQ(status_, 0) << err_;
  }
  static std::string models() { return lib_ + "/models/"; }

  static inline std::string lib_, out_, err_;
  static inline int status_ = -1;
};

TEST_F(Rnatrain, FitsByTheRecipesIntoTheLibrary) {
  // The kept complexes by rnapot's and rnasite's own recipes.
  std::string kept;
  for (const std::string& e : entries)
    if (e != excluded) kept.append(" ").append(q(prdb_path(e + ".pdb")));
  std::string potential, err;
  ASSERT_EQ(run(q(bin + "tools/rnapot") + " --old-dna-as-rna" + kept, &potential, &err), 0) << err;
  EXPECT_TRUE(read_file(models() + "potential.txt") == potential) << "the potential is not rnapot's";
  const std::string site = temp_dir() + "rnasite.model";
  ASSERT_EQ(run(q(bin + "tools/rnasite") + " -j 2 -o " + q(site) + kept, nullptr, &err), 0) << err;
  EXPECT_EQ(read_file(models() + "rnasite.model"), read_file(site));

  // The call model goes with those two and no other, and is rnapredict's.
  SiteTrees t;
  std::string why;
  ASSERT_TRUE(read_site_trees(models() + "rnasite-call.model", t, &why)) << why;
  EXPECT_TRUE(check_fitted_with(t, "c", models() + "potential.txt", models() + "rnasite.model", &why)) << why;
  EXPECT_FALSE(check_fitted_with(t, "c", std::string(RNA_DATA_DIR) + "potential.txt", models() + "rnasite.model", &why));

  const std::map<std::string, std::string> note = note_fields(models() + "training.tsv");
  EXPECT_EQ(lines_of(read_file(models() + "training.tsv"))[0], "#rnatrain-models\t1");
  EXPECT_EQ(note.at("program"), "rnatrain");
  EXPECT_EQ(note.at("complexes"), std::to_string(entries.size() - 1));
  EXPECT_EQ(note.at("excluded_entries"), excluded);
  EXPECT_EQ(note.at("chains"), std::to_string(t.nchains));
  EXPECT_EQ(note.at("library"), fs::absolute(lib_).lexically_normal().string());
  EXPECT_TRUE(hidden_entries(lib_).empty());
  EXPECT_NE(out_.find("Structure predictor out of fold"), std::string::npos) << out_;
}

TEST_F(Rnatrain, RnapredictTakesTheLibrarysModelsUnlessGivenOthers) {
  const std::string query = q(lib_ + "/protein/1G1X_A.pdb"), out = temp_dir();
  std::string err;
  ASSERT_EQ(run(q(bin + "tools/rnapredict") + " -j 4 -l " + q(lib_) + " --exclude 1G1X -o " + q(out + "p") + " " +
                    query, nullptr, &err), 0) << err;
  EXPECT_NE(err.find("the library's own models"), std::string::npos) << err;
  const std::string summary = read_file(out + "p/summary.json");
  EXPECT_NE(summary.find("\"library_models\": {\"folder\": " + std::string("\"") +
                         fs::absolute(lib_ + "/models").lexically_normal().string() +
                         "\", \"used\": [\"potential\", \"site_model\", \"call_model\"], \"trained_on\": {\"program\": "
                         "\"rnatrain\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"excluded_entries\": \"" + excluded + "\""), std::string::npos);
  EXPECT_NE(summary.find("\"potential\": \"" + fs::absolute(models() + "potential.txt").lexically_normal().string()),
            std::string::npos);

  // A potential given wins, and the library's call model refuses it.
  EXPECT_EQ(run(q(bin + "tools/rnapredict") + " -j 4 -l " + q(lib_) + " -p " +
                    q(std::string(RNA_DATA_DIR) + "potential.txt") + " -o " + q(out + "m") + " " + query,
                nullptr, &err), 1);
  EXPECT_NE(err.find("does not go with these files"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(out + "m"));
}

TEST_F(Rnatrain, AFailedRunLeavesTheModelsAsTheyWere) {
  const std::string before = read_file(models() + "training.tsv");
  struct Case {
    std::string args, message;
  };
  // Too few chains is found with the potential already written.
  std::string most;
  for (size_t k = 2; k < entries.size(); ++k) most += " --exclude " + entries[k];
  for (const Case& c : std::vector<Case>{
           {"--exclude-list /nonexistent/list", "cannot read the list /nonexistent/list"},
           {most, "the homology folds need at least 5"},
       }) {
    SCOPED_TRACE(c.args);
    std::string err;
    EXPECT_EQ(run(q(bin + "tools/rnatrain") + " -j 2 --no-align --table " + q(table) + " " + c.args + " " + q(lib_),
                  nullptr, &err), 1);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(read_file(models() + "training.tsv"), before);
    EXPECT_TRUE(hidden_entries(lib_).empty());
  }

  // A models folder that lacks a file is refused, not half used.
  const std::string other = temp_dir();
  fs::copy(lib_, other + "lib", fs::copy_options::recursive);
  fs::remove(other + "lib/models/rnasite-call.model");
  std::string err;
  EXPECT_EQ(run(q(bin + "tools/rnapredict") + " -l " + q(other + "lib") + " -o " + q(other + "p") + " " +
                    q(lib_ + "/protein/1G1X_A.pdb"), nullptr, &err), 1);
  EXPECT_NE(err.find("holds a library's own models, but not rnasite-call.model"), std::string::npos) << err;
}

}  // namespace
