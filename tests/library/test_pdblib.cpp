// rnalib's entries of the PDB: fetched from a file server into the cache,
// read from a local copy of the PDB, or named by the search service. A local
// server (tests/library/pdb_server.py) stands in for the PDB, serving complexes of
// the shared set as mmCIF in the PDB's URL layout and serving each fault once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/text.h"
#include "library/index.h"
#include "library/provenance.h"
#include "library/sources.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string rnalib = std::string(RNA_BIN_DIR) + "tools/rnalib";

// The stand-in server, stopped when it goes.
class PdbServer {
 public:
  PdbServer(const std::string& root, const std::string& search, const std::vector<std::string>& faults) {
    log_ = temp_dir() + "requests";
    std::ofstream(log_).flush();
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args = {"python3", std::string(RNA_TEST_DIR) + "pdb_server.py", root, log_};
    if (!search.empty()) args.push_back(search);
    args.insert(args.end(), faults.begin(), faults.end());
    pid_ = fork();
    if (pid_ == 0) {
      // However this test ends, the server goes with it: left running it
      // would hold ctest's output open, and ctest would wait for it forever.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string port;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') port += ch;
    close(out[0]);
    port_ = port;
  }
  ~PdbServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return !port_.empty(); }
  std::string url() const { return "http://127.0.0.1:" + port_ + "/download/{ID}.cif.gz"; }
  std::string search_url() const { return "http://127.0.0.1:" + port_ + "/rcsbsearch/v2/query"; }
  // The requests so far, "GET 1ASY.cif.gz" or "POST {...}".
  std::vector<std::string> requests() const { return lines_of(read_file(log_)); }
  size_t gets(const std::string& id) const {
    const std::vector<std::string> r = requests();
    return static_cast<size_t>(std::count(r.begin(), r.end(), "GET " + id + ".cif.gz"));
  }

 private:
  pid_t pid_ = -1;
  std::string port_, log_;
};

// Ten complexes of the shared set as the PDB serves them: ID.cif.gz, made
// here with gemmi and gzip, never kept in the repository.
struct Served {
  std::string dir;                // the server's root
  std::vector<std::string> ids;   // in list order
  std::string list;               // a list file of them
  std::string extra;              // an eleventh entry, for the mirror
};

const Served* served() {
  static const Served* s = [] {
    auto* out = new Served;
    if (!have_prdb() || run("command -v gemmi >/dev/null && command -v python3 >/dev/null") != 0) return out;
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(RNA_PRDB_DIR))
      if (e.path().extension() == ".pdb") all.push_back(e.path().stem().string());
    std::sort(all.begin(), all.end());
    out->dir = temp_dir();
    for (size_t i = 0; i < all.size() && out->ids.size() < 11; i += all.size() / 11) {
      const std::string& id = all[i];
      const std::string cif = out->dir + id + ".cif";
      if (run("gemmi convert " + q(prdb_path(id + ".pdb")) + " " + q(cif) + " && gzip -n " + q(cif)) != 0) {
        out->ids.clear();
        return out;
      }
      if (out->ids.size() < 10) out->ids.push_back(id);
      else out->extra = id;
    }
    std::string list = "# ten entries\n";
    for (const std::string& id : out->ids) list += id + "\n";
    out->list = temp_file(list);
    return out;
  }();
  return s;
}

#define NEED_SERVED()                                                                                           \
  if (served()->ids.empty())                                                                                    \
  GTEST_SKIP() << "needs the shared set (../shared/data/prdb288/), the gemmi program and python3 for the server"

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string cached(const std::string& cache, const std::string& id) {
  return cache + lower(id.substr(1, 2)) + "/" + id + ".cif.gz";
}

// The files of a library but its dated description, its lock and the cache
// of its files' stamps (inodes and times), by relative path.
std::map<std::string, std::string> library_files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name != "library.json" && name != ".lock" && name != "checksums.cache")
      files[fs::relative(e.path(), dir).string()] = read_file(e.path().string());
  }
  return files;
}

// Files whose names mark them as in the making, anywhere under dir.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (starts_with(e.path().filename().string(), ".rnalib.")) found.push_back(e.path().string());
  return found;
}

std::string fetch_args(const PdbServer& s, const std::string& cache) {
  return " --pdb-url " + s.url() + " --cache " + cache + " -j 4 --timeout 1 --retry-wait 0.05";
}

