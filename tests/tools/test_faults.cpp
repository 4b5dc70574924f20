// rnapredict and rnaalign against a TMalign that misbehaves, queries it cannot
// align, signals, a second run into the same OUTDIR, an OUTDIR that is not
// rnapredict's, and names that would break the tables. A stand-in TMalign
// first on PATH plays every fault.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "testutil.h"
#include "app/spawn.h"

namespace fs = std::filesystem;

namespace {

const std::string rnapredict = std::string(RNA_BIN_DIR) + "tools/rnapredict";
const std::string rnaalign = std::string(RNA_BIN_DIR) + "tools/rnaalign";

// The stand-in: what it does depends on the template's name (operand 2).
const char* const fake_tmalign = R"(#!/bin/sh
d=$(dirname "$0")
if [ $# -lt 2 ]; then echo "TM-align Version fake-1"; exit 0; fi
echo "$@" >> "$d/log"
good() { echo 'Aligned length=    4, RMSD=   0.50, Seq_ID=n_identical/n_aligned= 0.250'
         echo 'TM-score= 0.61234 (if normalized by length of Chain_1)'; }
matrix() { printf ' m t(m) u(m,1) u(m,2) u(m,3)\n 1 0 1 0 0\n 2 0 0 1 0\n 3 0 0 0 1\n' > "$4"; }
t=$(basename "$2")
case "$t" in
  crash_*) kill -SEGV $$ ;;
  exit3_*) echo "oops: cannot read" >&2; exit 3 ;;
  garbage_*) echo 'no numbers here' ;;
  nan_*) echo 'Aligned length=    4, RMSD=   0.50'; echo 'TM-score= nan (if normalized by length of Chain_1)'; matrix "$@" ;;
  tm7_*) echo 'Aligned length=    4, RMSD=   0.50'; echo 'TM-score= 7.5 (if normalized by length of Chain_1)'; matrix "$@" ;;
  nomatrix_*) good ;;
  nanmatrix_*) good; printf ' m t(m) u(m,1) u(m,2) u(m,3)\n 1 nan 1 0 0\n 2 0 0 1 0\n 3 0 0 0 1\n' > "$4" ;;
  huge_*) yes 'Aligned length=    4, RMSD=   0.50' ;;
  sleep_*) echo $$ > "$d/self.$t"; sleep 30 & echo $! > "$d/pid.$t"; wait ;;
  wait_*) : > "$d/started.$t"; while [ ! -e "$d/release" ]; do sleep 0.02; done; good; matrix "$@" ;;
  *) good; matrix "$@" ;;
esac
)";

std::string atom(int serial, const char* name, const char* res, char chain, int num, const char* x, double y,
                 double z) {
  AtomRecord a(name, res, chain, num, 0, y, z);
  a.serial = serial;
  a.xtext = x;
  return pdb_line(a);
}

// Four residues of a protein, and a nucleotide 3 A from the second.
const std::string protein = atom(1, " CA ", "LYS", 'A', 1, "0.000", 0, 0) + atom(2, " CA ", "ARG", 'A', 2, "3.800", 0, 0) +
                            atom(3, " CA ", "SER", 'A', 3, "7.600", 0, 0) + atom(4, " CA ", "ALA", 'A', 4, "11.400", 0, 0);
const std::string rna = atom(5, " P  ", "G", 'R', 1, "3.800", 3, 0);

struct Bench {
  std::string dir, fake, tmp, env, query;
  // A library of these templates at dir + libname.
  std::string library(const std::string& libname, const std::vector<std::string>& templates) const {
    const std::string lib = dir + libname;
    fs::create_directories(lib + "/protein");
    fs::create_directories(lib + "/rna");
    for (const std::string& t : templates) {
      std::ofstream(lib + "/protein/" + t + ".pdb") << protein;
      std::ofstream(lib + "/rna/" + t + ".pdb") << rna;
    }
    return lib;
  }
  bool started(const std::string& file) const { return fs::exists(fake + file); }
};

Bench make_bench() {
  Bench s;
  s.dir = temp_dir();
  s.fake = s.dir + "fake/";
  s.tmp = s.dir + "tmp";
  fs::create_directories(s.fake);
  fs::create_directories(s.tmp);
  std::ofstream(s.fake + "TMalign") << fake_tmalign;
  fs::permissions(s.fake + "TMalign", fs::perms::owner_all);
  s.env = "PATH=" + s.fake + ":/usr/bin:/bin TMPDIR=" + s.tmp + " ";
  fs::create_directories(s.dir + "q");
  s.query = s.dir + "q/q.pdb";
  std::ofstream(s.query) << protein;
  return s;
}

