// rnapredict over many queries in one process: the same outputs as one
// process per query, the batch table, bad queries named in their rows while
// the others go on, a full disk in the middle, and the resume of an
// interrupted batch. A stand-in TMalign on PATH aligns every pair at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string rnapredict = std::string(RNA_BIN_DIR) + "tools/rnapredict";

// Every pair aligned residue for residue in place; each call logged.
const char* const fake_tmalign = R"(#!/bin/sh
d=$(dirname "$0")
if [ $# -lt 2 ]; then echo "TM-align Version fake-1"; exit 0; fi
echo "$1" >> "$d/log"
echo 'Aligned length=    4, RMSD=   0.50, Seq_ID=n_identical/n_aligned= 0.250'
echo 'TM-score= 0.61234 (if normalized by length of Chain_1)'
printf ' m t(m) u(m,1) u(m,2) u(m,3)\n 1 0 1 0 0\n 2 0 0 1 0\n 3 0 0 0 1\n' > "$4"
)";

std::string atom(int serial, const char* res, char chain, int num, double x, const char* rec = "ATOM  ") {
  char buf[128];
  snprintf(buf, sizeof buf, "%s%5d  CA  %3s %c%4d    %8.3f%8.3f%8.3f  1.00  0.00\n", rec, serial, res, chain, num, x,
           0.0, 0.0);
  return buf;
}

// A chain of n residues along x, 3.8 A apart.
std::string chain_of(int n) {
  static const char* const names[] = {"LYS", "ARG", "SER", "ALA", "GLY", "ASP"};
  std::string s;
  for (int i = 0; i < n; ++i) s += atom(i + 1, names[i % 6], 'A', i + 1, 3.8 * i);
  return s;
}

struct Batch {
  std::string dir, env, lib, fake;
  Batch() : dir(temp_dir()) {
    fake = dir + "fake/";
    fs::create_directories(fake);
    std::ofstream(fake + "TMalign") << fake_tmalign;
    fs::permissions(fake + "TMalign", fs::perms::owner_all);
    fs::create_directories(dir + "tmp");
    env = "PATH=" + fake + ":/usr/bin:/bin TMPDIR=" + dir + "tmp ";
    lib = dir + "lib";
    for (const char* t : {"1AAA_A", "2BBB_A"}) {
      fs::create_directories(lib + "/protein");
      fs::create_directories(lib + "/rna");
      std::ofstream(lib + "/protein/" + t + ".pdb") << chain_of(6);
      std::ofstream(lib + "/rna/" + t + ".pdb") << "ATOM      1  P     G R   1       3.800   3.000   0.000  1.00  0.00\n";
    }
  }
  std::string query(const std::string& name, const std::string& text) const {
    fs::create_directories(dir + "q");
    std::ofstream(dir + "q/" + name) << text;
    return dir + "q/" + name;
  }
  size_t alignments() const { return lines_of(read_file(fake + "log")).size(); }
};

// The rows of batch.tsv as query name -> its fields.
std::vector<std::vector<std::string>> rows_of(const std::string& tsv) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& l : lines_of(tsv)) {
    if (l.empty() || l[0] == '#') continue;
    rows.emplace_back(1);
    for (char c : l) {
      if (c == '\t') rows.back().emplace_back();
      else rows.back().back() += c;
    }
  }
  return rows;
}

const char* const compared[] = {"residues.tsv", "summary.tsv", "scored.tsv", "model_1_1AAA_A.pdb"};

}  // namespace

TEST(Batch, DirectoryGivesOneProcessPerQueryOutputsAndNamesItsBadEntries) {
  Batch b;
  for (const char* n : {"a.pdb", "b.pdb", "c.pdb"}) b.query(n, chain_of(4 + n[0] - 'a'));
  b.query("notes.txt", "not a structure\n");
  b.query("rna.pdb", chain_of(3) + "ATOM      9  P     G R   1       3.800   3.000   0.000  1.00  0.00\n");
  const std::string out = b.dir + "out";
  std::string so, se;
  ASSERT_EQ(run(b.env + rnapredict + " -j 3 -l " + q(b.lib) + " -o " + q(out) + " " + q(b.dir + "q"), &so, &se), 1)
      << se;
  EXPECT_NE(se.find("rnapredict: " + b.dir + "q/notes.txt is not a structure file"), std::string::npos) << se;
  EXPECT_NE(se.find("rnapredict: 1 of 4 queries failed (their rows say why)\n"), std::string::npos) << se;
  EXPECT_EQ(so, read_file(out + "/batch.tsv"));
  const auto rows = rows_of(so);
  ASSERT_EQ(rows.size(), 4u);
  const struct { const char* name; const char* residues; const char* status; } expect[] = {
      {"a", "4", "ok"}, {"b", "5", "ok"}, {"c", "6", "ok"}, {"rna", "NA", "failed"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expect[i].name);
    ASSERT_EQ(rows[i].size(), 12u);
    EXPECT_EQ(rows[i][1], expect[i].name);
    EXPECT_EQ(rows[i][3], expect[i].residues);
    EXPECT_EQ(rows[i][10], expect[i].status);
  }
  EXPECT_EQ(rows[3][11], "the query " + b.dir + "q/rna.pdb holds nucleotide residues; give the protein alone");
  EXPECT_EQ(rows[0][4], "1");  // a template found
  EXPECT_EQ(rows[0][5], "0.6123");
  EXPECT_FALSE(fs::exists(out + "/rna"));
  // Each query's folder as its own process writes it.
  for (const char* n : {"a", "b", "c"}) {
    SCOPED_TRACE(n);
    const std::string alone = b.dir + "alone_" + n;
    ASSERT_EQ(run(b.env + rnapredict + " -l " + q(b.lib) + " -o " + q(alone) + " " + q(b.dir + "q/" + n + ".pdb")), 0);
    for (const char* f : compared) EXPECT_EQ(read_file(out + "/" + n + "/" + f), read_file(alone + "/" + f)) << f;
  }
  const std::string json = read_file(out + "/batch.json");
  EXPECT_NE(json.find("\"counts\": {\"ok\": 3, \"earlier\": 0, \"failed\": 1}"), std::string::npos) << json;
}

