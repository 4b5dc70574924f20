// The command line every tool shares: help, --version, usage errors and -j.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "scoring/driver.h"
#include "sites/evidence.h"
#include "testutil.h"
#include "types/numbers.h"

namespace {

struct Program {
  std::string name, path;
  bool jobs;        // has -j/--jobs
  bool tmalign;     // --version names TMalign
  bool gemmi;       // --version names gemmi
  std::string ok;   // operands that pass the parser and fail later (exit 1); %J is where -j goes
};

std::string bin(const std::string& rel) { return std::string(RNA_BIN_DIR) + rel; }

// Operands after "--" that begin with '-', so that "--" is tested too.
const Program programs[] = {
    {"rnalib", bin("tools/rnalib"), true, false, true, "%J -- %T -missing.pdb"},
    {"rnaalign", bin("tools/rnaalign"), true, true, true, "%J -- -nolib -noqueries"},
    {"rnapot", bin("tools/rnapot"), true, false, true, "%J -- -missing.pdb"},
    {"rnapredict", bin("tools/rnapredict"), true, true, true, "%J -l %T/nolib -- -missing.pdb"},
    {"rnamut", bin("tools/rnamut"), false, false, true, "%J -- /nonexistent/potential.txt -missing.pdb"},
    {"rnasite", bin("tools/rnasite"), true, false, true, "%J -- -missing.pdb"},
    {"rnatrain", bin("tools/rnatrain"), true, true, true, "%J -- %T/-nolib"},
#ifdef RNA_HAVE_EVAL
    {"decoys", bin("eval/decoys"), true, false, false, "%J -n 1 -- -missing.pdb"},
    {"loo_predict", bin("eval/loo_predict"), true, true, false, "%J -l %T/nolib -- -missing.pdb"},
    {"loo_sites", bin("eval/loo_sites"), true, false, false, "%J -l %T/nolib -- -missing.pdb"},
    {"site_cv", bin("eval/site_cv"), true, false, true, "%J -- -missing.pdb"},
    {"unbound_plan", bin("eval/unbound_plan"), true, true, false, "%J -- %T/-noset %T/nolib %T/plan"},
    {"unbound_score", bin("eval/unbound_score"), false, false, false, "%J -- %T/-noset %T/plan.tsv %T/pred %T/out.tsv"},
#endif
};

// The evaluation programs are built with -DRNA_BUILD_EVAL=ON.
#ifdef RNA_HAVE_EVAL
#define SKIP_WITHOUT_EVAL()
#else
#define SKIP_WITHOUT_EVAL() GTEST_SKIP() << "the evaluation programs are not built (-DRNA_BUILD_EVAL=ON builds them)"
#endif

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

TEST(Cli, HelpOnStandardOutput) {
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    for (const char* flag : {"--help", "-h"}) {
      std::string out, err;
      ASSERT_EQ(run(p.path + " " + flag, &out, &err), 0);
      EXPECT_EQ(err, "");
      EXPECT_EQ(out.rfind("Usage: " + p.name + " ", 0), 0u) << out;
      EXPECT_NE(out.find("\n  -h, --help "), std::string::npos) << out;
      EXPECT_NE(out.find("\n      --version "), std::string::npos) << out;
      EXPECT_NE(out.find("\nStandard output: "), std::string::npos) << out;
      EXPECT_EQ(out.find("\n  -j, --jobs N ") != std::string::npos, p.jobs) << out;
      if (p.jobs) {
        EXPECT_NE(out.find("(default: the cores available, "), std::string::npos) << out;
      }
    }
  }
}