// The library built from the cache's files given as files.
std::map<std::string, std::string> local_library(const std::string& cache, const std::vector<std::string>& ids) {
  const std::string lib = temp_dir() + "local";
  std::string args, err;
  for (const std::string& id : ids) args.append(" ").append(cached(cache, id));
  EXPECT_EQ(run(rnalib + " " + lib + args, nullptr, &err), 0) << err;
  return library_files(lib);
}

}  // namespace

// The library built by download is the library of the files downloaded,
// which are the files served, byte for byte; a second run fetches nothing.
TEST(PdbEntries, DownloadedLibraryIsTheLibraryOfTheFilesServed) {
  NEED_SERVED();
  const Served& sv = *served();
  PdbServer server(sv.dir, "", {});
  ASSERT_TRUE(server.up());
  const std::string dir = temp_dir(), cache = dir + "cache/", lib = dir + "lib";
  std::string err;
  ASSERT_EQ(run(rnalib + fetch_args(server, cache) + " --pdb-list " + sv.list + " " + lib, nullptr, &err), 0) << err;
  EXPECT_NE(err.find("rnalib: entries: 10 fetched, 0 reused from the cache; 10 gave templates, 0 skipped, 0 failed\n"),
            std::string::npos)
      << err;
  for (const std::string& id : sv.ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read_file(cached(cache, id)), read_file(sv.dir + id + ".cif.gz"));
    EXPECT_EQ(server.gets(id), 1u);
  }
  const auto got = library_files(lib);
  EXPECT_EQ(got, local_library(cache, sv.ids));
  EXPECT_TRUE(temporaries(cache).empty());

  // Every row says which entry it came from; gemmi's mmCIF of a PDB file
  // without header records names the entry and nothing else.
  for (const std::string& row : lines_of(got.at("index.tsv"))) {
    if (row[0] == '#') continue;
    const std::vector<std::string> f = split_at(row, '\t');
    ASSERT_EQ(f.size(), 10u) << row;
    EXPECT_EQ(f[0].substr(0, 5), f[6] + "_") << row;
    EXPECT_EQ(f[1], cached(cache, f[6])) << row;
    EXPECT_EQ(f[7] + f[8] + f[9], "---") << row;
  }
  const std::string description = read_file(lib + "/library.json");
  EXPECT_NE(description.find("\"pdb_entries\": 10,"), std::string::npos) << description;
  EXPECT_NE(description.find("\"server\": \"" + server.url() + "\""), std::string::npos) << description;

  // Again, into another library: all from the cache, nothing asked of the server.
  const size_t asked = server.requests().size();
  ASSERT_EQ(run(rnalib + fetch_args(server, cache) + " --pdb-list " + sv.list + " " + dir + "again", nullptr, &err), 0)
      << err;
  EXPECT_NE(err.find("rnalib: entries: 0 fetched, 10 reused from the cache;"), std::string::npos) << err;
  EXPECT_EQ(server.requests().size(), asked);
  EXPECT_EQ(library_files(dir + "again"), got);
}

