// rnaalign: the alignment list of query proteins against every template of a
// library, through TMalign.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/align.h"
#include "toolkit/spawn.h"
#include "toolkit/structure_file.h"
#include "types/restype.h"

namespace {

const char* const usage = "Usage: rnaalign [-j N] LIBDIR QUERYDIR [NAME...]\n";

int parse_jobs(const char* text) {
  char* end;
  errno = 0;
  const long n = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || n < 1 || n > 4096)
    die("rnaalign: -j takes a number of threads from 1 to 4096, not \"%s\"\n", text);
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  int nthreads = available_cores();
  std::vector<std::string> operands;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a == "-j") {
      if (++i >= argc) die("%s", usage);
      nthreads = parse_jobs(argv[i]);
    } else if (options && a.rfind("-j", 0) == 0) {
      nthreads = parse_jobs(argv[i] + 2);
    } else if (options && a.size() > 1 && a[0] == '-') {
      die("rnaalign: unknown option %s\n%s", a.c_str(), usage);
    } else {
      operands.push_back(a);
    }
  }
  if (operands.size() < 2) die("%s", usage);
  const std::string libdir = operands[0], querydir = operands[1];
  if (find_in_path("TMalign").empty()) die("%s", tmalign_missing);

  const std::string protdir = join_path(libdir, "protein/");
  std::vector<std::string> templates;
  for (const std::string& name : list_pdb_files(protdir)) {
    if (list_field_ok(name)) templates.push_back(name);
    else fprintf(stderr, "rnaalign: template %s%s left out: its name cannot stand in the list (white space)\n", protdir.c_str(), name.c_str());
  }
  if (templates.empty()) die("rnaalign: no template in %s (rnalib builds a library)\n", protdir.c_str());

  std::vector<std::string> queries;
  if (operands.size() > 2) queries.assign(operands.begin() + 2, operands.end());
  else queries = list_structure_files(querydir);
  if (queries.empty()) die("rnaalign: no query structure file (.pdb .ent .cif .mmcif, or .gz) in %s\n", querydir.c_str());

  // The driver only reads the last component of field 2; a library path that
  // does not fit a field is written relative to the library.
  bool relative = false;
  for (const std::string& t : templates)
    if (!list_field_ok(protdir + t)) relative = true;
  if (relative)
    fprintf(stderr, "rnaalign: the library path %s does not fit the list's fields; templates are written as protein/NAME.pdb\n",
            libdir.c_str());

  std::vector<AlignTask> tasks;
  // Queries that are not plain PDB files reach TMalign as PDB copies.
  std::vector<std::unique_ptr<TempPdbFile>> copies;
  std::string converted;
  for (const std::string& q : queries) {
    std::string qpath = join_path(querydir, q);
    if (!list_field_ok(q)) {
      fprintf(stderr, "rnaalign: query %s left out: its name cannot stand in the list (white space, or more than %zu characters)\n",
              q.c_str(), list_max_field);
      continue;
    }
    if (access(qpath.c_str(), R_OK) != 0) {
      fprintf(stderr, "rnaalign: cannot read query %s: %s\n", qpath.c_str(), strerror(errno));
      continue;
    }
    const StructureText file = load_structure(qpath);
    if (!file) {
      fprintf(stderr, "rnaalign: cannot read query %s: %s\n", qpath.c_str(), file.error.c_str());
      continue;
    }
    if (file.format != StructureFormat::pdb || file.compressed) {
      auto copy = std::make_unique<TempPdbFile>();
      std::string why;
      if (!copy->create(file.text, q, &why)) die("rnaalign: %s\n", why.c_str());
      qpath = copy->path();
      copies.push_back(std::move(copy));
      if (converted.empty()) converted = q;
    }
    for (const std::string& t : templates)
      tasks.push_back({q, qpath, relative ? "protein/" + t : protdir + t, protdir + t});
  }

  if (!converted.empty())
    fprintf(stderr,
            "rnaalign: %s and any other query that is not a plain PDB file is aligned from a PDB copy; rnascore reads "
            "queries as PDB text, so give it PDB files of them\n",
            converted.c_str());

  const bool tty = isatty(STDERR_FILENO);
  size_t failed = 0;
  bool write_failed = false;
  align_all(
      tasks, nthreads, tmalign_task,
      [&](const AlignTask& t, const AlignOutcome& o) {
        if (!o.ok) {
          if (tty) fputs("\r\033[K", stderr);  // the message replaces the progress line
          ++failed;
          fprintf(stderr, "rnaalign: %s against %s: %s\n", t.query_path.c_str(), t.template_path.c_str(), o.message.c_str());
        } else if (fputs(o.record.c_str(), stdout) == EOF) {
          write_failed = true;
          return false;
        }
        return true;
      },
      [&](size_t n) {
        if (tty) fprintf(stderr, "\rrnaalign: %zu/%zu alignments", n, tasks.size());
      });
  if (tty && !tasks.empty()) fputs("\n", stderr);
  if (write_failed) die("Error: cannot write to standard output: %s\n", strerror(errno));
  if (failed > 0) fprintf(stderr, "rnaalign: %zu of %zu alignments failed\n", failed, tasks.size());
  return finish_stdout();
}