TEST(Batch, ResumesWithoutRedoingCompleteQueriesAndRedoesHalfWrittenOnes) {
  Batch b;
  const std::string a = b.query("a.pdb", chain_of(4)), c = b.query("c.pdb", chain_of(5));
  const std::string list = b.query("list.txt", "# queries\n" + a + "\n\n" + c + "\t1AAA\n" + b.dir + "q/x/a.pdb\n");
  const std::string out = b.dir + "out";
  const std::string cmd = b.env + rnapredict + " -j 2 -l " + q(b.lib) + " -o " + q(out) + " --list " + q(list);
  std::string so, se;
  ASSERT_EQ(run(cmd, &so, &se), 1) << se;
  auto rows = rows_of(so);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2][10], "failed");
  EXPECT_EQ(rows[2][11], "a query of the same name, " + a + ", comes first; give them different names");
  // The list's own prefix leaves 1AAA out for c alone.
  EXPECT_EQ(lines_of(read_file(out + "/c/scored.tsv")).size(), lines_of(read_file(out + "/a/scored.tsv")).size() - 1);
  const size_t first = b.alignments();

  // Nothing complete is run again; the rows come back as they were.
  ASSERT_EQ(run(cmd, &so, &se), 1) << se;
  EXPECT_EQ(b.alignments(), first);
  rows = rows_of(so);
  EXPECT_EQ(rows[0][10], "earlier");
  EXPECT_EQ(rows[1][10], "earlier");
  EXPECT_EQ(rows[0][3], "4");

  // As a killed run leaves it: c's folder never put in place, its scratch
  // beside. c alone is redone and the scratch goes.
  fs::remove_all(out + "/c");
  fs::create_directories(out + "/.scratch-c.AbCdEf");
  std::ofstream(out + "/.scratch-c.AbCdEf/residues.tsv") << "half";
  ASSERT_EQ(run(cmd, &so, &se), 1) << se;
  rows = rows_of(so);
  EXPECT_EQ(rows[0][10], "earlier");
  EXPECT_EQ(rows[1][10], "ok");
  EXPECT_FALSE(fs::exists(out + "/.scratch-c.AbCdEf"));
  EXPECT_TRUE(fs::exists(out + "/c/.rnapredict-output"));
}

TEST(Batch, FullDiskFailsOneQueryAndKeepsNothingHalfWritten) {
  Batch b;
  b.query("small.pdb", chain_of(4));
  b.query("wide.pdb", chain_of(400));  // its residues.tsv alone outgrows the limit
  const std::string out = b.dir + "out";
  std::string so, se;
  // A file limit of 12 KB: writes past it fail as on a full disk.
  const std::string script = b.query("full.sh", "trap '' XFSZ; ulimit -f 12; exec \"$@\"\n");
  ASSERT_EQ(run(b.env + "bash " + q(script) + " " + rnapredict + " -l " + q(b.lib) + " -o " + q(out) + " " +
                    q(b.dir + "q"),
                &so, &se),
            1)
      << se;
  const auto rows = rows_of(so);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][10], "ok");
  EXPECT_EQ(rows[1][10], "failed");
  EXPECT_NE(rows[1][11].find("cannot write"), std::string::npos) << rows[1][11];
  EXPECT_TRUE(fs::exists(out + "/small/residues.tsv"));
  EXPECT_FALSE(fs::exists(out + "/wide"));
  for (const auto& e : fs::directory_iterator(out))
    EXPECT_NE(e.path().filename().string().rfind(".scratch-", 0), 0u) << e.path();
}

TEST(Batch, RefusesAFolderThatIsNotABatchsAndAnEmptyDirectory) {
  Batch b;
  const std::string q1 = b.query("a.pdb", chain_of(4));
  const std::string other = b.dir + "other";
  fs::create_directories(other);
  std::ofstream(other + "/mine.txt") << "keep";
  std::string se;
  EXPECT_EQ(run(b.env + rnapredict + " -l " + q(b.lib) + " -o " + q(other) + " " + q(q1) + " " + q(q1), nullptr, &se),
            1);
  EXPECT_EQ(se, "rnapredict: " + other +
                    " exists, is not empty and holds no .rnapredict-batch, the mark of a batch's folder; give another "
                    "-o OUTDIR\n");
  const std::string empty = b.dir + "empty";
  fs::create_directories(empty);
  EXPECT_EQ(run(b.env + rnapredict + " -l " + q(b.lib) + " -o " + q(b.dir + "o2") + " " + q(empty), nullptr, &se), 1);
  EXPECT_EQ(se, "rnapredict: no structure file in the directory " + empty + "\nrnapredict: no query to run\n");
}