// A local copy of the PDB in its divided layout gives the same templates as
// the download, and its entries in PDB format as well; files outside the
// layout are not entries.
TEST(PdbEntries, MirrorGivesTheTemplatesOfTheDownload) {
  NEED_SERVED();
  const Served& sv = *served();
  const std::string dir = temp_dir(), mirror = dir + "pub/";
  for (const std::string& id : sv.ids) {
    const std::string sub = mirror + "mmCIF/" + lower(id.substr(1, 2)) + "/";
    fs::create_directories(sub);
    fs::copy_file(sv.dir + id + ".cif.gz", sub + lower(id) + ".cif.gz");
  }
  const std::string pdb_sub = mirror + "pdb/" + lower(sv.extra.substr(1, 2)) + "/";
  fs::create_directories(pdb_sub);
  ASSERT_EQ(run("{ gzip -nc " + q(prdb_path(sv.extra + ".pdb")) + " > " + pdb_sub + "pdb" + lower(sv.extra) + ".ent.gz; }"), 0);
  fs::create_directories(mirror + "mmCIF/zz");
  fs::copy_file(sv.dir + sv.ids[0] + ".cif.gz", mirror + "mmCIF/zz/" + lower(sv.ids[1]) + ".cif.gz");  // wrong folder
  std::ofstream(mirror + "mmCIF/README") << "not an entry\n";

  std::string err;
  ASSERT_EQ(run(rnalib + " --mirror " + mirror + " " + dir + "lib", nullptr, &err), 0) << err;
  EXPECT_NE(err.find("rnalib: the mirror " + mirror + " holds 11 entries\n"), std::string::npos) << err;
  EXPECT_NE(err.find("rnalib: entries: 0 fetched, 0 reused from the cache, 11 read from the mirror; 11 gave templates"),
            std::string::npos)
      << err;

  PdbServer server(sv.dir, "", {});
  ASSERT_TRUE(server.up());
  const std::string cache = dir + "cache/";
  std::vector<std::string> ids = sv.ids;
  ids.push_back(sv.extra);
  const auto from_mirror = library_files(dir + "lib");
  std::string args;
  for (const std::string& id : sv.ids) args += " --pdb " + id;
  ASSERT_EQ(run(rnalib + fetch_args(server, cache) + args + " " + dir + "dl " + prdb_path(sv.extra + ".pdb"),
                nullptr, &err),
            0)
      << err;
  auto downloaded = library_files(dir + "dl");
  // The eleventh, given as a file, has the template names of its entry; the
  // mirror's copy of it is the same file compressed.
  for (const auto& [name, text] : from_mirror) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(downloaded.count(name));
    if (name != "index.tsv") {
      EXPECT_EQ(text, downloaded[name]);
      continue;
    }
    // The index differs only in the file each row names, and in the entry the eleventh's PDB file does not name.
    const std::vector<std::string> a = lines_of(text), b = lines_of(downloaded[name]);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      std::vector<std::string> fa = split_at(a[i], '\t'), fb = split_at(b[i], '\t');
      ASSERT_EQ(fa.size(), fb.size());
      if (i == 0) continue;
      EXPECT_TRUE(starts_with(fa[1], mirror)) << fa[1];
      fa[1] = fb[1];
      if (starts_with(fa[0], sv.extra)) {
        EXPECT_EQ(fa[6], "-");
      }
      fa[6] = fb[6];
      EXPECT_EQ(fa, fb);
    }
  }
  EXPECT_EQ(from_mirror.size(), downloaded.size());

  // A truncated file of the mirror is named and fails the run once the
  // library holds the others; --keep-going takes the others and says so.
  const std::string bad = mirror + "mmCIF/" + lower(sv.ids[3].substr(1, 2)) + "/" + lower(sv.ids[3]) + ".cif.gz";
  const std::string whole = read_file(bad);
  std::ofstream(bad, std::ios::binary) << whole.substr(0, whole.size() / 2);
  for (const bool keep_going : {false, true}) {
    SCOPED_TRACE(keep_going ? "--keep-going" : "");
    const std::string out = dir + (keep_going ? "kept" : "failed");
    EXPECT_EQ(run(rnalib + (keep_going ? " --keep-going" : "") + " --mirror " + mirror + " " + out, nullptr, &err),
              keep_going ? 0 : 1);
    const std::string why = sv.ids[3] + " (gzip data that ends early (a truncated file))";
    EXPECT_NE(err.find("rnalib: " + sv.ids[3] + ": gzip data that ends early (a truncated file); skipped\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find(keep_going ? "rnalib: left out, as --keep-going asks: " + why + "\n"
                                  : "rnalib: 1 entries could not be read: " + why + "; the library holds the others\n"),
              std::string::npos) << err;
    EXPECT_EQ(read_file(out + "/index.tsv").find(sv.ids[3] + "_"), std::string::npos);
    EXPECT_NE(read_file(out + "/index.tsv").find(sv.ids[4] + "_"), std::string::npos);
  }
}

// An index written before the origin columns were added stays readable, and
// a run into that library keeps its rows as they were.
TEST(PdbEntries, OldIndexStaysReadable) {
  const std::string dir = temp_dir(), lib = dir + "lib/";
  fs::create_directories(lib);
  const std::string old_row = "old_A\t/data/old.pdb\tA\t12\t4\tK3 R7";
  std::ofstream(lib + "index.tsv") << "#template\tsource\tchain\tprotein_residues\tnucleotides\tbinding_residues\n"
                                   << old_row << "\n";
  std::ofstream(dir + "cx.pdb") << "ATOM      1  CA  ALA A   1       3.000   0.000   0.000  1.00  0.00\n"
                                   "ATOM      2  P     G R   1       0.000   0.000   0.000  1.00  0.00\n";
  std::string err;
  ASSERT_EQ(run(rnalib + " " + lib + " " + dir + "cx.pdb", nullptr, &err), 0) << err;
  const std::vector<std::string> rows = lines_of(read_file(lib + "index.tsv"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], old_row);
  EXPECT_EQ(rows[1], "cx_A\t" + dir + "cx.pdb\tA\t1\t1\tA1\t-\t-\t-\t-");
  const std::vector<IndexRow> read = read_library_index(lib);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].name, "old_A");
  EXPECT_EQ(read[1].binding, (std::set<std::string>{"K3", "R7"}));
  EXPECT_EQ(read[0].binding, (std::set<std::string>{"A1"}));
}

