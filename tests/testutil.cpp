#include "testutil.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {
struct Cleanup {
  std::vector<fs::path> paths;
  pid_t owner = getpid();
  ~Cleanup() {
    if (getpid() != owner) return;  // a death-test child must not remove the parent's files
    std::error_code ec;
    for (const auto& p : paths) fs::remove_all(p, ec);
  }
};
Cleanup& cleanup() {
  static Cleanup c;
  return c;
}
// The process id in the name keeps test programs that run at the same time apart.
fs::path scratch() {
  static fs::path base = [] {
    std::string dir("rnatest.");
    dir += std::to_string(getpid());
    fs::path p = fs::temp_directory_path() / dir;
    fs::create_directories(p);
    cleanup().paths.push_back(p);
    return p;
  }();
  return base;
}
int counter = 0;
// A fresh name in the scratch directory. (Built by append: GCC 12 warns
// falsely on "literal" + std::to_string.)
fs::path fresh(const char* prefix, const std::string& suffix = "") {
  std::string n(prefix);
  n += std::to_string(++counter);
  n += suffix;
  return scratch() / n;
}
}  // namespace

// One file stands for the whole set: without it prdb_path() returns "" for every name.
bool have_prdb() { return fs::exists(std::string(RNA_PRDB_DIR) + "1ASY.pdb"); }

std::string prdb_path(const std::string& file) {
  return have_prdb() ? std::string(RNA_PRDB_DIR) + file : std::string();
}

std::string temp_file(const std::string& text, const std::string& suffix) {
  fs::path p = fresh("f", suffix);
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

std::string temp_dir() {
  fs::path p = fresh("d");
  fs::create_directories(p);
  return p.string() + "/";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

FILE* text_stream(const std::string& text) {
  FILE* f = tmpfile();
  fwrite(text.data(), 1, text.size(), f);
  // Without the rewind the caller would start reading at the end of the text.
  rewind(f);
  return f;
}

int run(const std::string& cmd, std::string* out, std::string* err) {
  const std::string o = fresh("o").string();
  const std::string e = fresh("e").string();
  // The redirections are appended to the text, so in a compound command they apply to its last
  // part only.
  const int st = system((cmd + " >" + o + " 2>" + e).c_str());
  if (out) *out = read_file(o);
  if (err) *err = read_file(e);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {
int lowest_free_fd() {
  // POSIX open() returns the lowest free descriptor, so a file left open shifts the number
  // returned here.
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}
int expected_fd = -1;
void check_files_at_exit() {
  if (lowest_free_fd() != expected_fd) fputs("a file was left open\n", stderr);
}
}  // namespace

void expect_files_closed_at_exit() {
  expected_fd = lowest_free_fd();
  atexit(check_files_at_exit);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\nb\n" gives two lines.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

std::string pdb_line(const AtomRecord& a) {
  std::string field;
  if (!a.name_at_column_13 && a.name.size() < 4 && (a.name.empty() || a.name[0] != ' ')) field = " ";
  field += a.name;
  char buf[96];
  snprintf(buf, sizeof buf, "%-6s%5d %-4s%c%3s %c", a.record.c_str(), a.serial, field.c_str(), a.altloc,
           a.res.c_str(), a.chain);
  std::string out = buf;
  if (a.number_text)
    snprintf(buf, sizeof buf, "%5s   ", a.number_text);
  else
    snprintf(buf, sizeof buf, "%4d%c   ", a.resnum, a.icode);
  out += buf;
  const double xyz[3] = {a.x, a.y, a.z};
  const char* text[3] = {a.xtext, a.ytext, a.ztext};
  for (int k = 0; k < 3; ++k) {
    if (text[k])
      snprintf(buf, sizeof buf, "%8s", text[k]);
    else
      snprintf(buf, sizeof buf, "%8.3f", xyz[k]);
    out += buf;
  }
  if (a.occupancy) {
    snprintf(buf, sizeof buf, "%6.2f%6.2f", *a.occupancy, a.bfactor);
    out += buf;
    if (a.element) {
      snprintf(buf, sizeof buf, "%10s%2s", "", a.element);
      out += buf;
    }
  }
  return out + "\n";
}
