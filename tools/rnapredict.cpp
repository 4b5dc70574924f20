// rnapredict: from a query protein to ranked templates, model complexes and
// predicted binding residues.
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>

#include "app/cli.h"
#include "app/interrupt.h"
#include "library/library.h"
#include "predict/predict.h"
#include "predict/relief.h"
#include "sites/structure_model.h"
#include "sites/trees.h"
#include "outputs/batch_table.h"
#include "outputs/report.h"
#include "common/escape.h"
#include "predict/batch.h"
#include "types/restype.h"
#include "common/path.h"
#include "common/text.h"
#include "search/redundancy.h"
#include "sites/evidence.h"

namespace {

// Many queries in one process: the table of every query on standard output
// as batch.tsv holds it; exit status 1 when one failed.
int predict_batch(const PredictOptions& o, const std::vector<std::string>& args, const std::string& list) {
  std::vector<BatchQuery> queries;
  std::vector<std::string> notes;
  const std::string why = batch_queries(args, list, queries, notes);
  if (!why.empty()) die("rnapredict: %s\n", escape_name(why).c_str());
  for (const std::string& n : notes) fprintf(stderr, "rnapredict: %s\n", escape_name(n).c_str());
  if (queries.empty()) die("rnapredict: no query to run\n");
  Prediction shared = open_library(o);
  load_shared_inputs(o, shared);
  const std::vector<BatchRow> rows = run_batch(o, shared, queries);
  printf("%s\n", batch_tsv_header().c_str());
  size_t failed = 0;
  for (const BatchRow& r : rows) {
    printf("%s\n", batch_tsv_line(r).c_str());
    if (r.status == BatchStatus::failed) ++failed;
  }
  if (failed > 0)
    fprintf(stderr, "rnapredict: %zu of %zu queries failed (their rows say why)\n", failed, rows.size());
  const int status = finish_output();
  return status != 0 ? status : failed > 0 ? 1 : 0;
}

struct Command {
  PredictOptions o;
  std::vector<std::string> queries;  // the operands
  std::string list;                  // --list FILE
  bool batch = false;                // several queries, a folder or a list
};

// The command line, read and checked; a usage error exits 2.
Command read_command_line(int argc, char** argv) {
  CommandLine cl({"rnapredict",
                  "rnapredict [-l LIBDIR] [-p POTENTIAL] [-m MODEL] [--call-model FILE] [--allow-mismatch] [-o OUTDIR]\n"
                  "                  [-n TOP] [--view-labels N] [-j N] [--exclude PREFIX]...\n"
                  "                  [--prefilter K] [--prefilter-score S] [--no-prefilter] [--max-seqid F]\n"
                  "                  [--rank tm|energy|combined] [--tmalign-timeout SECONDS] [--force] [--exhaustive]\n"
                  "                  [--predicted-model] [--plddt-cut C] [--relief] QUERY.pdb\n"
                  "       rnapredict [OPTIONS] [--list FILE] QUERY|DIR...   (a batch: one output folder per query under -o)",
                  "Predicts how a protein binds RNA from the templates of a library: ranked templates, model "
                  "complexes and binding residues.",
                  "the best templates, one line each (rank, template, TM-score, RMSD, aligned length, energy, "
                  "binding residues; the chain first for a query of several); the files go to OUTDIR",
                  reports_tmalign | reports_gemmi});
  Command c;
  PredictOptions& o = c.o;
  CLI::App& app = cl.app();
  app.add_option("-l", o.libdir, "the template library (rnalib builds one)")->type_name("LIBDIR")
      ->default_str(o.libdir);
  app.add_option("-p", o.potential, "the pair potential")->type_name("POTENTIAL")
      ->default_str("LIBDIR/models/potential.txt, else the bundled potential.txt");
  app.add_option("-m", o.site_model, "the structure-based site predictor's model (rnasite trains one)")
      ->type_name("MODEL")->default_str("LIBDIR/models/rnasite.model, else the bundled rnasite.model");
  app.add_option("--call-model", o.call_model,
                 "the call model: how models are ranked and residues called (rnatrain fits one for a library); "
                 "it must have been fitted with the -p and -m given")
      ->type_name("FILE")->default_str("LIBDIR/models/rnasite-call.model, else the bundled rnasite-call.model");
  app.add_flag("--allow-mismatch", o.allow_mismatch,
               "use the call model with a potential or site model other than those it was fitted with");
  CLI::Option* outdir = app.add_option("-o", o.outdir, "the output directory")->type_name("OUTDIR")
      ->default_str("rnapredict-<query stem>");
  cl.add_count("-n", o.top, 1, 1000000, "the best templates to write models of")->type_name("TOP");
  cl.add_count("--view-labels", o.view_labels, 0, 1000000,
               "label the N most probable predicted residues of each chain in view.pml (all stay a selection)")
      ->type_name("N");
  cl.add_jobs(o.nthreads);
  app.add_option("--exclude", o.excludes, "leave out templates whose names start with PREFIX")
      ->type_name("PREFIX")->allow_extra_args(false)->default_str("none");
  cl.add_count("--prefilter", o.prefilter, 0, 1000000000,
               "align only the K templates the structural prefilter ranks first, and those of --prefilter-score; 0: "
               "off")
      ->type_name("K")->default_str(std::to_string(prefilter_default_k) + " for queries of " +
                                    std::to_string(prefilter_min_length) + " residues or more, else off");
  bool no_prefilter = false;
  app.add_flag("--no-prefilter", no_prefilter, "align every template the other options leave (--prefilter 0)");
  CLI::Option* prefilter_score =
      cl.add_number("--prefilter-score", o.prefilter_score, 0.0, 2.0,
                    "with --prefilter, also every template it estimates at TM-score S or more (above 1: none)")
          ->type_name("S")
          ->default_str(shortest_decimal(prefilter_default_score) + " for queries of " +
                        std::to_string(prefilter_long_length) + " residues or more, " +
                        shortest_decimal(prefilter_short_score) + " for shorter ones");
  cl.add_number("--max-seqid", o.max_seqid, 0.0, 1.0, "leave out templates of a higher sequence identity")
      ->default_str("no limit");
  std::string rank = rank_name(o.rank);
  app.add_option("--rank", rank, "how the models are ranked: by TM-score, by energy (lowest first) or by both combined")
      ->type_name("tm|energy|combined")->default_str(rank);
  cl.add_number("--tmalign-timeout", o.tmalign_timeout, 0.001, 1e6, "stop an alignment that takes longer and count it failed")
      ->type_name("SECONDS");
  app.add_flag("--force", o.force, "replace OUTDIR when it is an earlier output of rnapredict");
  app.add_flag("--exhaustive", o.exhaustive,
               "align every template: no prefilter, and also those too short to reach TM-score " +
                   shortest_decimal(weak_tm) + " (fewer than " + shortest_decimal(weak_tm) +
                   " times the query's residues) and copies whose representative is far below it (" +
                   groups_file_name + ")");
  app.add_flag("--predicted-model", o.predicted_model,
               "the query is a structure predictor's model, its B-factors the confidence (pLDDT); an mmCIF with "
               "model-quality records says so itself");
  cl.add_number("--plddt-cut", o.plddt_cut, 0.0, 100.0,
                "in a predicted model, residues of a lower confidence are left out of the search and marked")
      ->type_name("C");
  app.add_flag("--relief", o.relief,
               "move each clashing model's query rigidly (at most " + shortest_decimal(ReliefLimits{}.max_shift) +
                   " A and " + shortest_decimal(ReliefLimits{}.max_turn) +
                   " degrees) to free it of the RNA before it is scored, and rank those left with more than " +
                   std::to_string(relief_clash_limit) + " clash pairs last");
  std::vector<std::string>& queries = c.queries;
  std::string& list = c.list;
  app.add_option("--list", list, "a batch of the queries the file lists, one a line: a path, then prefixes to "
                 "--exclude for that query alone")->type_name("FILE");
  app.add_option("QUERY", queries, "the query protein, a PDB or mmCIF file; several, or a directory of them: a batch");
  cl.parse(argc, argv);
  const bool batch = c.batch = queries.size() > 1 || !list.empty() ||
                     (queries.size() == 1 && std::filesystem::is_directory(queries[0]));
  if (queries.empty() && list.empty()) cl.usage_error("missing operand QUERY");
  if (!batch) o.query = queries[0];
  if (!parse_rank(rank, &o.rank)) cl.usage_error("--rank takes tm, energy or combined, not \"" + rank + "\"");
  if (no_prefilter) o.prefilter = 0;
  if (prefilter_score->count() > 0 && o.prefilter <= 0) cl.usage_error("--prefilter-score needs --prefilter K");
  for (const std::string& e : o.excludes)
    if (e.empty()) cl.usage_error("--exclude takes a non-empty prefix of template names");
  if (o.outdir.empty() && outdir->count() > 0) cl.usage_error("-o takes the name of a directory, not an empty one");
  if (o.outdir.empty()) {
    // A control byte of the query's name would reach the shell and PyMOL's
    // command line through the folder's name ("pymol OUTDIR/view.pml").
    std::string stem = file_stem(o.query);
    for (char& c : stem)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    o.outdir = batch ? "rnapredict-batch" : "rnapredict-" + stem;
  }
  while (o.outdir.size() > 1 && o.outdir.back() == '/') o.outdir.pop_back();
  const std::string last = std::filesystem::path(o.outdir).filename().string();
  if (last.empty() || last == "." || last == "..")
    cl.usage_error("-o " + o.outdir + " names no new directory; give a path that ends in a name");

  return c;
}

// A library's own models (rnatrain) stand in for the bundled ones; each
// file given still wins.
void choose_models(PredictOptions& o) {
  if (std::string why; !read_library_models(o.libdir, o.library_models, &why))
    die("rnapredict: %s\n", escape_name(why).c_str());
  const LibraryModels& own = o.library_models;
  for (auto [file, name, own_file, bundled] :
       {std::tuple{&o.potential, "potential", &own.potential, datadir() + "potential.txt"},
        {&o.site_model, "site_model", &own.site_model, bundled_site_model()},
        {&o.call_model, "call_model", &own.call_model, bundled_call_trees()}}) {
    if (!file->empty()) continue;
    if (own.folder.empty()) {
      *file = bundled;
    } else {
      *file = *own_file;
      o.from_library.push_back(name);
    }
  }
  if (!o.from_library.empty()) {
    std::string used;
    for (const std::string& u : o.from_library) used += (used.empty() ? "" : ", ") + u;
    fprintf(stderr, "rnapredict: the library's own models (%s): %s\n", escape_name(own.folder).c_str(), used.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  stop_on_signals();
  Command c = read_command_line(argc, argv);
  PredictOptions& o = c.o;
  choose_models(o);
  if (c.batch) return predict_batch(o, c.queries, c.list);
  Prediction p = open_library(o);
  OutputDir out = check_output_dir(o.outdir, o.force);
  load_inputs(o, p);
  make_scratch(out);
  run_prediction(o, p);
  write_outputs(out.scratch, o, p);
  install_output(out);
  print_table(o, p);
  return finish_output();
}
