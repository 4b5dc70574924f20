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
#include "toolkit/spawn.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

// The plot, kept in OUTDIR so that it can be redrawn or restyled:
//   gnuplot -c scores.gp scored.tsv scores.png TOP
const char* const plot_script =
    "# Interface energy against TM-score of every scored template, the best TOP\n"
    "# marked with their ranks and listed in the box. Written by rnapredict;\n"
    "# redraw with  gnuplot -c scores.gp scored.tsv scores.png TOP \"LIST\"\n"
    "set terminal pngcairo size 960,640 font \",12\" noenhanced\n"
    "set output ARG2\n"
    "top = int(ARG3)\n"
    "set datafile separator \"\\t\"\n"
    "set title \"Scored templates (TM-score >= 0.401); rank 1 has the lowest energy\"\n"
    "set xlabel \"TM-score (normalised by the query)\"\n"
    "set ylabel \"interface energy\"\n"
    "set grid\n"
    "set key below\n"
    "set offsets graph 0.08, graph 0.08, graph 0.1, graph 0.1\n"
    "set rmargin at screen 0.76\n"
    "set label 1 ARG4 at screen 0.78, graph 1 left front font \",10\"\n"
    "plot ARG1 using 3:($1 > top ? $7 : NaN) with points pt 7 ps 1.1 lc rgb \"#7f8c9a\" title \"scored\", \\\n"
    "     ARG1 using 3:($1 <= top ? $7 : NaN) with points pt 7 ps 1.5 lc rgb \"#c0392b\" title sprintf(\"best %d\", top), \\\n"
    "     ARG1 using 3:($1 <= top && int($1) % 2 == 1 ? $7 : NaN):(sprintf(\"%d\", int($1))) with labels left offset 0.8,0.6 \\\n"
    "       font \",11\" notitle, \\\n"
    "     ARG1 using 3:($1 <= top && int($1) % 2 == 0 ? $7 : NaN):(sprintf(\"%d\", int($1))) with labels right offset -0.8,-0.6 \\\n"
    "       font \",11\" notitle\n";

// The scratch directory of this run, removed by any exit that has not
// installed it.
std::string scratch_dir;
// Registered with atexit by make_scratch. An empty scratch_dir means there is nothing to remove,
// which is the state after install_output. Errors are ignored, as the program is already ending.
void remove_scratch() {
  if (scratch_dir.empty()) return;
  std::error_code ec;
  fs::remove_all(scratch_dir, ec);
  scratch_dir.clear();
}

// An output file opened for writing, emptied if it exists; failing to open it ends the run. There
// is no destructor, so whoever opens a Writer must call close() before anything else reads the
// file.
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

// A residue's own name inside a PyMOL string: file columns could hold quotes.
std::string pml_safe(std::string s) {
  for (char& c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '-' && c != '_') c = '?';
  return s;
}

bool dir_is_empty(const std::string& dir) {
  std::error_code ec;
  // An unreadable directory also yields the end iterator, so ec is tested after the comparison to
  // keep it from passing as empty.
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
  // For OUTDIR out/run1 and ".lock" this gives out/.run1.lock. Sharing the parent directory
  // normally keeps both on one file system, which rename needs.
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
    Writer w(join_path(dir, model_file(static_cast<int>(i + 1), p.scored[i])));
    if (!write_model(p.query, join_path(rnadir, p.scored[i].name + ".pdb"), p.scored[i].aln, w.f, &why))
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
          "\"above_max_seqid\": %zu, \"at_threshold\": %zu, \"scored\": %zu, \"too_short\": %zu},\n",
          p.templates.size() + p.nexcluded, p.nexcluded, p.naligned, p.nfailed, p.nseqid, p.nthreshold,
          p.scored.size(), p.nshort);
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
  // The best model, its RNA and the predicted binding residues (the model is
  // renumbered 1, 2, ... as it is written).
  const Hit& h = p.scored[0];
  const Query& q = p.query;
  Writer w(join_path(dir, "view.pml"));
  const std::string obj = "model_1";
  fprintf(w.f, "# The best model of rnapredict: %s on template %s, energy %.1f.\n", file_stem(o.query).c_str(),
          h.name.c_str(), h.energy);
  fprintf(w.f, "# Binding residues (the query's own numbers): %s\n", binding_text(q, h.binding).c_str());
  fprintf(w.f, "# Run it from this directory: pymol view.pml\n");
  fprintf(w.f, "load %s, %s\n", model_file(1, h).c_str(), obj.c_str());
  fprintf(w.f, "hide everything, %s\nshow cartoon, %s and polymer.protein\n", obj.c_str(), obj.c_str());
  fprintf(w.f, "set cartoon_ring_mode, 3\nshow cartoon, %s and polymer.nucleic\n", obj.c_str());
  fprintf(w.f, "color grey80, %s and polymer.protein\ncolor orange, %s and polymer.nucleic\n", obj.c_str(),
          obj.c_str());
  if (!h.binding.empty()) {
    fprintf(w.f, "select binding, %s and resi ", obj.c_str());
    for (size_t k = 0; k < h.binding.size(); ++k) fprintf(w.f, "%s%d", k ? "+" : "", h.binding[k] + 1);
    fprintf(w.f, "\nshow sticks, binding and not name N+C+O\ncolor marine, binding and elem C\n");
    for (int ir : h.binding)
      fprintf(w.f, "label %s and resi %d and name CA, \"%s\"\n", obj.c_str(), ir + 1,
              pml_safe(residue_label(q, ir)).c_str());
  }
  fprintf(w.f, "orient %s\ndeselect\n", obj.c_str());
  w.close();
}

void draw_scores_plot(const std::string& dir, const Prediction& p) {
  if (p.nbest == 0) return;
  Writer g(join_path(dir, "scores.gp"));
  fputs(plot_script, g.f);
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
