#include "search/align.h"

#include <sched.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.h"
#include "scoring/driver.h"
#include "app/program.h"
#include "app/interrupt.h"
#include "app/spawn.h"
#include "app/temp_files.h"
#include "formats/structure_file.h"
#include "types/restype.h"
#include "common/path.h"

namespace fs = std::filesystem;

namespace {

// The whole text is one finite number.
bool to_number(std::string_view text, double* v) {
  if (text.empty() || text.size() > 63) return false;
  char buf[64];
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  char* end;
  *v = strtod(buf, &end);
  return end == buf + text.size() && std::isfinite(*v);
}

// The text that follows key in line, up to the next comma or white space.
std::string_view value_after(std::string_view line, std::string_view key) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  // Blanks at its end do not matter: the value ends at the first one.
  std::string_view rest = trim(line.substr(at + key.size()));
  size_t i = 0;
  while (i < rest.size() && rest[i] != ',' && !is_space(rest[i])) ++i;
  return rest.substr(0, i);
}

// The lines of a text until f returns false. Line ends do not matter to the
// parsers: '\r' is white space to them.
template <typename F>
void lines_until(std::string_view text, F f) {
  bool go = true;
  for_each_line(text, [&](std::string_view line) {
    if (go) go = f(line);
  });
}

}  // namespace

bool parse_tmalign_output(std::string_view out, TMalignResult& r, std::string* why) {
  bool have_len = false, have_tm = false;
  int alignment_lines = -1;  // counts the lines after the legend of the alignment
  lines_until(out, [&](std::string_view line) {
    if (alignment_lines >= 0) {
      if (alignment_lines < 3) r.alignment[alignment_lines++] = std::string(line);
      return alignment_lines < 3;
    }
    if (starts_with(line, "Length of Chain_1:")) {
      r.len1 = value_after(line, "Chain_1:");
    } else if (starts_with(line, "Length of Chain_2:")) {
      r.len2 = value_after(line, "Chain_2:");
    } else if (line.find("TM-score=") != std::string_view::npos && line.find("Chain_2") != std::string_view::npos) {
      r.tmscore2 = value_after(line, "TM-score=");
    } else if (starts_with(line, "(\":\" denotes")) {
      alignment_lines = 0;
    } else if (!have_len && line.find("Aligned length=") != std::string_view::npos) {
      r.aligned = value_after(line, "Aligned length=");
      r.rmsd = value_after(line, "RMSD=");
      r.seqid = value_after(line, "Seq_ID=n_identical/n_aligned=");
      have_len = true;
    } else if (!have_tm && line.find("TM-score=") != std::string_view::npos &&
               line.find("Chain_1") != std::string_view::npos) {
      r.tmscore = value_after(line, "TM-score=");
      have_tm = true;
    }
    return true;
  });
  if (alignment_lines != 3 || r.alignment[0].size() != r.alignment[2].size())
    for (auto& a : r.alignment) a.clear();
  double v;
  if (!have_len || !to_number(r.aligned, &v) || !to_number(r.rmsd, &v)) {
    if (why) *why = "no \"Aligned length=  N, RMSD=  R\" line in TMalign's output";
    return false;
  }
  if (!have_tm || !to_number(r.tmscore, &r.tm)) {
    if (why) *why = "no \"TM-score= X (if normalized by length of Chain_1)\" line in TMalign's output";
    return false;
  }
  if (r.tm < 0.0 || r.tm > 1.0) {
    if (why) *why = "TMalign printed TM-score " + r.tmscore + ", which is not from 0 to 1";
    return false;
  }
  if (!to_number(r.seqid, &r.seq_id)) {
    r.seqid.clear();
    r.seq_id = -1.0;
  }
  return true;
}