// Every file of a directory with its content, so that "left as it was" can be checked.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) m[rel] = "-> " + fs::read_symlink(e.path()).string();
    else m[rel] = e.is_regular_file() ? read_file(e.path().string()) : "<dir>";
  }
  return m;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
  std::sort(n.begin(), n.end());
  return n;
}

// A process that is gone (or a zombie no one has reaped yet).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

pid_t pid_in(const std::string& file) { return static_cast<pid_t>(std::stol(read_file(file))); }

bool wait_until(const std::function<bool()>& f, double seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts rnapredict in the background with the stand-in first on PATH.
pid_t start(const Bench& s, const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    setenv("PATH", (s.fake + ":/usr/bin:/bin").c_str(), 1);
    setenv("TMPDIR", s.tmp.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(rnapredict.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Exit status, or -1 when it does not end in time (it is then killed).
int finish(pid_t pid, double seconds = 20) {
  int st = 0;
  if (!wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, seconds)) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The faults and what the run reports for each.
const struct Fault {
  const char* name;
  const char* message;
} faults[] = {
    {"crash_x", "TMalign was killed by signal 11 (Segmentation fault)"},
    {"exit3_x", "TMalign failed (exit status 3): oops: cannot read"},
    {"garbage_x", "no \"Aligned length=  N, RMSD=  R\" line in TMalign's output"},
    {"nan_x", "no \"TM-score= X (if normalized by length of Chain_1)\" line in TMalign's output"},
    {"tm7_x", "TMalign printed TM-score 7.5, which is not from 0 to 1"},
    {"nomatrix_x", "TMalign wrote no matrix file"},
    {"nanmatrix_x", "TMalign's matrix file holds no rows \"m t(m) u(m,1) u(m,2) u(m,3)\" for m = 1, 2, 3"},
    {"huge_x", "TMalign wrote more than 4 MB of output; stopped"},
    {"sleep_x", "TMalign did not finish within 1 s (--tmalign-timeout); stopped"},
};

}  // namespace

TEST(RunProgram, LimitsStopTheProgramAndItsGroup) {
  const struct {
    const char* script;
    RunLimits limits;
    bool timed_out, overflowed;
    int signal;
  } cases[] = {
      {"sleep 20", {0.3, 0, true}, true, false, SIGKILL},
      // Its output stays open in a program it started; the group goes.
      {"sleep 20 & echo started", {0.3, 0, true}, true, false, 0},
      {"exec >&- 2>&-; sleep 20", {0.3, 0, true}, true, false, SIGKILL},
      {"yes", {20, 1 << 20, true}, false, true, SIGKILL},
      {"kill -TERM $$", {20, 0, true}, false, false, SIGTERM},
      {"echo fine", {20, 1 << 20, true}, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto t0 = std::chrono::steady_clock::now();
    const ProcResult r = run_program({"/bin/sh", "-c", c.script}, c.limits);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.overflowed, c.overflowed);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_LT(took, 5.0);
    if (c.overflowed) {
      EXPECT_LE(r.out.size(), size_t{1 << 20} + 65536);
    }
  }
}

TEST(FailingTMalign, FailuresAreCountedAndAllFailedIsAFailure) {
  const Bench s = make_bench();
  std::vector<std::string> bad;
  for (const Fault& f : faults) bad.push_back(f.name);
  std::vector<std::string> mixed = bad;
  mixed.push_back("a_good");
  const std::string lib = s.library("lib", mixed);
  const std::string badlib = s.library("badlib", bad);
  const std::string n = std::to_string(bad.size());

  // rnapredict: the good one is scored; each failure is named and counted.
  std::string out, err;
  ASSERT_EQ(run(s.env + rnapredict + " -j 4 --tmalign-timeout 1 -l " + q(lib) + " -o " + q(s.dir + "out") + " " +
                    q(s.query), &out, &err), 0) << err;
  size_t named = 0;  // the first five failures are named
  for (const Fault& f : faults)
    named += err.find("rnapredict: " + s.query + " against " + lib + "/protein/" + f.name + ".pdb: " + f.message +
                      "; left out\n") != std::string::npos;
  EXPECT_EQ(named, 5u) << err;
  EXPECT_NE(err.find("rnapredict: " + n + " of " + std::to_string(bad.size() + 1) +
                     " alignments failed (the first 5 above)\n"), std::string::npos) << err;
  EXPECT_NE(read_file(s.dir + "out/summary.json").find("\"aligned\": 1, \"failed\": " + n), std::string::npos);
  EXPECT_NE(out.find("a_good"), std::string::npos) << out;
  // The sleeping stand-in's own child went with it.
  ASSERT_TRUE(s.started("pid.sleep_x.pdb"));
  EXPECT_TRUE(wait_until([&] { return gone(pid_in(s.fake + "pid.sleep_x.pdb")); }, 2));

  // Every alignment failed: no prediction, nothing written.
  EXPECT_EQ(run(s.env + rnapredict + " -j 4 --tmalign-timeout 1 -l " + q(badlib) + " -o " + q(s.dir + "out2") + " " +
                    q(s.query), &out, &err), 1);
  EXPECT_NE(err.find("rnapredict: every one of the " + n +
                     " alignments failed (the reasons above); no prediction, nothing written\n"), std::string::npos)
      << err;
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(s.dir + "out2"));

  // rnaalign: each failure reported, the rest of the list written; all failed is status 1.
  ASSERT_EQ(run(s.env + rnaalign + " -j 4 --tmalign-timeout 1 " + q(lib) + " " + q(s.dir + "q"), &out, &err), 0) << err;
  for (const Fault& f : faults)
    EXPECT_NE(err.find("rnaalign: " + s.dir + "q/q.pdb against " + lib + "/protein/" + f.name + ".pdb: " + f.message +
                       "\n"), std::string::npos) << f.name << "\n" << err;
  EXPECT_EQ(lines_of(out).size(), 4u);
  EXPECT_NE(err.find("rnaalign: " + n + " of " + std::to_string(bad.size() + 1) + " alignments failed\n"),
            std::string::npos);
  EXPECT_EQ(run(s.env + rnaalign + " -j 4 --tmalign-timeout 1 " + q(badlib) + " " + q(s.dir + "q"), &out, &err), 1);
  EXPECT_NE(err.find("rnaalign: all " + n + " alignments failed; no list\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(s.tmp));
}

TEST(FailingTMalign, QueryWithCoordinatesThatAreNoNumbersIsRefusedBeforeAligning) {
  const Bench s = make_bench();
  const std::string lib = s.library("lib", {"a_good"});
  const std::string nan = "a coordinate that is not a finite number";
  const std::string absurd = "a coordinate that the columns of a PDB record cannot hold, -999.999 to 9999.999";
  const struct { const char* x; const std::string& what; } cases[] = {
      {"nan", nan}, {"-nan", nan}, {"inf", nan}, {"-inf", nan}, {"1e999", nan},
      // finite, but TMalign would search until its timeout
      {"99999.0", absurd}, {"1e100", absurd}, {"1e308", absurd}, {"-1000.0", absurd},
  };
  for (const auto& [x, what] : cases) {
    SCOPED_TRACE(x);
    std::ofstream(s.query) << protein << atom(9, " CA ", "GLY", 'A', 5, x, 0, 0);
    fs::remove(s.fake + "log");
    const std::string why = " has " + what + " (line 5: \"" + x + "\"); TMalign cannot align it\n";
    std::string out, err;
    EXPECT_EQ(run(s.env + rnapredict + " -l " + q(lib) + " -o " + q(s.dir + "out") + " " + q(s.query), &out, &err), 1);
    EXPECT_EQ(err, "rnapredict: the query " + s.query + why);
    EXPECT_EQ(run(s.env + rnaalign + " " + q(lib) + " " + q(s.dir + "q"), &out, &err), 1);
    EXPECT_EQ(err, "rnaalign: the query " + s.dir + "q/q.pdb" + why);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::exists(s.fake + "log"));  // no alignment was started
    EXPECT_FALSE(fs::exists(s.dir + "out"));
  }
}

// A query through a pipe is read once; TMalign gets a copy of it, not the
// emptied pipe (or one that blocks). So does a query of old Mac OS line
// ends, which TMalign and the scorer would read differently.
TEST(FailingTMalign, QueryThroughAPipeReachesTMalignAsACopy) {
  const Bench s = make_bench();
  const std::string lib = s.library("lib", {"a_good"});
  const std::string fifo = s.dir + "fifo";
  std::string cr = protein;
  std::replace(cr.begin(), cr.end(), '\n', '\r');
  std::ofstream(s.dir + "q/cr.pdb") << cr;
  std::string plain, err;
  ASSERT_EQ(run(s.env + rnapredict + " -l " + q(lib) + " -o " + q(s.dir + "out") + " " + q(s.query), &plain, &err), 0);
  const struct { const char* what; std::string command; } cases[] = {
      {"carriage returns alone", s.env + rnapredict + " -l " + q(lib) + " -o " + q(s.dir + "out") + " " +
                                     q(s.dir + "q/cr.pdb")},
      {"/dev/stdin of a pipe", "cat " + q(s.query) + " | " + s.env + rnapredict + " -l " + q(lib) + " -o " +
                                   q(s.dir + "out") + " /dev/stdin"},
      {"a FIFO", "mkfifo " + q(fifo) + " && { cat " + q(s.query) + " > " + q(fifo) + " & } && " + s.env + rnapredict +
                     " -l " + q(lib) + " -o " + q(s.dir + "out") + " " + q(fifo)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(s.dir + "out");
    fs::remove(s.fake + "log");
    std::string out, err;
    ASSERT_EQ(run(c.command, &out, &err), 0) << err;
    EXPECT_EQ(out, plain);
    const std::string log = read_file(s.fake + "log");
    EXPECT_TRUE(starts_with(log, s.tmp + "/")) << log;  // the query operand: a private copy
    EXPECT_TRUE(fs::is_empty(s.tmp));
  }
}

// Templates at the threshold that cannot be scored are a failure, not "no template".
TEST(FailingTMalign, TemplatesAtTheThresholdThatCannotBeScoredAreAFailure) {
  const Bench s = make_bench();
  const std::string lib = s.library("lib", {"a_x", "b_x"});
  for (const char* t : {"a_x", "b_x"}) fs::remove(lib + "/rna/" + t + ".pdb");
  std::string out, err;
  EXPECT_EQ(run(s.env + rnapredict + " -l " + q(lib) + " -o " + q(s.dir + "out") + " " + q(s.query), &out, &err), 1);
  for (const char* t : {"a_x", "b_x"})
    EXPECT_NE(err.find(std::string("rnapredict: template ") + t + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("rnapredict: 2 templates reach TM-score 0.401 against " + s.query +
                     ", but none of them could be scored (the reasons above); no prediction, nothing written\n"),
            std::string::npos) << err;
  EXPECT_EQ(err.find("no template reaches"), std::string::npos) << err;
  EXPECT_EQ(out, "") << err;
  EXPECT_FALSE(fs::exists(s.dir + "out"));
}

TEST(Signals, StopTheAlignersRemoveTemporariesAndLeaveOutdirAsItWas) {
  const struct {
    int sig;
    int status;
    const char* message;
  } cases[] = {{SIGTERM, 143, "rnapredict: terminated (SIGTERM); stopped, temporary files removed\n"},
               {SIGINT, 130, "rnapredict: interrupted (SIGINT); stopped, temporary files removed\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    const Bench s = make_bench();
    const std::string good = s.library("good", {"a_good"});
    const std::string slow = s.library("slow", {"sleep_a", "sleep_b"});
    // A query of two models reaches TMalign as a temporary copy of the first.
    std::ofstream(s.query) << "MODEL        1\n" << protein << "ENDMDL\nMODEL        2\n" << protein << "ENDMDL\n";
    const std::string parent = s.dir + "res/";
    fs::create_directories(parent);
    std::string err;
    ASSERT_EQ(run(s.env + rnapredict + " -l " + q(good) + " -o " + q(parent + "out") + " " + q(s.query), nullptr, &err),
              0) << err;
    const auto before = snapshot(parent);

    const pid_t pid = start(s, {"-j", "2", "--force", "-l", slow, "-o", parent + "out", s.query}, s.dir + "stdout",
                            s.dir + "stderr");
    ASSERT_TRUE(wait_until([&] { return s.started("pid.sleep_a.pdb") && s.started("pid.sleep_b.pdb"); }))
        << read_file(s.dir + "stderr");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, c.sig);
    EXPECT_EQ(finish(pid), c.status);
    EXPECT_NE(read_file(s.dir + "stderr").find(c.message), std::string::npos) << read_file(s.dir + "stderr");
    EXPECT_EQ(read_file(s.dir + "stdout"), "");
    EXPECT_EQ(snapshot(parent), before);  // OUTDIR as it was, nothing beside it
    EXPECT_TRUE(fs::is_empty(s.tmp));     // no scratch directory, no copy of the query
    for (const char* t : {"pid.sleep_a.pdb", "pid.sleep_b.pdb"}) {
      const pid_t child = pid_in(s.fake + t);
      EXPECT_TRUE(wait_until([&] { return gone(child); }, 2)) << t;
    }
  }
}

// A SIGKILL, which no handler sees: TMalign ends with its parent, and the
// next run removes what the killed one left in TMPDIR and beside OUTDIR.
TEST(Signals, AfterAKillTheAlignersEndAndTheNextRunRemovesTheTemporaries) {
  const Bench s = make_bench();
  const std::string good = s.library("good", {"a_good"});
  const std::string slow = s.library("slow", {"sleep_a", "sleep_b"});
  std::ofstream(s.query) << "MODEL        1\n" << protein << "ENDMDL\nMODEL        2\n" << protein << "ENDMDL\n";
  const std::string parent = s.dir + "res/";
  fs::create_directories(parent);
  std::string err;
  ASSERT_EQ(run(s.env + rnapredict + " -l " + q(good) + " -o " + q(parent + "out") + " " + q(s.query), nullptr, &err),
            0) << err;
  const std::vector<std::string> before = names_in(parent);
  const pid_t pid = start(s, {"-j", "2", "--force", "-l", slow, "-o", parent + "out", s.query}, s.dir + "stdout",
                          s.dir + "stderr");
  ASSERT_TRUE(wait_until([&] { return s.started("self.sleep_a.pdb") && s.started("self.sleep_b.pdb"); }))
      << read_file(s.dir + "stderr");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGKILL);
  EXPECT_EQ(finish(pid), -1);
  for (const char* t : {"self.sleep_a.pdb", "self.sleep_b.pdb"}) {
    const pid_t aligner = pid_in(s.fake + t);
    EXPECT_TRUE(wait_until([&] { return gone(aligner); }, 2)) << t;
  }
  EXPECT_FALSE(fs::is_empty(s.tmp));  // the copy of the query and the matrix files' directory
  EXPECT_NE(names_in(parent), before);

  // What a live process (pid 1) holds stays.
  std::string ns;
  for (char c : fs::read_symlink("/proc/self/ns/pid").string())
    if (c >= '0' && c <= '9') ns += c;
  const std::string live = "rna." + ns + ".1.x.abcdef";
  std::ofstream(s.tmp + "/" + live) << "in use\n";
  ASSERT_EQ(run(s.env + rnapredict + " --force -l " + q(good) + " -o " + q(parent + "out") + " " + q(s.query), nullptr,
                &err), 0) << err;
  EXPECT_EQ(names_in(s.tmp), std::vector<std::string>{live});
  EXPECT_EQ(names_in(parent), before);
}

TEST(Outdir, SecondRunIntoTheSameOutdirLoses) {
  const Bench s = make_bench();
  const std::string good = s.library("good", {"a_good"});
  const std::string held = s.library("held", {"wait_a"});
  const std::string parent = s.dir + "res/";
  fs::create_directories(parent);
  const std::string outdir = parent + "out";
  std::string out, err;
  ASSERT_EQ(run(s.env + rnapredict + " -l " + q(good) + " -o " + q(outdir) + " " + q(s.query), nullptr, &err), 0) << err;

  const pid_t first = start(s, {"--force", "-l", held, "-o", outdir, s.query}, s.dir + "stdout", s.dir + "stderr");
  ASSERT_TRUE(wait_until([&] { return s.started("started.wait_a.pdb"); })) << read_file(s.dir + "stderr");
  // The second, otherwise quick, stops at once while the first is under way.
  EXPECT_EQ(run(s.env + rnapredict + " --force -l " + q(good) + " -o " + q(outdir) + " " + q(s.query), &out, &err), 1);
  EXPECT_EQ(err, "rnapredict: another rnapredict is writing " + outdir + " (it holds " + parent +
                     ".out.lock); this run stops, give another -o OUTDIR or wait\n");
  EXPECT_EQ(out, "");
  std::ofstream(s.fake + "release") << "";
  EXPECT_EQ(finish(first), 0) << read_file(s.dir + "stderr");
  EXPECT_NE(read_file(outdir + "/summary.tsv").find("\twait_a\t"), std::string::npos);
  EXPECT_EQ(names_in(parent), std::vector<std::string>{"out"});  // the lock is gone with the run
  // And then it may run.
  EXPECT_EQ(run(s.env + rnapredict + " --force -l " + q(good) + " -o " + q(outdir) + " " + q(s.query), &out, &err), 0)
      << err;
}

TEST(Outdir, ForceReplacesOnlyAProvableEarlierOutput) {
  const Bench s = make_bench();
  const std::string lib = s.library("lib", {"a_good"});
  const std::string base = s.dir + "base";
  std::string err;
  ASSERT_EQ(run(s.env + rnapredict + " -l " + q(lib) + " -o " + q(base) + " " + q(s.query), nullptr, &err), 0) << err;
  const std::vector<std::string> mark = lines_of(read_file(base + "/.rnapredict-output"));
  ASSERT_GE(mark.size(), 4u);
  EXPECT_EQ(mark[0], "rnapredict output, format 1");
  EXPECT_EQ(mark[1].substr(0, 11), "rnapredict ");
  std::vector<std::string> files(mark.begin() + 2, mark.end());
  std::vector<std::string> written = names_in(base);
  written.erase(std::find(written.begin(), written.end(), ".rnapredict-output"));
  EXPECT_EQ(files, written);

  const std::string outside = s.dir + "thesis.tex";
  std::ofstream(outside) << "my thesis";
  const std::string none = "it holds no .rnapredict-output, the mark rnapredict leaves in its outputs";
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    std::string why;  // "": replaced
  } cases[] = {
      {"untouched", [](const std::string&) {}, ""},
      {"a file removed", [](const std::string& d) { fs::remove(d + "/scored.tsv"); }, ""},
      {"a file of the user", [](const std::string& d) { std::ofstream(d + "/thesis.tex") << "x"; },
       "it holds thesis.tex, which rnapredict did not write"},
      {"a directory of the user", [](const std::string& d) { fs::create_directories(d + "/data/raw"); },
       "it holds data, which rnapredict did not write"},
      {"no mark", [](const std::string& d) { fs::remove(d + "/.rnapredict-output"); }, none},
      {"a summary.json alone",
       [](const std::string& d) {
         fs::remove_all(d);
         fs::create_directories(d);
         std::ofstream(d + "/summary.json") << "{}";
       },
       none},
      {"a mark of another kind", [](const std::string& d) { std::ofstream(d + "/.rnapredict-output") << "mine\n"; },
       "its .rnapredict-output is not one rnapredict writes (it begins with no \"rnapredict output, format 1\")"},
      {"the mark a link",
       [&](const std::string& d) {
         fs::rename(d + "/.rnapredict-output", s.dir + "mark");
         fs::create_symlink(s.dir + "mark", d + "/.rnapredict-output");
       },
       "its .rnapredict-output is not a plain file"},
      {"an output replaced by a link",
       [&](const std::string& d) {
         fs::remove(d + "/summary.tsv");
         fs::create_symlink(outside, d + "/summary.tsv");
       },
       "its summary.tsv is not a plain file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = temp_dir() + "out";
    fs::copy(base, d, fs::copy_options::recursive);
    c.change(d);
    const auto before = snapshot(d);
    const int st = run(s.env + rnapredict + " --force -l " + q(lib) + " -o " + q(d) + " " + q(s.query), nullptr, &err);
    if (c.why.empty()) {
      EXPECT_EQ(st, 0) << err;
      EXPECT_EQ(names_in(d), names_in(base));
    } else {
      EXPECT_EQ(st, 1);
      EXPECT_EQ(err, "rnapredict: " + d + " is not an earlier output of rnapredict: " + c.why +
                         "; --force replaces only those\n");
      EXPECT_EQ(snapshot(d), before);
    }
    EXPECT_EQ(names_in(fs::path(d).parent_path().string()), std::vector<std::string>{"out"});
  }
  EXPECT_EQ(read_file(outside), "my thesis");
}

// A newline in the query's name does not reach the default OUTDIR (which
// the README has the user pass to PyMOL), and a control byte in its chain
// column does not reach the model's records.
TEST(Names, ControlBytesReachNeitherTheDefaultOutdirNorTheRecords) {
  const Bench s = make_bench();
  const std::string lib = s.library("lib", {"a_good"});
  std::string query;
  for (int k = 0; k < 4; ++k) query += atom(k + 1, " CA ", "ALA", '\t', k + 1, std::to_string(3.8 * k).c_str(), 0, 0);
  std::ofstream(s.dir + "q/new\nline.pdb") << query;
  std::string out, err;
  ASSERT_EQ(run("cd " + q(s.dir) + " && " + s.env + rnapredict + " -l lib " + q("q/new\nline.pdb"), &out, &err), 0)
      << err;
  const std::string outdir = s.dir + "rnapredict-new_line/";
  ASSERT_TRUE(fs::is_directory(outdir)) << names_in(s.dir).size();
  size_t records = 0;
  for (const std::string& l : lines_of(read_file(outdir + "model_1_a_good.pdb"))) {
    EXPECT_LE(l.size(), 80u) << l;
    EXPECT_EQ(l.find('\t'), std::string::npos) << l;
    if (!starts_with(l, "ATOM") || l.substr(72, 3) != "QRY") continue;
    ++records;
    EXPECT_EQ(l[21], '_') << l;
  }
  EXPECT_EQ(records, 4u);
}

TEST(Names, TabsNewlinesAndBytesThatAreNotUtf8KeepTheTablesAndJson) {
  const Bench s = make_bench();
  const std::vector<std::string> names = {"plain", "tab\there", "new\nline", "caf\xe9", "back\\slash"};
  const std::vector<std::string> shown = {"plain", "tab\\there", "new\\nline", "caf\\xe9", "back\\\\slash"};
  const std::string lib = s.library("lib", names);
  // The query in a directory whose name is not UTF-8, named relative to where it runs.
  const std::string qdir = s.dir + "q\xff/";
  fs::create_directories(qdir);
  std::ofstream(qdir + "q.pdb") << protein;
  std::string out, err;
  ASSERT_EQ(run("cd " + q(s.dir) + " && TORVE_ALPHA=1.5 " + s.env + rnapredict + " -n 5 -l lib -o 'out\t1' " +
                    q("q\xff/q.pdb"), &out, &err), 0) << err;
  const std::string outdir = s.dir + "out\t1";

  const std::vector<std::string> summary = lines_of(read_file(outdir + "/summary.tsv"));
  const std::vector<std::string> scored = lines_of(read_file(outdir + "/scored.tsv"));
  ASSERT_EQ(summary.size(), names.size() + 1);
  ASSERT_EQ(scored.size(), names.size() + 1);
  std::vector<std::string> seen;
  for (size_t i = 1; i <= names.size(); ++i) {
    EXPECT_EQ(split_at(summary[i], '\t').size(), 9u) << summary[i];
    EXPECT_EQ(split_at(scored[i], '\t').size(), 10u) << scored[i];
    seen.push_back(split_at(summary[i], '\t')[1]);
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expect = shown;
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(seen, expect);
  // Standard output: a header, a line per template, the closing line.
  const std::vector<std::string> table = lines_of(out);
  EXPECT_EQ(table.size(), names.size() + 2) << out;
  EXPECT_EQ(table.back(), "5 of 5 templates scored (TM-score >= 0.401); outputs in out\\t1/");

  // summary.json parses, and the names come back as written (bytes that are
  // no UTF-8 as the characters of their values).
  std::string py;
  if (run("python3 -c 'import json'", nullptr, nullptr) != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string script =
      "import json,sys\n"
      "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "p = d['provenance']\n"
      "print(json.dumps(sorted(e['template'] for e in d['chains'][0]['scored'])))\n"
      "print(json.dumps(d['query']))\n"
      "print(json.dumps(p['inputs']['query']))\n"
      "print(p['inputs']['library'] == sys.argv[2] + 'lib', p['inputs']['potential'].startswith('/'))\n"
      "print(p['torve_alpha'], p['torve_beta'], p['tmalign'], p['version'] == sys.argv[3], len(p['date']))\n";
  ASSERT_EQ(run("python3 " + q(temp_file(script, ".py")) + " " + q(outdir + "/summary.json") + " " + q(s.dir) + " " +
                    RNA_VERSION, &py, &err), 0) << err;
  EXPECT_EQ(py,
            "[\"back\\\\slash\", \"caf\\u00e9\", \"new\\nline\", \"plain\", \"tab\\there\"]\n"
            "\"q\\u00ff/q.pdb\"\n"
            "\"" + s.dir + "q\\u00ff/q.pdb\"\n"
            "True True\n"
            "1.5 0.4 TMalign fake-1 True 20\n");
}
