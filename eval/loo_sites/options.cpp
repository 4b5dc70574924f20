#include "eval/loo_sites/options.h"

#include "app/cli.h"
#include "training/leave_out.h"
#include "eval/lib/shared_set.h"
#include "training/tmalign_table.h"
#include "types/restype.h"

namespace loo_sites {

Options parse_options(int argc, char** argv) {
  Options o;
  o.table = std::string(RNA_PRDB_DIR) + "../prdb288-tmalign.tsv.gz";
  o.cache = default_tmalign_cache();
  CommandLine cl({"loo_sites",
                  "loo_sites -l LIBDIR [-j N] [--table T] [--cache C] [--save-hits F | --load-hits F] "
                  "[--structure TSV] [--evidence OUT.tsv] [--per-chain OUT.tsv] [--check N] [--limit N] [--queries FILE] [--export CHAIN --export-dir DIR] [COMPLEX.pdb...]",
                  "Leave-one-out evaluation of template evidence about binding residues on every chain of a library "
                  "built from the shared set, from TMalign's table and cache, and its combination with a structure "
                  "predictor.",
                  "the tables of the methods compared, the chosen combination and its weights, and last the "
                  "constants of sites/call.cpp as they stand there"});
  CLI::App& app = cl.app();
  app.add_option("-l", o.libdir, "a library built by rnalib from the shared set")->type_name("LIBDIR")->required();
  cl.add_jobs(o.nworkers);
  app.add_option("--table", o.table, "TMalign's table of the chains")->type_name("T")->default_str(o.table);
  app.add_option("--cache", o.cache, "the cache of the rows the table lacks")->type_name("C")->default_str(o.cache);
  app.add_option("--save-hits", o.save_hits, "write the evidence of every query's hits to F")->type_name("F")
      ->default_str("none");
  app.add_option("--load-hits", o.load_hits, "read the evidence from F instead of building the models")
      ->type_name("F")->default_str("none");
  app.add_option("--structure", o.structure, "out-of-fold structure probabilities (#chain residue truth structure)")
      ->type_name("TSV")->default_str("none");
  app.add_option("--evidence", o.evidence_out, "write the out-of-fold evidence and probability of every residue")
      ->type_name("OUT.tsv")->default_str("none");
  app.add_option("--per-chain", o.per_chain, "write each chain's MCC by the baselines, the template method and the "
                 "final combination")->type_name("OUT.tsv")->default_str("none");
  cl.add_count("--check", o.ncheck, 0, 100000, "score the first N queries' hits with rnapredict's unit too and compare");
  cl.add_count("--prefilter", o.prefilter, -1, 1000000,
               "keep only the templates rnapredict's prefilter keeps: the K it ranks first (0: no prefilter; -1: "
               "rnapredict's default, by the query's length)");
  cl.add_number("--prefilter-score", o.prefilter_score, -1.0, 2.0,
                "with --prefilter, also every template it estimates at this TM-score or more (-1: rnapredict's "
                "default, by the query's length)");
  app.add_flag("--relief", o.relief, "relieve each model of its clashes before it is scored, as rnapredict --relief");
  std::string leave_out = "homologs";
  app.add_option("--leave-out", leave_out,
                 "which chains no query takes as templates, nor their complexes in its potential: homologs (its own "
                 "entry's chains and those of more than 30 % identity either way round) or group (its whole homology "
                 "group: also what such chains join, as the folds do)")
      ->type_name("WHICH")->default_str(leave_out);
  app.add_flag("--trees", o.trees,
               "with --structure, also measure the call trees (boosted trees over the call features and the "
               "residues' structure terms) out of fold, against the logistic combination");
  app.add_option("--write-trees", o.write_trees,
                 "with --structure, write the call trees rnapredict takes (data/rnasite-call.model), fitted on every "
                 "chain")->type_name("FILE")->default_str("none");
  cl.add_count("--limit", o.limit, 0, 100000, "evaluate the first N chains of the index only (0: all)");
  app.add_option("--queries", o.only, "evaluate only the chains this file lists, one per line")->type_name("FILE")
      ->default_str("every chain");
  app.add_option("--export", o.export_chain, "for CHAIN write the potential, its templates and expected ranking")
      ->type_name("CHAIN")->default_str("none");
  app.add_option("--export-dir", o.export_dir, "where --export writes")->type_name("DIR")->default_str("none");
  app.add_option("COMPLEX", o.complexes, "the complexes that train the potentials")
      ->default_str("every complex of the shared set");
  cl.parse(argc, argv);
  if (leave_out != "homologs" && leave_out != "group")
    cl.usage_error("--leave-out: \"" + leave_out + "\" is neither homologs nor group");
  o.whole_group = leave_out == "group";
  if (!o.export_chain.empty() && o.export_dir.empty()) cl.usage_error("--export needs --export-dir");
  // The prefilter chooses which models are built; saved evidence holds the
  // models of whatever run saved it, so it cannot be applied to them.
  if (o.prefilter != 0 && !o.load_hits.empty())
    die("loo_sites: --prefilter chooses the templates whose models are built, and --load-hits builds none: save "
        "the evidence of a run with --prefilter (--save-hits), or leave --load-hits out\n");
  if (!o.write_trees.empty() && o.structure.empty()) die("loo_sites: --write-trees needs --structure\n");
  if (o.complexes.empty()) o.complexes = shared_complexes();
  return o;
}

}  // namespace loo_sites