bool parse_tmalign_matrix(std::string_view text, TMalignResult& r, std::string* why) {
  // The rows follow the column header " m  t(m)  u(m,1) ...", numbered 1 to 3.
  int rows = -1;
  bool bad = false;
  lines_until(text, [&](std::string_view line) {
    if (rows < 0) {
      if (line.find("t(m)") != std::string_view::npos) rows = 0;
      return true;
    }
    std::string_view rest = line;
    const std::string_view num = next_word(rest);
    if (num.size() != 1 || num[0] != '1' + rows) {
      bad = true;
      return false;
    }
    for (int c = 0; c < 4; ++c) {
      const std::string_view w = next_word(rest);
      if (!to_number(w, &r.m[rows][c])) {
        bad = true;
        return false;
      }
      r.row[rows][c] = w;
    }
    if (!next_word(rest).empty()) {
      bad = true;
      return false;
    }
    return ++rows < 3;
  });
  if (bad || rows != 3) {
    if (why) *why = "TMalign's matrix file holds no rows \"m t(m) u(m,1) u(m,2) u(m,3)\" for m = 1, 2, 3";
    return false;
  }
  return true;
}

std::string alignment_record(const std::string& query_name, const std::string& template_field,
                             const TMalignResult& r) {
  std::string s = query_name + " " + template_field + " " + r.aligned + " " + r.rmsd + " " + r.tmscore + "\n";
  for (const auto& row : r.row) s += " " + row[0] + " " + row[1] + " " + row[2] + " " + row[3] + "\n";
  return s;
}

namespace {

std::string signal_name(int sig) {
  const char* d = strsignal(sig);
  return "signal " + std::to_string(sig) + (d ? std::string(" (") + d + ")" : "");
}

// The first line of its standard error that says something: its Fortran
// runtime puts the reason after an "At line" line.
std::string first_reason(const std::string& err) {
  std::string first = err.substr(0, err.find('\n'));
  if (first.rfind("At line ", 0) == 0) {
    const size_t nl = err.find('\n');
    first = err.substr(nl + 1, err.find('\n', nl + 1) - nl - 1);
  }
  if (first.size() > 200) first = first.substr(0, 200) + "...";
  for (char& c : first)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return first;
}

}  // namespace

bool run_tmalign(const std::string& query, const std::string& templ, const std::string& matrix_path,
                 TMalignResult& r, std::string* why, double timeout) {
  const std::string q = safe_arg(query), t = safe_arg(templ), m = safe_arg(matrix_path);
  for (const std::string* p : {&q, &t, &m}) {
    if (p->size() > tmalign_max_path || (!p->empty() && is_space(p->back()))) {
      if (why) *why = "path that TMalign cannot take (more than 500 characters, or white space at its end): " + *p;
      return false;
    }
  }
  std::error_code ec;
  fs::remove(matrix_path, ec);
  RunLimits limits;
  limits.seconds = timeout;
  limits.max_output = tmalign_max_output;
  limits.own_group = true;
  ProcResult pr = run_program({"TMalign", q, t, "-m", m}, limits);
  if (!pr.started) {
    if (why) *why = "cannot run TMalign: " + pr.error;
    return false;
  }
  if (pr.timed_out) {
    char buf[96];
    snprintf(buf, sizeof buf, "TMalign did not finish within %g s (--tmalign-timeout); stopped", timeout);
    if (why) *why = buf;
    return false;
  }
  if (pr.overflowed) {
    if (why) *why = "TMalign wrote more than " + std::to_string(tmalign_max_output >> 20) + " MB of output; stopped";
    return false;
  }
  if (pr.signal != 0) {
    if (why) *why = "TMalign was killed by " + signal_name(pr.signal);
    return false;
  }
  if (pr.status != 0) {
    const std::string first = first_reason(pr.err);
    if (why) *why = "TMalign failed (exit status " + std::to_string(pr.status) + ")" + (first.empty() ? "" : ": " + first);
    return false;
  }
  if (!parse_tmalign_output(pr.out, r, why)) return false;
  FILE* f = fopen(matrix_path.c_str(), "r");
  if (!f) {
    if (why) *why = "TMalign wrote no matrix file";
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= tmalign_max_output) text.append(buf, n);
  fclose(f);
  fs::remove(matrix_path, ec);
  if (text.size() > tmalign_max_output) {
    if (why) *why = "TMalign's matrix file is larger than " + std::to_string(tmalign_max_output >> 20) + " MB";
    return false;
  }
  return parse_tmalign_matrix(text, r, why);
}

