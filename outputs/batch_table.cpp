#include "outputs/batch_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/interrupt.h"
#include "app/program.h"
#include "common/escape.h"
#include "common/path.h"
#include "outputs/report.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

// The mark of a batch's folder, and the folder of the rows of the queries
// done, each written before its query's folder is put in place.
const char* const batch_mark = ".rnapredict-batch";
const char* const rows_dir = ".rows";
const char* const scratch_prefix = ".scratch-";

std::string fmt(const char* f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == '\t') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// Writes text to path through a file beside it renamed into place; "" or why not.
std::string write_replacing(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return "cannot write " + tmp + ": " + strerror(errno);
  const bool wrote = fwrite(text.data(), 1, text.size(), f) == text.size();
  const int e = errno;
  if (ferror(f) | (fclose(f) != 0) || !wrote) {
    unlink(tmp.c_str());
    return "cannot write " + tmp + ": " + strerror(wrote ? errno : e);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int r = errno;
    unlink(tmp.c_str());
    return "cannot put " + path + " in place: " + strerror(r);
  }
  return "";
}

// The lock of a batch's folder, held to the end of the run.
void lock_batch(const std::string& outdir) {
  const std::string path = join_path(outdir, ".lock");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    die("%s: cannot make the lock file %s: %s\n", program_name().c_str(), escape_name(path).c_str(), strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    die("%s: another rnapredict is writing the batch %s (it holds %s); this run stops\n", program_name().c_str(),
        escape_name(outdir).c_str(), escape_name(path).c_str());
  // Kept open: the lock goes with the process.
}

// Makes or checks the batch's folder, and clears what a killed run left
// half-written.
void open_batch_dir(const std::string& outdir) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(outdir, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st))
      die("%s: %s exists and is not a directory; give another -o OUTDIR\n", program_name().c_str(),
          escape_name(outdir).c_str());
    const bool empty = fs::directory_iterator(outdir, ec) == fs::directory_iterator();
    if (!empty && !fs::exists(join_path(outdir, batch_mark), ec))
      die("%s: %s exists, is not empty and holds no %s, the mark of a batch's folder; give another -o "
          "OUTDIR\n", program_name().c_str(), escape_name(outdir).c_str(), batch_mark);
  } else if (!fs::create_directories(outdir, ec)) {
    die("%s: cannot make the directory %s: %s\n", program_name().c_str(), escape_name(outdir).c_str(),
        ec.message().c_str());
  }
  lock_batch(outdir);
  const std::string why = write_replacing(join_path(outdir, batch_mark), "rnapredict batch, format 1\n");
  if (!why.empty()) die("%s: %s\n", program_name().c_str(), escape_name(why).c_str());
  fs::create_directory(join_path(outdir, rows_dir), ec);
  if (ec)
    die("%s: cannot make %s: %s\n", program_name().c_str(), escape_name(join_path(outdir, rows_dir)).c_str(),
        ec.message().c_str());
  for (const fs::directory_entry& e : fs::directory_iterator(outdir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, strlen(scratch_prefix), scratch_prefix) == 0) fs::remove_all(e.path(), ec);
  }
}

// The row an earlier run left for a complete folder; false when there is none
// to trust.
bool earlier_row(const std::string& outdir, const BatchQuery& q, BatchRow& r) {
  std::error_code ec;
  const std::string folder = join_path(outdir, q.name);
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || !why_not_an_output(folder).empty()) return false;
  std::ifstream in(join_path(join_path(outdir, rows_dir), q.name + ".tsv"));
  std::string line;
  if (!std::getline(in, line) || !parse_batch_line(line, r)) return false;
  return true;
}

// A query's scratch folder, removed unless it was put in place.
struct Scratch {
  std::string path;
  explicit Scratch(const std::string& outdir, const std::string& name) {
    std::string t = join_path(outdir, scratch_prefix + name + ".XXXXXX");
    if (!mkdtemp(t.data()))
      die("%s: cannot make a directory in %s: %s\n", program_name().c_str(), escape_name(outdir).c_str(),
          strerror(errno));
    path = t;
    remove_on_signal(path);
  }
  ~Scratch() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    keep_on_signal(path);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// Puts a query's folder in place, an earlier output of the same name moved
// aside and removed.
void install(Scratch& s, const std::string& folder) {
  SignalHold hold;
  std::error_code ec;
  std::string old;
  if (fs::exists(fs::symlink_status(folder, ec))) {
    const std::string why = why_not_an_output(folder);
    if (!why.empty())
      die("%s: %s is not an earlier output of rnapredict: %s; nothing replaced\n", program_name().c_str(),
          escape_name(folder).c_str(), why.c_str());
    old = s.path + ".old";
    remove_on_signal(old);
    if (rename(folder.c_str(), old.c_str()) != 0)
      die("%s: cannot move the old %s aside: %s\n", program_name().c_str(), escape_name(folder).c_str(),
          strerror(errno));
  }
  if (rename(s.path.c_str(), folder.c_str()) != 0) {
    const int e = errno;
    if (!old.empty()) rename(old.c_str(), folder.c_str());
    die("%s: cannot move the outputs into %s: %s\n", program_name().c_str(), escape_name(folder).c_str(), strerror(e));
  }
  keep_on_signal(s.path);
  s.path.clear();
  if (!old.empty()) {
    fs::remove_all(old, ec);
    keep_on_signal(old);
  }
}

// A fatal message as a reason: without the program's name and the newline.
std::string reason_of(std::string message) {
  while (!message.empty() && message.back() == '\n') message.pop_back();
  const std::string prefix = program_name() + ": ";
  if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
  return message;
}

}  // namespace