// A number in a help text is the constant the program uses: rnapredict leaves
// out templates too short for the weak templates' TM-score, rnaalign those
// too short for the threshold.
TEST(Cli, HelpStatesTheThresholdsTheCodeUses) {
  const struct { std::string program, text; } cases[] = {
      {"tools/rnapredict", "too short to reach TM-score " + shortest_decimal(weak_tm) + " (fewer than " +
                               shortest_decimal(weak_tm) + " times"},
      {"tools/rnaalign", "too short to reach TM-score " + shortest_decimal(tm_threshold) + " (fewer than " +
                             shortest_decimal(tm_threshold) + " times"},
      {"tools/rnamut", "with a protein atom within " + shortest_decimal(cutoff) + " A"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_EQ(run(bin(c.program) + " --help", &out), 0);
    EXPECT_NE(out.find(c.text), std::string::npos) << c.program << ":\n" << out;
  }
  EXPECT_EQ(shortest_decimal(0.401), "0.401");
  EXPECT_EQ(shortest_decimal(0.3), "0.3");
  EXPECT_EQ(shortest_decimal(15.0), "15");
}

TEST(Cli, VersionNamesTheProgramAndWhatItRuns) {
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    std::string out, err;
    // The operands a program needs are not needed for --version.
    ASSERT_EQ(run(p.path + " --version", &out, &err), 0);
    EXPECT_EQ(err, "");
    const std::string first = out.substr(0, out.find('\n'));
    EXPECT_EQ(first.rfind(p.name + " (rnascore) " RNA_VERSION ", commit ", 0), 0u) << out;
    EXPECT_GT(first.size(), (p.name + " (rnascore) " RNA_VERSION ", commit ").size()) << out;
    EXPECT_EQ(out.find("\nTMalign") != std::string::npos, p.tmalign) << out;
    EXPECT_EQ(out.find("\ngemmi ") != std::string::npos, p.gemmi) << out;
  }
  // Without TMalign, the tools that run it say so.
  std::string out;
  ASSERT_EQ(run("PATH=" + temp_dir() + " " + bin("tools/rnaalign") + " --version", &out), 0);
  EXPECT_NE(out.find("\nTMalign not installed (Debian package tm-align)\n"), std::string::npos) << out;
}

TEST(Cli, UsageErrorsAreTwoLinesAndStatusTwo) {
  for (const Program& p : programs) {
    const std::string again = "\nTry '" + p.name + " --help'.\n";
    struct Case {
      std::string args, message;
    };
    std::vector<Case> cases = {{"--frobnicate", "unknown option --frobnicate"}, {"-Z x", "unknown option -Z"}};
    if (p.jobs) {
      for (const char* bad : {"0", "1025", "4x", "-1", ""})
        cases.push_back({std::string("-j '") + bad + "'", std::string("-j takes a whole number from 1 to 1024, not \"") + bad + "\""});
      cases.push_back({"--jobs=two", "-j takes a whole number from 1 to 1024, not \"two\""});
      cases.push_back({"-j", "--jobs needs a value"});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(p.name + " " + c.args);
      std::string out, err;
      EXPECT_EQ(run(p.path + " " + c.args, &out, &err), 2);
      EXPECT_EQ(err, p.name + ": " + c.message + again);
      EXPECT_EQ(out, "");
    }
  }
}

TEST(Cli, JobsFormsAndDoubleDashAreAccepted) {
  for (const Program& p : programs) {
    const std::vector<std::string> forms = p.jobs ? std::vector<std::string>{"-j4", "-j 4", "--jobs=4", "--jobs 4"}
                                                  : std::vector<std::string>{""};
    for (const std::string& j : forms) {
      const std::string args = replace_all(replace_all(p.ok, "%J", j), "%T", temp_dir());
      SCOPED_TRACE(p.name + " " + args);
      std::string err;
      // Past the parser: the program's own error about the operands, not a usage error.
      EXPECT_EQ(run(p.path + " " + args, nullptr, &err), 1);
      EXPECT_EQ(err.rfind(p.name + ": ", 0), 0u) << err;
      EXPECT_EQ(err.find("Try '"), std::string::npos) << err;
    }
  }
}

TEST(Cli, LooSitesLeaveOutIsHomologsOrGroup) {
  SKIP_WITHOUT_EVAL();
  std::string out, err;
  EXPECT_EQ(run(bin("eval/loo_sites") + " -l " + temp_dir() + "/nolib --leave-out homolog", &out, &err), 2);
  EXPECT_EQ(err, "loo_sites: --leave-out: \"homolog\" is neither homologs nor group\nTry 'loo_sites --help'.\n");
  for (const char* which : {"homologs", "group"}) {
    EXPECT_EQ(run(bin("eval/loo_sites") + " -l " + temp_dir() + "/nolib --leave-out " + which, nullptr, &err), 1);
    EXPECT_EQ(err.find("Try '"), std::string::npos) << err;
  }
}

// Saved evidence holds the models of the run that saved it: a prefilter
// asked of it would be silently ignored.
TEST(Cli, LooSitesRefusesAPrefilterOnSavedEvidence) {
  SKIP_WITHOUT_EVAL();
  std::string out, err;
  EXPECT_EQ(run(bin("eval/loo_sites") + " -l " + temp_dir() + "/nolib --load-hits " + temp_dir() +
                    "/none.hits --prefilter -1",
                &out, &err),
            1);
  EXPECT_NE(err.find("--prefilter chooses the templates whose models are built, and --load-hits builds none"),
            std::string::npos)
      << err;
  EXPECT_EQ(out, "");
}