std::string unalignable_coordinates(std::string_view text) {
  size_t lineno = 0;
  std::string found;
  lines_until(text, [&](std::string_view line) {
    ++lineno;
    if (!starts_with(line, "ATOM  ") && !starts_with(line, "HETATM")) return true;
    for (size_t col = 30; col < 54 && col < line.size(); col += 8) {
      const std::string field(trim(line.substr(col, 8)));
      if (field.empty()) continue;
      const double v = strtod(field.c_str(), nullptr);
      const std::string where = " (line " + std::to_string(lineno) + ": \"" + field + "\")";
      if (!std::isfinite(v)) {
        found = "a coordinate that is not a finite number" + where;
        return false;
      }
      // A finite but absurd coordinate keeps TMalign searching until its timeout.
      if (v <= -999.9995 || v >= 9999.9995) {
        found = "a coordinate that the columns of a PDB record cannot hold, -999.999 to 9999.999" + where;
        return false;
      }
    }
    return true;
  });
  return found;
}

AlignOutcome tmalign_task(const AlignTask& t, const std::string& matrix_path, double timeout) {
  AlignOutcome o;
  TMalignResult r;
  if (!run_tmalign(t.query_path, t.template_path, matrix_path, r, &o.message, timeout)) return o;
  o.record = alignment_record(t.query_name, t.template_field, r);
  o.ok = true;
  return o;
}

void align_all(const std::vector<AlignTask>& tasks, int nthreads, const Aligner& align,
               const std::function<bool(const AlignTask&, const AlignOutcome&)>& emit,
               const std::function<void(size_t)>& progress) {
  if (tasks.empty()) return;
  if (nthreads < 1) nthreads = 1;
  if (static_cast<size_t>(nthreads) > tasks.size()) nthreads = static_cast<int>(tasks.size());

  // Each worker's matrix file, in a directory of our own.
  std::string templ = temp_template("align");
  if (!mkdtemp(templ.data()))
    die("%s: cannot make a scratch directory %s: %s\n", program_name().c_str(), templ.c_str(), strerror(errno));
  const std::string scratch = templ;
  remove_on_signal(scratch);

  std::vector<std::optional<AlignOutcome>> done(tasks.size());
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < nthreads; ++w) {
    workers.emplace_back([&, w] {
      const std::string matrix = scratch + "/m" + std::to_string(w) + ".txt";
      for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
        AlignOutcome o = align(tasks[i], matrix);
        std::lock_guard<std::mutex> lock(mu);
        done[i] = std::move(o);
        cv.notify_one();
      }
    });
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    AlignOutcome o;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done[i].has_value(); });
      o = std::move(*done[i]);
      done[i].reset();
    }
    if (!emit(tasks[i], o)) {
      next.store(tasks.size());
      break;
    }
    if (progress) progress(i + 1);
  }
  for (std::thread& t : workers) t.join();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  keep_on_signal(scratch);
}

bool list_field_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (is_space(c) || c == '\0') return false;
  return true;
}

