#include "types/restype.h"

#include "common/file.h"
#include "common/escape.h"
#include "common/text.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::vector<Restype> PRtype;

namespace {
thread_local bool die_throws = false;
}  // namespace

DieThrows::DieThrows() : before_(die_throws) { die_throws = true; }
DieThrows::~DieThrows() { die_throws = before_; }

void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (die_throws) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw Fatal{buf};
  }
#ifdef RNA_DIE_THROWS
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw Fatal{buf};
#else
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  File::close_all();
  exit(1);
#endif
}

int finish_stdout() {
  // fflush() reports on the data still buffered; ferror() also catches a write that failed
  // earlier.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "Error: cannot write to standard output: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}

namespace {

constexpr int max_fields = 20;
constexpr int max_field_len = 4;
constexpr int min_fields = 6;


}  // namespace

bool initPRtypes(std::string path) {
  const File file(path, "r");
  FILE* fp = file.get();
  if (!fp) {
    fprintf(stderr, "Warning, Fail to open file: %s\n", path.c_str());
    return false;
  }
  std::string current_res;
  std::string prev_atom;
  int nrestype = 0;
  int nkind = 0;
  char line[120];
  int lineno = 0;
  std::vector<std::string> fields;
  fields.reserve(max_fields);
  while (fgets(line, sizeof line, fp)) {
    ++lineno;
    if (line[0] == '#') continue;
    if (strncmp(line, "END", 3) == 0) break;

    fields.clear();
    bool too_long = false;
    for (const char* p = line; *p;) {
      while (*p && is_space(*p)) ++p;
      if (!*p) break;
      const char* start = p;
      while (*p && !is_space(*p)) ++p;
      if (p - start > max_field_len) too_long = true;
      fields.emplace_back(start, p);
    }
    if (fields.empty()) continue;  // blank line
    if (too_long || fields.size() > max_fields || fields.size() < min_fields) {
      die("%s:%d: expected an atom line of 6 to %d fields of at most %d characters"
          " (number, residue, atom, element, class, neighbour count, bonded atoms...)\n",
          path.c_str(), lineno, max_fields, max_field_len);
    }

    const std::string& res = fields[1];
    const std::string& atom = fields[2];
    // A new type starts whenever the name differs from the line before, so the lines of one
    // residue must be adjacent: a name that came back later would open a second entry, which
    // find_restype() never reaches.
    if (res != current_res) {
      Restype rt;
      rt.id = nrestype++;
      rt.name = res;
      PRtype.push_back(std::move(rt));
      current_res = res;
    }
    Restype& rt = PRtype.back();
    // The kind is the running count of atom lines, not the number in the first field: after a
    // residue with kinds 0 to 4 the next one starts at 5. Inserting or moving an atom line
    // therefore renumbers the kinds behind it.
    rt.atoms.push_back(Atomtype{nkind, atom});

    // A count of 1 bonds the atom to the one on the preceding atom line, 0 records no bond, and a
    // negative count lists the partners by name: -2 needs 8 fields and takes fields[6] and
    // fields[7].
    long nnb = strtol(fields[5].c_str(), nullptr, 10);
    if (nnb == 1) {
      rt.bond1.push_back(atom);
      rt.bond2.push_back(prev_atom);
    } else if (nnb < 0) {
      const long n = -nnb;
      if (6 + n > static_cast<long>(fields.size())) {
        die("%s:%d: neighbour count %ld asks for %ld bonded atom names, the line has %zu\n",
            path.c_str(), lineno, nnb, n, fields.size() - 6);
      }
      for (long i = 1; i <= n; ++i) {
        rt.bond1.push_back(atom);
        rt.bond2.push_back(fields[5 + i]);
      }
    } else if (nnb >= 2) {
      die("Error nnb: %d\n", static_cast<int>(nnb));
    }
    prev_atom = atom;
    ++nkind;
  }
  return true;
}

int find_restype(std::string_view name) {
  for (size_t i = 0; i < PRtype.size(); ++i)
    if (PRtype[i].name == name) return static_cast<int>(i);
  return -1;
}

int resDefine_all(std::string name) {
  const int t = find_restype(name);
  if (t >= 0) return t;
  fprintf(stderr, "not found res: %s\n", name.c_str());
  return -1;
}

int atomDefine_all(std::string res, std::string atom) {
  const int ir = resDefine_all(res);
  if (ir < 0) return -1;
  for (const Atomtype& a : PRtype[ir].atoms)
    if (a.name == atom) return a.kind;
  fprintf(stderr, "not found atom: %s %s\n", res.c_str(), atom.c_str());
  return -1;
}

int getkind_res(std::string name) {
  const int p = resDefine_all(name);
  if (p < 20 && name.size() == 3) return 0;
  if (p < 24 && name.size() == 1) return 1;
  fprintf(stderr, "not recognized kind: %s\n", name.c_str());
  return -1;
}

std::string datadir() {
  if (const char* env = getenv("DATADIR")) return env;
  // Installed layout: <prefix>/bin/program and <prefix>/share/rnascore/.
  char exe[4096];
  // readlink() writes no terminator; the byte held back here is for the one added below.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string dir(exe);
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
      std::string installed = dir.substr(0, slash) + "/../" RNA_INSTALL_DATADIR;
      if (access((installed + "aminorna.dat").c_str(), R_OK) == 0) return installed;
    }
  }
  return RNA_SOURCE_DATADIR;
}

bool env_number(const char* name, double* v) {
  const char* s = getenv(name);
  if (!s) return false;
  char* end = nullptr;
  const double x = strtod(s, &end);
  while (end != s && is_space(*end)) ++end;
  if (end == s || *end != '\0' || !std::isfinite(x))
    die("%s: %s is \"%s\", which is not a finite number; set it to one or unset it\n",
        program_invocation_short_name, name, escape_name(s).c_str());
  *v = x;
  return true;
}

void load_prtypes() {
  if (!PRtype.empty()) return;
  const std::string path = datadir() + "aminorna.dat";
  if (!initPRtypes(path))
    die("Error: the residue type library %s is needed; set DATADIR to the directory that holds"
        " aminorna.dat (with a trailing slash)\n", path.c_str());
  // Without a residue type every residue is unknown and a run scores nothing.
  if (PRtype.empty())
    die("Error: the residue type library %s holds no atom line (an empty file, or END before the first)\n",
        path.c_str());
}
