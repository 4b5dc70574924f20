#include "toolkit/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scoring/driver.h"
#include "toolkit/align.h"
#include "toolkit/library.h"
#include "toolkit/model_file.h"
#include "toolkit/scores_plot.h"
#include "toolkit/view_script.h"
#include "toolkit/spawn.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

// The scratch directory of this run, removed by any exit that has not
// installed it.
std::string scratch_dir;
void remove_scratch() {
  if (scratch_dir.empty()) return;
  std::error_code ec;
  fs::remove_all(scratch_dir, ec);
  scratch_dir.clear();
}

struct Writer {
  std::string path;
  FILE* f;
  explicit Writer(std::string p) : path(std::move(p)), f(fopen(path.c_str(), "w")) {
    if (!f) die("rnapredict: cannot write %s: %s\n", path.c_str(), strerror(errno));
  }
  void close() {
    if (ferror(f) | fclose(f)) die("rnapredict: cannot write %s: %s\n", path.c_str(), strerror(errno));
    f = nullptr;
  }
};

std::string binding_text(const Query& q, const std::vector<int>& b) {
  std::string s;
  for (int ir : b) {
    if (!s.empty()) s += ' ';
    s += residue_label(q, ir);
  }
  return s;
}

std::string model_file(int rank, const Hit& h) { return "model_" + std::to_string(rank) + "_" + safe_name(h.name) + ".pdb"; }

std::string fmt(const char* f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

bool dir_is_empty(const std::string& dir) {
  std::error_code ec;
  return fs::directory_iterator(dir, ec) == fs::directory_iterator() && !ec;
}

}  // namespace

OutputDir check_output_dir(const std::string& outdir, bool force) {
  OutputDir d;
  d.path = outdir;
  std::error_code ec;
  d.exists = fs::exists(fs::symlink_status(outdir, ec));
  if (d.exists) {
    if (fs::is_symlink(fs::symlink_status(outdir, ec)) || !fs::is_directory(outdir, ec))
      die("rnapredict: %s exists and is not a directory; give another -o OUTDIR\n", outdir.c_str());
    if (!force && !dir_is_empty(outdir))
      die("rnapredict: %s exists and is not empty; give --force to replace it, or another -o OUTDIR\n",
          outdir.c_str());
    // --force removes the old directory: only an earlier output goes.
    if (force && !dir_is_empty(outdir) && !fs::exists(join_path(outdir, "summary.json"), ec))
      die("rnapredict: %s is not an output of rnapredict (it has no summary.json); --force replaces only those\n",
          outdir.c_str());
  }
  const fs::path outpath(outdir);
  d.parent = outpath.has_parent_path() ? outpath.parent_path().string() : ".";
  return d;
}

namespace {

// A mkdtemp template beside OUTDIR: ".NAME" then suffix.
std::string beside(const OutputDir& d, const char* suffix) {
  std::string name(1, '.');
  name += fs::path(d.path).filename().string();
  name += suffix;
  return join_path(d.parent, name);
}

}  // namespace

void make_scratch(OutputDir& d) {
  std::string scratch = beside(d, ".tmp.XXXXXX");
  if (!mkdtemp(scratch.data()))
    die("rnapredict: cannot make a directory beside %s: %s\n", d.path.c_str(), strerror(errno));
  d.scratch = scratch_dir = scratch;
  atexit(remove_scratch);
}

void install_output(OutputDir& d) {
  const std::string& outdir = d.path;
  std::string old;
  if (d.exists) {
    old = beside(d, ".old.XXXXXX");
    if (!mkdtemp(old.data())) die("rnapredict: cannot make a directory beside %s: %s\n", outdir.c_str(), strerror(errno));
    if (rename(outdir.c_str(), (old + "/d").c_str()) != 0)
      die("rnapredict: cannot move the old %s aside: %s\n", outdir.c_str(), strerror(errno));
  }
  if (rename(d.scratch.c_str(), outdir.c_str()) != 0) {
    const int e = errno;
    if (!old.empty()) rename((old + "/d").c_str(), outdir.c_str());
    die("rnapredict: cannot move the outputs into %s: %s\n", outdir.c_str(), strerror(e));
  }
  scratch_dir.clear();
  std::error_code ec;
  if (!old.empty()) fs::remove_all(old, ec);
  // mkdtemp made it private; OUTDIR gets the permissions of a new directory.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(outdir.c_str(), 0777 & ~mask);
}