namespace {

// The templates of LIBDIR/protein/ that can stand in the list; fatal when none.
std::vector<std::string> list_templates(const std::string& protdir) {
  const char* prog = program_name().c_str();
  std::vector<std::string> templates;
  for (const std::string& name : list_pdb_files(protdir)) {
    if (list_field_ok(name)) templates.push_back(name);
    else fprintf(stderr, "%s: template %s%s left out: its name cannot stand in the list (white space)\n", prog,
                 protdir.c_str(), name.c_str());
  }
  if (templates.empty()) die("%s: no template in %s (rnalib builds a library)\n", prog, protdir.c_str());
  return templates;
}

// The queries, checked before any alignment: every one must be readable.
std::vector<std::string> list_queries(const AlignListOptions& o) {
  const char* prog = program_name().c_str();
  std::vector<std::string> queries = o.names.empty() ? list_structure_files(o.querydir) : o.names;
  if (queries.empty())
    die("%s: no query structure file (.pdb .ent .cif .mmcif, or .gz) in %s\n", prog, o.querydir.c_str());
  std::vector<std::string> kept;
  for (const std::string& q : queries) {
    const std::string path = join_path(o.querydir, q);
    if (access(path.c_str(), R_OK) != 0) die("%s: cannot read the query %s: %s\n", prog, path.c_str(), strerror(errno));
    if (list_field_ok(q)) kept.push_back(q);
    else fprintf(stderr, "%s: query %s left out: its name cannot stand in the list (white space)\n", prog, q.c_str());
  }
  if (kept.empty()) die("%s: no query left to align\n", prog);
  return kept;
}

// Queries that are not plain PDB files reach TMalign as PDB copies, kept in copies.
std::vector<AlignTask> alignment_tasks(const AlignListOptions& o, std::vector<std::unique_ptr<TempPdbFile>>& copies) {
  const char* prog = program_name().c_str();
  const std::string protdir = join_path(o.libdir, "protein/");
  const std::vector<std::string> templates = list_templates(protdir);
  const std::vector<std::string> queries = list_queries(o);
  // The driver reads only the last component of field 2; a library path that
  // cannot stand in the list is written relative to the library.
  bool relative = false;
  for (const std::string& t : templates)
    if (!list_field_ok(protdir + t)) relative = true;
  if (relative)
    fprintf(stderr, "%s: the library path %s does not fit the list's fields; templates are written as protein/NAME.pdb\n",
            prog, o.libdir.c_str());
  std::vector<AlignTask> tasks;
  std::string converted;
  for (const std::string& q : queries) {
    std::string qpath = join_path(o.querydir, q);
    const StructureText file = load_structure(qpath);
    if (!file) die("%s: cannot read the query %s: %s\n", prog, qpath.c_str(), file.error.c_str());
    const std::string bad = unalignable_coordinates(first_model(file.text));
    if (!bad.empty()) die("%s: the query %s has %s; TMalign cannot align it\n", prog, qpath.c_str(), bad.c_str());
    struct stat st;
    const bool regular = stat(qpath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (file.format != StructureFormat::pdb || file.compressed || file.lone_cr || !regular) {
      auto copy = std::make_unique<TempPdbFile>();
      std::string why;
      if (!copy->create(file.text, q, &why)) die("%s: %s\n", prog, why.c_str());
      qpath = copy->path();
      remove_on_signal(qpath);
      copies.push_back(std::move(copy));
      if (converted.empty()) converted = q;
    }
    for (const std::string& t : templates)
      tasks.push_back({q, qpath, relative ? "protein/" + t : protdir + t, protdir + t});
  }
  if (!converted.empty())
    fprintf(stderr,
            "%s: %s and any other query that is not a plain PDB file is aligned from a PDB copy; rnascore reads "
            "queries as PDB text, so give it PDB files of them\n",
            prog, converted.c_str());
  return tasks;
}

}  // namespace

bool TMalignResidues::take(std::string_view line) {
  if (!counting_) return false;
  const bool atom = starts_with(line, "ATOM  ");
  if (started_ && (starts_with(line, "TER") || starts_with(line, "END"))) {
    counting_ = false;
    return false;
  }
  if (!atom || line.size() < 54 || line.compare(12, 4, " CA ") != 0) return false;
  started_ = true;
  const std::string_view number = line.substr(22, 5);
  if (line[16] != ' ' && number == before_) return false;
  before_ = number;
  return true;
}

TMalignLength tmalign_length(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {0, std::numeric_limits<size_t>::max()};
  TMalignLength n;
  TMalignResidues residues;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 16 && (starts_with(line, "ATOM  ") || starts_with(line, "HETATM"))) {
      const std::string_view name = trim(std::string_view(line).substr(12, 4));
      if (name == "CA" || name == "C3'") ++n.upper;
    }
    if (residues.take(line)) ++n.lower;
  }
  if (in.bad()) return {0, std::numeric_limits<size_t>::max()};
  return n;
}