// Each fault is served once: those a retry can mend are mended, a missing
// entry fails the run before the library is touched and the next run goes on
// from the cache; --keep-going builds from the entries that could be had.
TEST(PdbEntries, FaultsAreReportedRetriedAndResumed) {
  NEED_SERVED();
  const Served& sv = *served();
  const std::vector<std::string>& id = sv.ids;
  const char* const kinds[] = {"html", "truncated", "stall", "close", "503", "404", "gone"};
  std::vector<std::string> faults;
  for (size_t i = 0; i < std::size(kinds); ++i) faults.push_back(id[i] + "=" + kinds[i]);
  PdbServer server(sv.dir, "", faults);
  ASSERT_TRUE(server.up());
  const std::string dir = temp_dir(), cache = dir + "cache/", lib = dir + "lib";
  std::string err;
  EXPECT_EQ(run(rnalib + fetch_args(server, cache) + " --pdb-list " + sv.list + " " + lib, nullptr, &err), 1);
  const std::string missing = id[5] + " (HTTP 404 (not found)), " + id[6] + " (HTTP 404 (not found))";
  EXPECT_NE(err.find("rnalib: 2 of 10 entries could not be had: " + missing + "; nothing written to " + lib), std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(lib));
  EXPECT_TRUE(temporaries(cache).empty());
  for (size_t i = 0; i < id.size(); ++i) {
    SCOPED_TRACE(id[i]);
    EXPECT_EQ(server.gets(id[i]), i < 5 ? 2u : 1u);  // retried once, or (not found) not at all
    EXPECT_EQ(fs::exists(cached(cache, id[i])), i != 5 && i != 6);
    if (i != 5 && i != 6) {
      EXPECT_EQ(read_file(cached(cache, id[i])), read_file(sv.dir + id[i] + ".cif.gz"));
    }
  }

  ASSERT_EQ(run(rnalib + fetch_args(server, cache) + " --keep-going --pdb-list " + sv.list + " " + lib, nullptr, &err), 0)
      << err;
  EXPECT_NE(err.find("rnalib: " + id[6] + ": HTTP 404 (not found)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("rnalib: entries: 1 fetched, 8 reused from the cache; 9 gave templates, 0 skipped, 1 failed\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("rnalib: left out, as --keep-going asks: " + id[6] + " (HTTP 404 (not found))\n"), std::string::npos)
      << err;
  std::vector<std::string> had;
  for (const std::string& i : id)
    if (i != id[6]) had.push_back(i);
  EXPECT_EQ(library_files(lib), local_library(cache, had));
  EXPECT_NE(read_file(lib + "/library.json").find("\"entries_failed\": [\"" + id[6] + " (HTTP 404 (not found))\"]"),
            std::string::npos);
}

// A cache that cannot take a file (a full disk; here the file size limit,
// which fails the same writes) fails each entry with the reason, is not
// retried, and is left with no part of a file.
TEST(PdbEntries, CacheThatCannotTakeAFile) {
  NEED_SERVED();
  const Served& sv = *served();
  PdbServer server(sv.dir, "", {});
  ASSERT_TRUE(server.up());
  const std::string dir = temp_dir(), cache = dir + "cache/", lib = dir + "lib";
  std::string err;
  // 8 blocks of 512 bytes: every entry's file is larger.
  EXPECT_EQ(run("trap '' XFSZ; ulimit -f 8; exec " + rnalib + fetch_args(server, cache) + " --pdb " + sv.ids[0] + " " +
                lib, nullptr, &err), 1);
  EXPECT_NE(err.find("rnalib: " + sv.ids[0] + ": cannot write in the cache: File too large\n"), std::string::npos) << err;
  EXPECT_NE(err.find("rnalib: 1 of 1 entries could not be had: " + sv.ids[0] + " (cannot write in the cache: File too large)"),
            std::string::npos) << err;
  EXPECT_EQ(server.gets(sv.ids[0]), 1u);
  EXPECT_TRUE(temporaries(cache).empty());
  EXPECT_FALSE(fs::exists(cached(cache, sv.ids[0])));
  EXPECT_FALSE(fs::exists(lib));
}

// A run stopped while an entry is on its way leaves the cache with whole
// files only and the library untouched; the next run fetches only the rest.
TEST(PdbEntries, InterruptedDownloadResumes) {
  NEED_SERVED();
  const Served& sv = *served();
  PdbServer server(sv.dir, "", {sv.ids.back() + "=stall"});
  ASSERT_TRUE(server.up());
  const std::string dir = temp_dir(), cache = dir + "cache/", lib = dir + "lib";
  const std::string cmd = rnalib + " --pdb-url " + server.url() + " --cache " + cache + " -j 2 --timeout 30 --pdb-list " +
                          sv.list + " " + lib + " 2>" + dir + "err";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  auto nine_cached = [&] {
    for (size_t i = 0; i + 1 < sv.ids.size(); ++i)
      if (!fs::exists(cached(cache, sv.ids[i]))) return false;
    return true;
  };
  for (int i = 0; i < 1000 && !(nine_cached() && server.gets(sv.ids.back()) == 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_EQ(read_file(dir + "err"),
            "rnalib: interrupted; the cache keeps the entries fetched so far, nothing is written to " + lib + "\n");
  EXPECT_FALSE(fs::exists(lib));
  EXPECT_TRUE(temporaries(cache).empty());
  EXPECT_FALSE(fs::exists(cached(cache, sv.ids.back())));

  std::string err;
  ASSERT_EQ(run(rnalib + fetch_args(server, cache) + " --pdb-list " + sv.list + " " + lib, nullptr, &err), 0) << err;
  EXPECT_NE(err.find("rnalib: entries: 1 fetched, 9 reused from the cache;"), std::string::npos) << err;
  EXPECT_EQ(library_files(lib), local_library(cache, sv.ids));
}

// The search service is asked for entries with protein and RNA; its answer
// names the entries, and an answer that names anything else is refused
// before anything is fetched or written.
TEST(PdbEntries, SearchServiceNamesTheEntries) {
  NEED_SERVED();
  const Served& sv = *served();
  struct Case {
    std::string answer;
    int status;
    std::string message;  // "" for the good answer
  };
  const std::string good = "{\"query_id\": \"x\", \"result_type\": \"entry\", \"total_count\": 3, \"result_set\": [\n"
                           "  {\"identifier\": \"" + sv.ids[2] + "\", \"score\": 1.0},\n  {\"identifier\": \"" +
                           lower(sv.ids[4]) + "\", \"score\": 1.0},\n  {\"identifier\":\"" + sv.ids[2] + "\"}]}\n";
  const Case cases[] = {
      {good, 0, ""},
      {"{\"result_set\": [{\"identifier\": \"../../etc/passwd\"}]}", 1, "'../../etc/passwd' is not a PDB identifier"},
      {"{\"result_set\": [{\"identifier\": \"1ABC/x\"}]}", 1, "'1ABC/x' is not a PDB identifier"},
      {"<html><body>Service Unavailable</body></html>", 1, "not an answer of the search service (no result_set)"},
      {"{\"total_count\": 5, \"result_set\": [{\"identifier\": \"1ASY\"}]}", 1, "the answer lists 1 of its 5 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    PdbServer server(sv.dir, temp_file(c.answer, ".json"), {});
    ASSERT_TRUE(server.up());
    const std::string dir = temp_dir(), cache = dir + "cache/", lib = dir + "lib";
    std::string err;
    EXPECT_EQ(run(rnalib + fetch_args(server, cache) + " --pdb-search --search-url " + server.search_url() + " " + lib,
                  nullptr, &err),
              c.status)
        << err;
    const std::vector<std::string> requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(starts_with(requests[0], "POST {")) << requests[0];
    for (const char* part : {"polymer_entity_count_protein", "polymer_entity_count_RNA", "\"return_type\":\"entry\"",
                             "\"return_all_hits\":true"})
      EXPECT_NE(requests[0].find(part), std::string::npos) << part;
    if (c.status != 0) {
      EXPECT_EQ(err, "rnalib: the search service " + server.search_url() + ": " + c.message + "\n");
      EXPECT_EQ(requests.size(), 1u);
      EXPECT_FALSE(fs::exists(lib));
      EXPECT_FALSE(fs::exists(cache));
      continue;
    }
    EXPECT_NE(err.find("rnalib: the search service names 3 protein-RNA entries\n"), std::string::npos) << err;
    EXPECT_NE(err.find("rnalib: entries: 2 fetched,"), std::string::npos) << err;
    EXPECT_EQ(library_files(lib), local_library(cache, {sv.ids[2], sv.ids[4]}));
  }
}

std::string id_list(const std::vector<std::string>& ids, size_t from, size_t to) {
  std::string list;
  for (size_t i = from; i < to; ++i) list += ids[i] + "\n";
  return temp_file(list);
}

// An update brings the library to what its list names now: the entries it
// lacks are fetched and added, the one no longer listed leaves with its
// files, the others are neither fetched nor read, and the library is the one
// a build from the new list gives, byte for byte (but its dated description).
TEST(PdbEntries, UpdateIsTheBuildOfTheSameEntries) {
  NEED_SERVED();
  const Served& sv = *served();
  PdbServer server(sv.dir, "", {});
  ASSERT_TRUE(server.up());
  const std::string dir = temp_dir(), cache = dir + "cache/", lib = dir + "lib", fresh = dir + "fresh";
  const std::string before = id_list(sv.ids, 0, 7), after = id_list(sv.ids, 1, 10);
  std::string err;
  ASSERT_EQ(run(rnalib + fetch_args(server, cache) + " --pdb-list " + before + " " + lib, nullptr, &err), 0) << err;
  const std::string gone = sv.ids[0] + "_";
  ASSERT_NE(read_file(lib + "/index.tsv").find("\n" + gone), std::string::npos);

  ASSERT_EQ(run(rnalib + " --update" + fetch_args(server, cache) + " --pdb-list " + after + " " + lib, nullptr, &err), 0)
      << err;
  EXPECT_NE(err.find("rnalib: update: 6 entries and 0 files of the sources are in the library; 3 entries and 0 files "
                     "to add\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("rnalib: entries: 3 fetched, 0 reused from the cache; 3 gave templates"), std::string::npos) << err;
  EXPECT_NE(err.find("templates removed, their complexes no longer named by the sources\n"), std::string::npos) << err;
  for (size_t i = 0; i < sv.ids.size(); ++i) EXPECT_EQ(server.gets(sv.ids[i]), 1u) << sv.ids[i];
  ASSERT_EQ(run(rnalib + fetch_args(server, cache) + " --pdb-list " + after + " " + fresh, nullptr, &err), 0) << err;
  const auto updated = library_files(lib);
  EXPECT_EQ(updated, library_files(fresh));
  for (const char* file : {"index.tsv", "prefilter.bin", "groups.tsv"}) EXPECT_EQ(updated.count(file), 1u) << file;
  for (const auto& [path, text] : updated) EXPECT_EQ(path.find(gone), std::string::npos) << path;
  EXPECT_FALSE(fs::exists(lib + "/index.journal"));
  EXPECT_NE(read_file(lib + "/library.json").find("\"update\": true,"), std::string::npos);

  // Nothing new: nothing fetched, written or removed, and the same library.
  ASSERT_EQ(run(rnalib + " --update" + fetch_args(server, cache) + " --pdb-list " + after + " " + lib, nullptr, &err), 0)
      << err;
  EXPECT_NE(err.find("rnalib: update: 9 entries and 0 files of the sources are in the library; 0 entries and 0 files "
                     "to add\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(library_files(lib), updated);

  // Files are named by their paths: one no longer given leaves, and the
  // entries' templates with it when the update names no entry.
  const std::string a = cached(cache, sv.ids[1]), b = cached(cache, sv.ids[2]);
  ASSERT_EQ(run(rnalib + " --update " + lib + " " + a + " " + b, nullptr, &err), 0) << err;
  ASSERT_EQ(run(rnalib + " --update " + lib + " " + b, nullptr, &err), 0) << err;
  EXPECT_EQ(library_files(lib), local_library(cache, {sv.ids[2]}));

  // An update is of a library.
  EXPECT_EQ(run(rnalib + " --update " + dir + "none " + b, nullptr, &err), 1);
  EXPECT_EQ(err, "rnalib: --update " + dir + "none: not a library (no index.tsv); build it first without --update\n");
}

// An update killed while it adds templates leaves a library that reads as
// one; run again, it ends as the build of the same entries would.
TEST(PdbEntries, InterruptedUpdateResumes) {
  NEED_SERVED();
  const Served& sv = *served();
  PdbServer server(sv.dir, "", {});
  ASSERT_TRUE(server.up());
  const std::string dir = temp_dir(), cache = dir + "cache/", lib = dir + "lib", fresh = dir + "fresh";
  const std::string all = id_list(sv.ids, 0, 10);
  std::string err;
  ASSERT_EQ(run(rnalib + fetch_args(server, cache) + " --pdb-list " + all + " " + fresh, nullptr, &err), 0) << err;
  ASSERT_EQ(run(rnalib + fetch_args(server, cache) + " --pdb-list " + id_list(sv.ids, 0, 3) + " " + lib, nullptr, &err),
            0)
      << err;
  const std::string cmd = rnalib + " --update" + fetch_args(server, cache) + " --pdb-list " + all + " " + lib;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", ("exec " + cmd + " 2>/dev/null").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 20000 && !fs::exists(lib + "/index.journal"); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(fs::exists(lib + "/index.journal")) << "killed before or after it added templates";
  const std::vector<IndexRow> rows = read_library_index(lib);
  for (const IndexRow& r : rows) {
    EXPECT_TRUE(fs::exists(lib + "/protein/" + r.name + ".pdb")) << r.name;
    EXPECT_TRUE(fs::exists(lib + "/rna/" + r.name + ".pdb")) << r.name;
  }
  ASSERT_EQ(run(rnalib + " --update" + fetch_args(server, cache) + " --pdb-list " + all + " " + lib, nullptr, &err), 0)
      << err;
  EXPECT_EQ(library_files(lib), library_files(fresh));
  EXPECT_TRUE(temporaries(lib).empty());
}

// No identifier, list line or URL pattern that is not one is taken, and
// nothing is made for it.
TEST(PdbEntries, BadIdentifiersAreRefused) {
  struct Case {
    const char* id;
    bool valid;
  };
  const Case ids[] = {{"1ASY", true}, {"1asy", true}, {"9Z9z", true}, {"ASY1", false}, {"1AS", false},
                      {"1ASYY", false}, {"1A/Y", false}, {"..", false}, {"1A.Y", false}, {"1\xc3\xa9Y", false}, {"", false}};
  for (const Case& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(valid_pdb_id(c.id), c.valid);
  }
  EXPECT_EQ(entry_url("https://h/{ID}/{id}.cif.gz", "1asy"), "https://h/1ASY/1asy.cif.gz");
  EXPECT_EQ(entry_url("https://h/x.cif.gz", "1ASY"), "");

  const std::string dir = temp_dir();
  const std::string list = temp_file("# a list\n1ASY\n\n1av6, a comment\n../../x\n");
  struct Run {
    std::string args, err;
    int status = 1;  // 2: a usage error
  };
  const Run runs[] = {
      {"--pdb ../../x " + dir + "lib",
       "rnalib: --pdb ../../x: not a PDB identifier (4 characters: a digit, then 3 letters or digits)\n"},
      {"--pdb-list " + list + " " + dir + "lib",
       "rnalib: " + list + ": line 5: '../../x' is not a PDB identifier (4 characters: a digit, then 3 letters or digits)\n"},
      {"--pdb 1ASY --pdb-url https://h/x.cif.gz " + dir + "lib",
       "rnalib: --pdb-url https://h/x.cif.gz: an http:// or https:// URL with {ID} or {id}\nTry 'rnalib --help'.\n", 2},
      {"--pdb 1ASY --pdb-url file:///etc/{ID} " + dir + "lib",
       "rnalib: --pdb-url file:///etc/{ID}: an http:// or https:// URL with {ID} or {id}\nTry 'rnalib --help'.\n", 2},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.args);
    std::string err;
    EXPECT_EQ(run(rnalib + " --cache " + dir + "cache " + r.args, nullptr, &err), r.status);
    EXPECT_EQ(err, r.err);
    EXPECT_FALSE(fs::exists(dir + "lib"));
    EXPECT_FALSE(fs::exists(dir + "cache"));
  }
}

// The bundled list names the shared set's 288 entries, each once.
TEST(PdbEntries, BundledListIsTheSharedSet) {
  const std::string list = std::string(RNA_DATA_DIR) + "recommended-entries.txt";
  const std::vector<std::string> ids = read_id_list(list);
  EXPECT_EQ(ids.size(), 288u);
  if (!have_prdb()) GTEST_SKIP() << "the shared set (../shared/data/prdb288/) is not present";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(RNA_PRDB_DIR))
    if (e.path().extension() == ".pdb") files.push_back(e.path().stem().string());
  std::vector<std::string> listed = ids;
  std::sort(files.begin(), files.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, files);
}

// Where a complex came from, as its file says it, and the selection on it.
TEST(PdbEntries, ProvenanceAndSelection) {
  const std::string cif =
      "data_7XYZ\n_entry.id 7XYZ\n"
      "loop_\n_exptl.entry_id\n_exptl.method\n7XYZ 'X-RAY DIFFRACTION'\n7XYZ 'NEUTRON DIFFRACTION'\n"
      "_refine.entry_id 7XYZ\n_refine.ls_d_res_high 2.05\n_reflns.d_resolution_high 1.9\n"
      "loop_\n_pdbx_audit_revision_history.ordinal\n_pdbx_audit_revision_history.revision_date\n"
      "1 2021-03-17\n2 2022-01-05\n";
  EntryInfo e = mmcif_entry_info(cif);
  EXPECT_EQ(provenance_columns(e), "7XYZ\tX-RAY DIFFRACTION, NEUTRON DIFFRACTION\t2.05\t2021-03-17");
  e = mmcif_entry_info("data_e\n_entry.id 6EM1\n_exptl.method 'ELECTRON MICROSCOPY'\n_refine.ls_d_res_high ?\n"
                       "_em_3d_reconstruction.resolution 3.4\n");
  EXPECT_EQ(provenance_columns(e), "6EM1\tELECTRON MICROSCOPY\t3.40\t-");
  EXPECT_EQ(provenance_columns(mmcif_entry_info("data_x\nloop_\n_a\n'unterminated\n")), "-\t-\t-\t-");

  auto atom = [](const char* name, const char* res, char chain, double x) {
    AtomRecord a(name, res, chain, 1, x, 0, 0);
    return pdb_line(a);
  };
  const std::string coords = atom(" CA ", "ALA", 'A', 3.0) + atom(" P  ", "G", 'R', 0.0);
  const std::string header2 = "HEADER    RNA BINDING PROTEIN                     17-MAR-99   1ABC              \n"
                              "EXPDTA    X-RAY DIFFRACTION\n"
                              "REVDAT   2   05-JAN-22 1ABC    1       REMARK\n"
                              "REVDAT   1   17-MAR-99 1ABC    0\n"
                              "REMARK   2 RESOLUTION.    2.00 ANGSTROMS.\n";
  EXPECT_EQ(provenance_columns(pdb_entry_info(header2 + coords)), "1ABC\tX-RAY DIFFRACTION\t2.00\t1999-03-17");
  // A date whose day is not two digits (found by fuzzing) is no date.
  EXPECT_EQ(provenance_columns(pdb_entry_info("REVDAT   1   1\x17-MAR-99 1ABC    0\n")), "-\t-\t-\t-");
  const std::string dir = temp_dir();
  std::ofstream(dir + "a.pdb") << header2 << coords;
  std::ofstream(dir + "b.pdb") << "EXPDTA    X-RAY DIFFRACTION\nREMARK   2 RESOLUTION.    3.50 ANGSTROMS.\n" << coords;
  std::ofstream(dir + "c.pdb") << "EXPDTA    SOLUTION NMR\nREMARK   2 RESOLUTION. NOT APPLICABLE.\n" << coords;
  struct Case {
    std::string options, kept, err;  // kept: the templates, err: what the run says of the others
  };
  const std::string files = " " + dir + "a.pdb " + dir + "b.pdb " + dir + "c.pdb";
  const Case cases[] = {
      {"--max-resolution 3", "a_A",
       "rnalib: " + dir + "b.pdb: resolution 3.50 A, above --max-resolution 3.00; skipped\n"
       "rnalib: " + dir + "c.pdb: no resolution recorded (--max-resolution); skipped\n"},
      {"--method nmr --method electron", "c_A",
       "rnalib: " + dir + "a.pdb: method X-RAY DIFFRACTION, not one of --method; skipped\n"
       "rnalib: " + dir + "b.pdb: method X-RAY DIFFRACTION, not one of --method; skipped\n"},
      {"--min-rna 2", "",
       "rnalib: " + dir + "a.pdb: 1 nucleotides, fewer than --min-rna 2; skipped\n"
       "rnalib: " + dir + "b.pdb: 1 nucleotides, fewer than --min-rna 2; skipped\n"
       "rnalib: " + dir + "c.pdb: 1 nucleotides, fewer than --min-rna 2; skipped\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string lib = dir + "lib" + std::to_string(++n);
    std::string err;
    EXPECT_EQ(run(rnalib + " " + c.options + " " + lib + files, nullptr, &err), c.kept.empty() ? 1 : 0);
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    std::string kept;
    for (const std::string& row : lines_of(read_file(lib + "/index.tsv")))
      if (!row.empty() && row[0] != '#') kept.append(kept.empty() ? "" : " ").append(row.substr(0, row.find('\t')));
    EXPECT_EQ(kept, c.kept);
  }
}