std::string batch_tsv_header() {
  return "#query\toutput\tchains\tresidues\ttemplate_found\tbest_tm\tpredicted\tmax_probability\texpected_binding\t"
         "seconds\tstatus\treason";
}

std::string batch_tsv_line(const BatchRow& r) {
  const bool ran = r.status != BatchStatus::failed;
  std::string s = escape_name(r.query) + "\t" + escape_name(r.name) + "\t";
  if (!ran) return s + "NA\tNA\tNA\tNA\tNA\tNA\tNA\t" + fmt("%.1f", r.seconds) + "\tfailed\t" + escape_name(r.reason);
  s += std::to_string(r.chains) + "\t" + std::to_string(r.residues) + "\t" + std::to_string(r.with_template) + "\t";
  s += (r.best_tm < 0 ? std::string("NA") : fmt("%.4f", r.best_tm)) + "\t" + std::to_string(r.predicted) + "\t";
  s += (r.max_probability < 0 ? std::string("NA") : fmt("%.3f", r.max_probability)) + "\t";
  s += fmt("%.2f", r.expected) + "\t" + fmt("%.1f", r.seconds) + "\t" + batch_status_name(r.status) + "\t";
  return s;
}

bool parse_batch_line(const std::string& line, BatchRow& r) {
  const std::vector<std::string> f = split_tabs(line);
  if (f.size() != 12 || f[10] == "failed") return false;
  char* end = nullptr;
  auto number = [&](const std::string& t, double* v) {
    if (t == "NA") {
      *v = -1.0;
      return true;
    }
    *v = strtod(t.c_str(), &end);
    return !t.empty() && *end == '\0' && std::isfinite(*v);
  };
  double v[8];
  for (int i = 0; i < 8; ++i)
    if (!number(f[static_cast<size_t>(i) + 2], &v[i])) return false;
  r.chains = static_cast<size_t>(v[0]);
  r.residues = static_cast<size_t>(v[1]);
  r.with_template = static_cast<size_t>(v[2]);
  r.best_tm = v[3];
  r.predicted = static_cast<size_t>(v[4]);
  r.max_probability = v[5];
  r.expected = v[6];
  r.seconds = v[7];
  return true;
}

void write_batch_table(const std::string& dir, const std::vector<BatchRow>& rows) {
  std::string tsv = batch_tsv_header() + "\n";
  for (const BatchRow& r : rows) tsv += batch_tsv_line(r) + "\n";
  std::string json = "{\n  \"format\": 1,\n  \"queries\": [";
  size_t counts[3] = {0, 0, 0};
  for (size_t i = 0; i < rows.size(); ++i) {
    const BatchRow& r = rows[i];
    ++counts[static_cast<int>(r.status)];
    json += i ? ",\n    {" : "\n    {";
    json += "\"query\": " + json_string(r.query) + ", \"output\": " + json_string(r.name);
    if (r.status != BatchStatus::failed) {
      json += ", \"chains\": " + std::to_string(r.chains) + ", \"residues\": " + std::to_string(r.residues) +
              ", \"template_found\": " + std::to_string(r.with_template) +
              ", \"best_tm\": " + (r.best_tm < 0 ? std::string("null") : fmt("%.4f", r.best_tm)) +
              ", \"predicted\": " + std::to_string(r.predicted) +
              ", \"max_probability\": " + (r.max_probability < 0 ? std::string("null") : fmt("%.3f", r.max_probability)) +
              ", \"expected_binding\": " + fmt("%.2f", r.expected);
    }
    json += ", \"seconds\": " + fmt("%.1f", r.seconds) + ", \"status\": \"" + batch_status_name(r.status) + "\"";
    if (r.status == BatchStatus::failed) json += ", \"reason\": " + json_string(r.reason);
    json += "}";
  }
  json += rows.empty() ? "],\n" : "\n  ],\n";
  json += "  \"counts\": {\"ok\": " + std::to_string(counts[0]) + ", \"earlier\": " + std::to_string(counts[1]) +
          ", \"failed\": " + std::to_string(counts[2]) + "}\n}\n";
  for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"batch.tsv", tsv}, {"batch.json", json}}) {
    const std::string why = write_replacing(join_path(dir, name), text);
    if (!why.empty()) die("%s: %s\n", program_name().c_str(), escape_name(why).c_str());
  }
}