void write_summary_tsv(const std::string& dir, const Prediction& p) {
  Writer w(join_path(dir, "summary.tsv"));
  fprintf(w.f, "#rank\ttemplate\ttm_score\trmsd\taligned_length\tseq_id\tenergy\tbinding_residues\tmodel\n");
  for (size_t i = 0; i < p.nbest; ++i) {
    const Hit& h = p.scored[i];
    fprintf(w.f, "%zu\t%s\t%s\t%s\t%s\t%s\t%.1f\t%s\t%s\n", i + 1, h.name.c_str(), h.aln.tmscore.c_str(),
            h.aln.rmsd.c_str(), h.aln.aligned.c_str(), h.aln.seqid.empty() ? "-" : h.aln.seqid.c_str(), h.energy,
            binding_text(p.query, h.binding).c_str(), model_file(static_cast<int>(i + 1), h).c_str());
  }
  w.close();
}

void write_scored_tsv(const std::string& dir, const Prediction& p) {
  Writer w(join_path(dir, "scored.tsv"));
  fprintf(w.f, "#rank\ttemplate\ttm_score\trmsd\taligned_length\tseq_id\tenergy\tnbinding\n");
  for (size_t i = 0; i < p.scored.size(); ++i) {
    const Hit& h = p.scored[i];
    fprintf(w.f, "%zu\t%s\t%s\t%s\t%s\t%s\t%.1f\t%zu\n", i + 1, h.name.c_str(), h.aln.tmscore.c_str(),
            h.aln.rmsd.c_str(), h.aln.aligned.c_str(), h.aln.seqid.empty() ? "-" : h.aln.seqid.c_str(), h.energy,
            h.binding.size());
  }
  w.close();
}

void write_models(const std::string& dir, const PredictOptions& o, const Prediction& p) {
  const std::string rnadir = join_path(o.libdir, "rna");
  for (size_t i = 0; i < p.nbest; ++i) {
    std::string why;
    const Hit& h = p.scored[i];
    Writer w(join_path(dir, model_file(static_cast<int>(i + 1), h)));
    const ModelInfo info{static_cast<int>(i + 1), o.query, h.name, &h.aln, h.energy};
    if (!write_model_file(p.query, join_path(rnadir, h.name + ".pdb"), info, w.f, &why))
      die("rnapredict: template %s: %s\n", p.scored[i].name.c_str(), why.c_str());
    w.close();
  }
}

namespace {

// One entry of the "best" or the "scored" array of summary.json.
void json_entry(FILE* f, const Prediction& p, size_t i, bool best) {
  const Hit& h = p.scored[i];
  fprintf(f, "    {\"rank\": %zu, \"template\": %s, \"tm_score\": %s, \"rmsd\": %s, \"aligned_length\": %s, ", i + 1,
          json_string(h.name).c_str(), fmt("%.6g", h.aln.tm).c_str(),
          fmt("%.6g", strtod(h.aln.rmsd.c_str(), nullptr)).c_str(),
          fmt("%.0f", strtod(h.aln.aligned.c_str(), nullptr)).c_str());
  fprintf(f, "\"seq_id\": %s, \"energy\": %s", h.aln.seq_id >= 0.0 ? fmt("%.6g", h.aln.seq_id).c_str() : "null",
          fmt("%.1f", h.energy).c_str());
  if (best) {
    fprintf(f, ", \"model\": %s, \"binding_residues\": [", json_string(model_file(static_cast<int>(i + 1), h)).c_str());
    for (size_t k = 0; k < h.binding.size(); ++k)
      fprintf(f, "%s%s", k ? ", " : "", json_string(residue_label(p.query, h.binding[k])).c_str());
    fprintf(f, "]");
  } else {
    fprintf(f, ", \"nbinding\": %zu", h.binding.size());
  }
  fprintf(f, "}");
}

}  // namespace

void write_summary_json(const std::string& dir, const PredictOptions& o, const Prediction& p) {
  Writer w(join_path(dir, "summary.json"));
  FILE* f = w.f;
  fprintf(f, "{\n  \"query\": %s,\n  \"library\": %s,\n  \"potential\": %s,\n  \"outdir\": %s,\n",
          json_string(o.query).c_str(), json_string(o.libdir).c_str(), json_string(o.potential).c_str(),
          json_string(o.outdir).c_str());
  fprintf(f, "  \"settings\": {\"top\": %d, \"tm_threshold\": %.3f, \"max_seqid\": %s, \"exclude\": [", o.top,
          tm_threshold, o.max_seqid >= 0.0 ? fmt("%.6g", o.max_seqid).c_str() : "null");
  for (size_t e = 0; e < o.excludes.size(); ++e) fprintf(f, "%s%s", e ? ", " : "", json_string(o.excludes[e]).c_str());
  fprintf(f, "]},\n");
  fprintf(f, "  \"query_residues\": %d,\n", p.query.mol->nres);
  fprintf(f,
          "  \"templates\": {\"in_library\": %zu, \"excluded\": %zu, \"aligned\": %zu, \"failed\": %zu, "
          "\"above_max_seqid\": %zu, \"at_threshold\": %zu, \"scored\": %zu},\n",
          p.templates.size() + p.nexcluded, p.nexcluded, p.naligned, p.nfailed, p.nseqid, p.nthreshold,
          p.scored.size());
  fprintf(f, "  \"best\": [");
  for (size_t i = 0; i < p.nbest; ++i) {
    fprintf(f, "%s\n", i ? "," : "");
    json_entry(f, p, i, true);
  }
  fprintf(f, "%s],\n  \"scored\": [", p.nbest ? "\n  " : "");
  for (size_t i = 0; i < p.scored.size(); ++i) {
    fprintf(f, "%s\n", i ? "," : "");
    json_entry(f, p, i, false);
  }
  fprintf(f, "%s]\n}\n", p.scored.empty() ? "" : "\n  ");
  w.close();
}