bool too_short_for_threshold(size_t query_lower, size_t template_upper) {
  return too_short_for(query_lower, template_upper, tm_threshold);
}

bool too_short_for(size_t query_lower, size_t template_upper, double tm) {
  if (template_upper >= query_lower) return false;  // also keeps the products below in range
  // In millionths, exactly: the ratio must be below tm - 0.000005.
  const unsigned long long limit = static_cast<unsigned long long>(std::llround(tm * 1e6)) - 5;
  return static_cast<unsigned long long>(template_upper) * 1000000ull < limit * query_lower;
}

size_t shortest_template_aligned(size_t query_lower, double tm) {
  size_t n = static_cast<size_t>(static_cast<double>(query_lower) * tm * 0.999);
  while (too_short_for(query_lower, n, tm)) ++n;
  return n;
}

std::vector<AlignTask> drop_short_templates(const std::vector<AlignTask>& tasks, size_t* nskipped) {
  std::map<std::string, TMalignLength> known;
  const auto length = [&](const std::string& path) -> const TMalignLength& {
    auto it = known.find(path);
    if (it == known.end()) it = known.emplace(path, tmalign_length(path)).first;
    return it->second;
  };
  std::vector<AlignTask> kept;
  size_t skipped = 0;
  for (const AlignTask& t : tasks) {
    if (too_short_for_threshold(length(t.query_path).lower, length(t.template_path).upper))
      ++skipped;
    else
      kept.push_back(t);
  }
  if (nskipped) *nskipped = skipped;
  return kept;
}

int write_alignment_list(const AlignListOptions& o) {
  const char* prog = program_name().c_str();
  if (find_in_path("TMalign").empty())
    die("%s: TMalign not found; install the Debian package tm-align (apt-get install tm-align)\n", prog);
  std::vector<std::unique_ptr<TempPdbFile>> copies;
  size_t nshort = 0;
  const std::vector<AlignTask> tasks = o.exhaustive ? alignment_tasks(o, copies)
                                                    : drop_short_templates(alignment_tasks(o, copies), &nshort);
  if (nshort > 0)
    fprintf(stderr,
            "%s: %zu of %zu pairs not aligned: the template has fewer than %.3f times the query's residues, so its "
            "TM-score cannot reach %.3f (--exhaustive aligns them)\n",
            prog, nshort, nshort + tasks.size(), tm_threshold, tm_threshold);
  const bool tty = isatty(STDERR_FILENO);
  size_t failed = 0;
  bool write_failed = false;
  const double timeout = o.tmalign_timeout;
  align_all(
      tasks, o.nthreads, [timeout](const AlignTask& t, const std::string& m) { return tmalign_task(t, m, timeout); },
      [&](const AlignTask& t, const AlignOutcome& out) {
        if (!out.ok) {
          if (tty) fputs("\r\033[K", stderr);  // the message replaces the progress line
          ++failed;
          fprintf(stderr, "%s: %s against %s: %s\n", prog, t.query_path.c_str(), t.template_path.c_str(),
                  out.message.c_str());
        } else if (fputs(out.record.c_str(), stdout) == EOF) {
          write_failed = true;
          return false;
        }
        return true;
      },
      [&](size_t n) {
        if (tty) fprintf(stderr, "\r%s: %zu/%zu alignments", prog, n, tasks.size());
      });
  if (tty && !tasks.empty()) fputs("\n", stderr);
  if (write_failed) die("%s: cannot write to standard output: %s\n", prog, strerror(errno));
  if (failed > 0 && failed == tasks.size()) {
    fprintf(stderr, "%s: all %zu alignments failed; no list\n", prog, failed);
    finish_output();
    return 1;
  }
  if (failed > 0) fprintf(stderr, "%s: %zu of %zu alignments failed\n", prog, failed, tasks.size());
  return finish_output();
}