std::vector<BatchRow> run_batch(const PredictOptions& o, const Prediction& shared,
                                const std::vector<BatchQuery>& queries) {
  open_batch_dir(o.outdir);
  std::vector<BatchRow> rows(queries.size());
  std::vector<size_t> todo;
  for (size_t i = 0; i < queries.size(); ++i) {
    BatchRow& r = rows[i];
    r.query = queries[i].path;
    r.name = queries[i].name;
    if (!queries[i].error.empty()) {
      r.reason = queries[i].error;
      fprintf(stderr, "%s: %s: %s; not run\n", program_name().c_str(), escape_name(r.query).c_str(),
              escape_name(r.reason).c_str());
      continue;
    }
    if (!o.force && earlier_row(o.outdir, queries[i], r)) {
      r.status = BatchStatus::earlier;
      continue;
    }
    todo.push_back(i);
  }
  // The largest queries first, so that the batch does not end on one large
  // query running alone while the other threads have nothing left to do.
  std::vector<std::uintmax_t> bytes(queries.size(), 0);
  for (size_t i : todo) {
    std::error_code ec;
    const std::uintmax_t n = fs::file_size(queries[i].path, ec);
    bytes[i] = ec ? 0 : n;
  }
  std::stable_sort(todo.begin(), todo.end(), [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });
  size_t earlier = 0;
  for (const BatchRow& r : rows) earlier += r.status == BatchStatus::earlier;
  if (earlier > 0)
    fprintf(stderr, "%s: %zu of %zu queries done by an earlier run into %s are not run again\n", program_name().c_str(),
            earlier, queries.size(), escape_name(o.outdir).c_str());
  const int workers = static_cast<int>(std::min<size_t>(std::max(o.nthreads, 1), std::max<size_t>(todo.size(), 1)));
  PredictOptions each = o;
  each.nthreads = std::max(1, o.nthreads / workers);
  each.force = false;
  std::mutex mu;
  size_t finished = 0;
  using clock = std::chrono::steady_clock;
  std::vector<clock::time_point> start(todo.size());
  auto done = [&](size_t k, const char* how) {
    std::lock_guard<std::mutex> lock(mu);
    BatchRow& r = rows[todo[k]];
    r.seconds = std::chrono::duration<double>(clock::now() - start[k]).count();
    ++finished;
    fprintf(stderr, "%s: [%zu/%zu] %s: %s in %.1f s%s%s\n", program_name().c_str(), finished, todo.size(),
            escape_name(r.query).c_str(), how, r.seconds, r.status == BatchStatus::failed ? ": " : "",
            escape_name(r.reason).c_str());
  };
  run_jobs(
      todo.size(), workers,
      [&](size_t k) {
        start[k] = clock::now();
        const BatchQuery& bq = queries[todo[k]];
        PredictOptions qo = each;
        qo.query = bq.path;
        qo.outdir = join_path(o.outdir, bq.name);
        qo.excludes.insert(qo.excludes.end(), bq.excludes.begin(), bq.excludes.end());
        Prediction p;
        predict_in_batch(qo, shared, bq, p);
        Scratch scratch(o.outdir, bq.name);
        write_outputs(scratch.path, qo, p);
        BatchRow r = batch_row(p);
        r.query = bq.path;
        r.name = bq.name;
        r.seconds = std::chrono::duration<double>(clock::now() - start[k]).count();
        const std::string why = write_replacing(join_path(join_path(o.outdir, rows_dir), bq.name + ".tsv"),
                                                batch_tsv_line(r) + "\n");
        if (!why.empty()) die("%s: %s\n", program_name().c_str(), why.c_str());
        install(scratch, qo.outdir);
        {
          std::lock_guard<std::mutex> lock(mu);
          rows[todo[k]] = r;
        }
        done(k, "ok");
      },
      [&](size_t k, const std::string& message) {
        {
          std::lock_guard<std::mutex> lock(mu);
          BatchRow& r = rows[todo[k]];
          r.status = BatchStatus::failed;
          r.reason = reason_of(message);
        }
        done(k, "failed");
      });
  write_batch_table(o.outdir, rows);
  return rows;
}
