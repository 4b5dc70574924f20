// rnapredict: from a query protein to ranked templates, model complexes and
// predicted binding residues.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scoring/driver.h"
#include "scoring/potential.h"
#include "toolkit/align.h"
#include "toolkit/library.h"
#include "toolkit/predict.h"
#include "toolkit/spawn.h"
#include "types/restype.h"

namespace fs = std::filesystem;

// ------------------------------------------------------------ the program

namespace {

const char* const usage =
    "Usage: rnapredict [-l LIBDIR] [-p POTENTIAL] [-o OUTDIR] [-n TOP] [-j N] [--exclude PREFIX]...\n"
    "                  [--max-seqid F] [--force] QUERY.pdb\n";

const char* const default_library = "rnalib-library";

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
void remove_scratch() {
  if (scratch_dir.empty()) return;
  std::error_code ec;
  fs::remove_all(scratch_dir, ec);
  scratch_dir.clear();
}

double parse_number(const std::string& opt, const char* text, double lo, double hi) {
  char* end;
  errno = 0;
  const double v = strtod(text, &end);
  if (*text == '\0' || *end != '\0' || errno != 0 || !(v >= lo && v <= hi))
    die("rnapredict: %s takes a number from %g to %g, not \"%s\"\n", opt.c_str(), lo, hi, text);
  return v;
}

int parse_count(const std::string& opt, const char* text, long hi) {
  char* end;
  errno = 0;
  const long n = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || n < 1 || n > hi)
    die("rnapredict: %s takes a whole number from 1 to %ld, not \"%s\"\n", opt.c_str(), hi, text);
  return static_cast<int>(n);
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

// A residue's own name inside a PyMOL string: file columns could hold quotes.
std::string pml_safe(std::string s) {
  for (char& c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '-' && c != '_') c = '?';
  return s;
}

bool dir_is_empty(const std::string& dir) {
  std::error_code ec;
  return fs::directory_iterator(dir, ec) == fs::directory_iterator() && !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::string libdir = default_library, potential, outdir, query;
  std::vector<std::string> excludes;
  double max_seqid = -1.0;
  int top = 5, nthreads = available_cores();
  bool force = false, options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) die("rnapredict: %s needs a value\n%s", a.c_str(), usage);
      return argv[++i];
    };
    if (options && a == "--") options = false;
    else if (options && (a == "-h" || a == "--help")) {
      fputs(usage, stdout);
      return finish_stdout();
    } else if (options && a == "-l") libdir = value();
    else if (options && a == "-p") potential = value();
    else if (options && a == "-o") outdir = value();
    else if (options && a == "-n") top = parse_count(a, value(), 1000000);
    else if (options && a == "-j") nthreads = parse_count(a, value(), 4096);
    else if (options && a == "--exclude") {
      excludes.push_back(value());
      if (excludes.back().empty()) die("rnapredict: --exclude takes a non-empty prefix of template names\n");
    } else if (options && a == "--max-seqid") max_seqid = parse_number(a, value(), 0.0, 1.0);
    else if (options && a == "--force") force = true;
    else if (options && a.size() > 1 && a[0] == '-') die("rnapredict: unknown option %s\n%s", a.c_str(), usage);
    else if (query.empty()) query = a;
    else die("rnapredict: one query at a time (%s and %s given)\n%s", query.c_str(), a.c_str(), usage);
  }
  if (query.empty()) die("%s", usage);
  if (potential.empty()) potential = datadir() + "potential.txt";
  if (outdir.empty()) outdir = "rnapredict-" + file_stem(query);
  while (outdir.size() > 1 && outdir.back() == '/') outdir.pop_back();
  {
    const std::string last = fs::path(outdir).filename().string();
    if (last.empty() || last == "." || last == "..")
      die("rnapredict: -o %s names no new directory; give a path that ends in a name\n", outdir.c_str());
  }

  // Everything that can stop the run is checked before the alignments.
  flush_to_zero();
  load_prtypes();
  size_t nexcluded = 0;
  const std::vector<std::string> templates = library_templates(libdir, excludes, &nexcluded);
  if (access(potential.c_str(), R_OK) != 0)
    die("rnapredict: cannot read the potential %s: %s\n", potential.c_str(), strerror(errno));
  std::error_code ec;
  const bool outdir_exists = fs::exists(fs::symlink_status(outdir, ec));
  if (outdir_exists) {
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
  Query q;
  read_query(query, q);
  if (find_in_path("TMalign").empty())
    die("rnapredict: TMalign not found; install the Debian package tm-align (apt-get install tm-align)\n");
  initEobs(potential);

  // The outputs are made in a directory beside OUTDIR and take its place
  // only when all of them are written.
  const fs::path outpath(outdir);
  const std::string parent = outpath.has_parent_path() ? outpath.parent_path().string() : ".";
  std::string scratch = join_path(parent, "." + outpath.filename().string() + ".tmp.XXXXXX");
  if (!mkdtemp(scratch.data()))
    die("rnapredict: cannot make a directory beside %s: %s\n", outdir.c_str(), strerror(errno));
  scratch_dir = scratch;
  atexit(remove_scratch);

  fprintf(stderr, "rnapredict: aligning %s onto %zu templates of %s (%zu left out by --exclude)\n", query.c_str(),
          templates.size(), libdir.c_str(), nexcluded);
  size_t nfailed = 0, nseqid = 0;
  std::vector<Hit> hits = align_query(q, libdir, templates, nthreads, &nfailed);
  const size_t naligned = hits.size();
  if (max_seqid >= 0.0) hits = filter_seqid(std::move(hits), max_seqid, &nseqid);
  hits = at_threshold(std::move(hits));
  const size_t nthreshold = hits.size();
  const std::vector<Hit> scored = score_hits(q, libdir, std::move(hits));
  const size_t nbest = std::min(scored.size(), static_cast<size_t>(top));

  // summary.tsv, scored.tsv and the models.
  {
    Writer w(join_path(scratch, "summary.tsv"));
    fprintf(w.f, "#rank\ttemplate\ttm_score\trmsd\taligned_length\tseq_id\tenergy\tbinding_residues\tmodel\n");
    for (size_t i = 0; i < nbest; ++i) {
      const Hit& h = scored[i];
      fprintf(w.f, "%zu\t%s\t%s\t%s\t%s\t%s\t%.1f\t%s\t%s\n", i + 1, h.name.c_str(), h.aln.tmscore.c_str(),
              h.aln.rmsd.c_str(), h.aln.aligned.c_str(), h.aln.seqid.empty() ? "-" : h.aln.seqid.c_str(), h.energy,
              binding_text(q, h.binding).c_str(), model_file(static_cast<int>(i + 1), h).c_str());
    }
    w.close();
  }
  {
    Writer w(join_path(scratch, "scored.tsv"));
    fprintf(w.f, "#rank\ttemplate\ttm_score\trmsd\taligned_length\tseq_id\tenergy\tnbinding\n");
    for (size_t i = 0; i < scored.size(); ++i) {
      const Hit& h = scored[i];
      fprintf(w.f, "%zu\t%s\t%s\t%s\t%s\t%s\t%.1f\t%zu\n", i + 1, h.name.c_str(), h.aln.tmscore.c_str(),
              h.aln.rmsd.c_str(), h.aln.aligned.c_str(), h.aln.seqid.empty() ? "-" : h.aln.seqid.c_str(), h.energy,
              h.binding.size());
    }
    w.close();
  }
  const std::string rnadir = join_path(libdir, "rna");
  for (size_t i = 0; i < nbest; ++i) {
    std::string why;
    Writer w(join_path(scratch, model_file(static_cast<int>(i + 1), scored[i])));
    if (!write_model(q, join_path(rnadir, scored[i].name + ".pdb"), scored[i].aln, w.f, &why))
      die("rnapredict: template %s: %s\n", scored[i].name.c_str(), why.c_str());
    w.close();
  }

  // summary.json: the same, with the inputs and settings.
  {
    Writer w(join_path(scratch, "summary.json"));
    FILE* f = w.f;
    fprintf(f, "{\n  \"query\": %s,\n  \"library\": %s,\n  \"potential\": %s,\n  \"outdir\": %s,\n",
            json_string(query).c_str(), json_string(libdir).c_str(), json_string(potential).c_str(),
            json_string(outdir).c_str());
    fprintf(f, "  \"settings\": {\"top\": %d, \"tm_threshold\": %.3f, \"max_seqid\": %s, \"exclude\": [", top,
            tm_threshold, max_seqid >= 0.0 ? fmt("%.6g", max_seqid).c_str() : "null");
    for (size_t e = 0; e < excludes.size(); ++e) fprintf(f, "%s%s", e ? ", " : "", json_string(excludes[e]).c_str());
    fprintf(f, "]},\n");
    fprintf(f, "  \"query_residues\": %d,\n", q.mol->nres);
    fprintf(f,
            "  \"templates\": {\"in_library\": %zu, \"excluded\": %zu, \"aligned\": %zu, \"failed\": %zu, "
            "\"above_max_seqid\": %zu, \"at_threshold\": %zu, \"scored\": %zu},\n",
            templates.size() + nexcluded, nexcluded, naligned, nfailed, nseqid, nthreshold, scored.size());
    auto entry = [&](size_t i, bool best) {
      const Hit& h = scored[i];
      fprintf(f, "    {\"rank\": %zu, \"template\": %s, \"tm_score\": %s, \"rmsd\": %s, \"aligned_length\": %s, ", i + 1,
              json_string(h.name).c_str(), fmt("%.6g", h.aln.tm).c_str(),
              fmt("%.6g", strtod(h.aln.rmsd.c_str(), nullptr)).c_str(),
              fmt("%.0f", strtod(h.aln.aligned.c_str(), nullptr)).c_str());
      fprintf(f, "\"seq_id\": %s, \"energy\": %s", h.aln.seq_id >= 0.0 ? fmt("%.6g", h.aln.seq_id).c_str() : "null",
              fmt("%.1f", h.energy).c_str());
      if (best) {
        fprintf(f, ", \"model\": %s, \"binding_residues\": [",
                json_string(model_file(static_cast<int>(i + 1), h)).c_str());
        for (size_t k = 0; k < h.binding.size(); ++k)
          fprintf(f, "%s%s", k ? ", " : "", json_string(residue_label(q, h.binding[k])).c_str());
        fprintf(f, "]");
      } else {
        fprintf(f, ", \"nbinding\": %zu", h.binding.size());
      }
      fprintf(f, "}");
    };
    fprintf(f, "  \"best\": [");
    for (size_t i = 0; i < nbest; ++i) {
      fprintf(f, "%s\n", i ? "," : "");
      entry(i, true);
    }
    fprintf(f, "%s],\n  \"scored\": [", nbest ? "\n  " : "");
    for (size_t i = 0; i < scored.size(); ++i) {
      fprintf(f, "%s\n", i ? "," : "");
      entry(i, false);
    }
    fprintf(f, "%s]\n}\n", scored.empty() ? "" : "\n  ");
    w.close();
  }

  if (nbest > 0) {
    // view.pml: the best model, its RNA and the predicted binding residues
    // (the model is renumbered 1, 2, ... as it is written).
    const Hit& h = scored[0];
    Writer w(join_path(scratch, "view.pml"));
    const std::string obj = "model_1";
    fprintf(w.f, "# The best model of rnapredict: %s on template %s, energy %.1f.\n", file_stem(query).c_str(),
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

    Writer g(join_path(scratch, "scores.gp"));
    fputs(plot_script, g.f);
    g.close();
    if (find_in_path("gnuplot").empty()) {
      fprintf(stderr, "rnapredict: gnuplot not found; scores.png not drawn (install the Debian package gnuplot-nox)\n");
    } else {
      std::string list;
      for (size_t i = 0; i < nbest; ++i)
        list += std::to_string(i + 1) + "  " + scored[i].name + "  " + fmt("%.1f", scored[i].energy) + (i + 1 < nbest ? "\n" : "");
      const ProcResult r = run_program({"gnuplot", "-c", join_path(scratch, "scores.gp"), join_path(scratch, "scored.tsv"),
                                        join_path(scratch, "scores.png"), std::to_string(nbest), list});
      if (!r.started || r.status != 0) {
        std::string msg = r.error;
        if (r.started) {  // gnuplot quotes the line before its reason
          msg = r.err;
          while (!msg.empty() && msg.back() == '\n') msg.pop_back();
          msg = msg.substr(msg.rfind('\n') + 1);
        }
        fprintf(stderr, "rnapredict: gnuplot failed, scores.png not drawn%s%s\n", msg.empty() ? "" : ": ", msg.c_str());
        fs::remove(join_path(scratch, "scores.png"), ec);
      }
    }
  }

  // Into place.
  std::string old;
  if (outdir_exists) {
    old = join_path(parent, "." + outpath.filename().string() + ".old.XXXXXX");
    if (!mkdtemp(old.data())) die("rnapredict: cannot make a directory beside %s: %s\n", outdir.c_str(), strerror(errno));
    if (rename(outdir.c_str(), (old + "/d").c_str()) != 0)
      die("rnapredict: cannot move the old %s aside: %s\n", outdir.c_str(), strerror(errno));
  }
  if (rename(scratch.c_str(), outdir.c_str()) != 0) {
    const int e = errno;
    if (!old.empty()) rename((old + "/d").c_str(), outdir.c_str());
    die("rnapredict: cannot move the outputs into %s: %s\n", outdir.c_str(), strerror(e));
  }
  scratch_dir.clear();
  if (!old.empty()) fs::remove_all(old, ec);
  // mkdtemp made it private; OUTDIR gets the permissions of a new directory.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(outdir.c_str(), 0777 & ~mask);

  // The table.
  if (scored.empty()) {
    printf("No template of %s reaches TM-score %.3f against %s (%zu aligned", libdir.c_str(), tm_threshold,
           query.c_str(), naligned);
    if (max_seqid >= 0.0) printf(", %zu above --max-seqid %g", nseqid, max_seqid);
    printf("): no model.\n");
  } else {
    printf("%-4s  %-16s  %8s  %6s  %7s  %8s  %s\n", "rank", "template", "TM-score", "RMSD", "aligned", "energy",
           "binding residues");
    for (size_t i = 0; i < nbest; ++i) {
      const Hit& h = scored[i];
      printf("%4zu  %-16s  %8.3f  %6s  %7s  %8.1f  %s\n", i + 1, h.name.c_str(), h.aln.tm, h.aln.rmsd.c_str(),
             h.aln.aligned.c_str(), h.energy, binding_text(q, h.binding).c_str());
    }
    printf("%zu of %zu templates scored (TM-score >= %.3f); outputs in %s/\n", scored.size(), templates.size(),
           tm_threshold, outdir.c_str());
  }
  return finish_stdout();
}
