// rnapredict: from a query protein to ranked templates, model complexes and
// predicted binding residues.
#include <filesystem>
#include <string>

#include "app/cli.h"
#include "app/interrupt.h"
#include "library/library.h"
#include "predict/predict.h"
#include "sites/structure_model.h"
#include "sites/trees.h"
#include "outputs/report.h"
#include "types/restype.h"
#include "common/path.h"

int main(int argc, char** argv) {
  stop_on_signals();
  CommandLine cl({"rnapredict",
                  "rnapredict [-l LIBDIR] [-p POTENTIAL] [-m MODEL] [--call-model FILE] [--allow-mismatch] [-o OUTDIR]\n"
                  "                  [-n TOP] [-j N] [--exclude PREFIX]...\n"
                  "                  [--prefilter K] [--prefilter-score S] [--no-prefilter] [--max-seqid F]\n"
                  "                  [--rank tm|energy|combined] [--tmalign-timeout SECONDS] [--force] [--exhaustive]\n"
                  "                  [--relief] QUERY.pdb",
                  "Predicts how a protein binds RNA from the templates of a library: ranked templates, model "
                  "complexes and binding residues.",
                  "the best templates, one line each (rank, template, TM-score, RMSD, aligned length, energy, "
                  "binding residues; the chain first for a query of several); the files go to OUTDIR",
                  reports_tmalign | reports_gemmi});
  PredictOptions o;
  CLI::App& app = cl.app();
  app.add_option("-l", o.libdir, "the template library (rnalib builds one)")->type_name("LIBDIR")
      ->default_str(o.libdir);
  app.add_option("-p", o.potential, "the pair potential")->type_name("POTENTIAL")
      ->default_str("the bundled potential.txt");
  app.add_option("-m", o.site_model, "the structure-based site predictor's model (rnasite trains one)")
      ->type_name("MODEL")->default_str("the bundled rnasite.model");
  app.add_option("--call-model", o.call_model,
                 "the call model: how models are ranked and residues called (eval/loo_sites --write-trees fits one); "
                 "it must have been fitted with the -p and -m given")
      ->type_name("FILE")->default_str("the bundled rnasite-call.model");
  app.add_flag("--allow-mismatch", o.allow_mismatch,
               "use the call model with a potential or site model other than those it was fitted with");
  CLI::Option* outdir = app.add_option("-o", o.outdir, "the output directory")->type_name("OUTDIR")
      ->default_str("rnapredict-<query stem>");
  cl.add_count("-n", o.top, 1, 1000000, "the best templates to write models of")->type_name("TOP");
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
          ->type_name("S");
  cl.add_number("--max-seqid", o.max_seqid, 0.0, 1.0, "leave out templates of a higher sequence identity")
      ->default_str("no limit");
  std::string rank = rank_name(o.rank);
  app.add_option("--rank", rank, "how the models are ranked: by TM-score, by energy (lowest first) or by both combined")
      ->type_name("tm|energy|combined")->default_str(rank);
  cl.add_number("--tmalign-timeout", o.tmalign_timeout, 0.001, 1e6, "stop an alignment that takes longer and count it failed")
      ->type_name("SECONDS");
  app.add_flag("--force", o.force, "replace OUTDIR when it is an earlier output of rnapredict");
  app.add_flag("--exhaustive", o.exhaustive,
               "align every template: no prefilter, and also those too short to reach TM-score 0.401 (fewer than "
               "0.401 times the query's residues) and copies whose representative is far below it (groups.tsv)");
  app.add_flag("--relief", o.relief,
               "move each clashing model's query rigidly (at most 3 A and 10 degrees) to free it of the RNA before "
               "it is scored, and rank those left with more than 5 clash pairs last");
  app.add_option("QUERY", o.query, "the query protein, a PDB file")->required();
  cl.parse(argc, argv);
  if (!parse_rank(rank, &o.rank)) cl.usage_error("--rank takes tm, energy or combined, not \"" + rank + "\"");
  if (no_prefilter) o.prefilter = 0;
  if (prefilter_score->count() > 0 && o.prefilter <= 0) cl.usage_error("--prefilter-score needs --prefilter K");
  for (const std::string& e : o.excludes)
    if (e.empty()) cl.usage_error("--exclude takes a non-empty prefix of template names");
  if (o.potential.empty()) o.potential = datadir() + "potential.txt";
  if (o.site_model.empty()) o.site_model = bundled_site_model();
  if (o.call_model.empty()) o.call_model = bundled_call_trees();
  if (o.outdir.empty() && outdir->count() > 0) cl.usage_error("-o takes the name of a directory, not an empty one");
  if (o.outdir.empty()) o.outdir = "rnapredict-" + file_stem(o.query);
  while (o.outdir.size() > 1 && o.outdir.back() == '/') o.outdir.pop_back();
  const std::string last = std::filesystem::path(o.outdir).filename().string();
  if (last.empty() || last == "." || last == "..")
    cl.usage_error("-o " + o.outdir + " names no new directory; give a path that ends in a name");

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