void write_view_pml(const std::string& dir, const PredictOptions& o, const Prediction& p) {
  if (p.nbest == 0) return;
  std::vector<ViewModel> models;
  for (size_t i = 0; i < p.nbest; ++i) {
    const Hit& h = p.scored[i];
    ViewModel m{model_file(static_cast<int>(i + 1), h), h.name, h.energy, {}};
    for (int ir : h.binding) {
      const QueryResidue& r = p.query.res[static_cast<size_t>(ir)];
      m.binding.push_back({r.chain == ' ' ? "" : std::string(1, r.chain), r.number, residue_label(p.query, ir)});
    }
    models.push_back(std::move(m));
  }
  std::error_code ec;
  const fs::path outdir = fs::absolute(o.outdir, ec);
  Writer w(join_path(dir, "view.pml"));
  fputs(view_script(models, ec ? o.outdir : outdir.lexically_normal().string()).c_str(), w.f);
  w.close();
}

void draw_scores_plot(const std::string& dir, const Prediction& p) {
  if (p.nbest == 0) return;
  std::vector<double> energies;
  std::vector<size_t> nbinding;
  for (const Hit& h : p.scored) {
    energies.push_back(h.energy);
    nbinding.push_back(h.binding.size());
  }
  Writer g(join_path(dir, "scores.gp"));
  fputs(scores_plot_script(plan_scores_plot(energies, nbinding, p.nbest)).c_str(), g.f);
  g.close();
  if (find_in_path("gnuplot").empty()) {
    fprintf(stderr, "rnapredict: gnuplot not found; scores.png not drawn (install the Debian package gnuplot-nox)\n");
    return;
  }
  std::string list;
  for (size_t i = 0; i < p.nbest; ++i)
    list += std::to_string(i + 1) + "  " + p.scored[i].name + "  " + fmt("%.1f", p.scored[i].energy) +
            (i + 1 < p.nbest ? "\n" : "");
  const ProcResult r = run_program({"gnuplot", "-c", join_path(dir, "scores.gp"), join_path(dir, "scored.tsv"),
                                    join_path(dir, "scores.png"), std::to_string(p.nbest), list});
  if (r.started && r.status == 0) return;
  std::string msg = r.error;
  if (r.started) {  // gnuplot quotes the line before its reason
    msg = r.err;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    msg = msg.substr(msg.rfind('\n') + 1);
  }
  fprintf(stderr, "rnapredict: gnuplot failed, scores.png not drawn%s%s\n", msg.empty() ? "" : ": ", msg.c_str());
  std::error_code ec;
  fs::remove(join_path(dir, "scores.png"), ec);
}

void write_outputs(const std::string& dir, const PredictOptions& o, const Prediction& p) {
  write_summary_tsv(dir, p);
  write_scored_tsv(dir, p);
  write_models(dir, o, p);
  write_summary_json(dir, o, p);
  write_view_pml(dir, o, p);
  draw_scores_plot(dir, p);
}

void print_table(const PredictOptions& o, const Prediction& p) {
  if (p.scored.empty()) {
    printf("No template of %s reaches TM-score %.3f against %s (%zu aligned", o.libdir.c_str(), tm_threshold,
           o.query.c_str(), p.naligned);
    if (o.max_seqid >= 0.0) printf(", %zu above --max-seqid %g", p.nseqid, o.max_seqid);
    printf("): no model.\n");
    return;
  }
  printf("%-4s  %-16s  %8s  %6s  %7s  %8s  %s\n", "rank", "template", "TM-score", "RMSD", "aligned", "energy",
         "binding residues");
  for (size_t i = 0; i < p.nbest; ++i) {
    const Hit& h = p.scored[i];
    printf("%4zu  %-16s  %8.3f  %6s  %7s  %8.1f  %s\n", i + 1, h.name.c_str(), h.aln.tm, h.aln.rmsd.c_str(),
           h.aln.aligned.c_str(), h.energy, binding_text(p.query, h.binding).c_str());
  }
  printf("%zu of %zu templates scored (TM-score >= %.3f); outputs in %s/\n", p.scored.size(), p.templates.size(),
         tm_threshold, o.outdir.c_str());
}
