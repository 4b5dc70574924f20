// rnatrain: fits every learned file again on a template library's own
// complexes (the potential, the structure model, the call model) and
// installs them in the library, where rnapredict -l takes them.
#include <string>

#include "app/cli.h"
#include "app/interrupt.h"
#include "app/program.h"
#include "training/retrain.h"
#include "training/tmalign_table.h"

int main(int argc, char** argv) {
  stop_on_signals();
  CommandLine cl({"rnatrain",
                  "rnatrain [-j N] [--exclude ENTRY]... [--exclude-list FILE]... [--table T] [--cache C] [--no-align] "
                  "LIBDIR",
                  "Fits the pair potential, the structure-based site predictor and the call model again on the "
                  "complexes of a template library, into LIBDIR/models/.",
                  "the out-of-fold tables of the fits", reports_tmalign | reports_gemmi});
  RetrainOptions o;
  o.cache = default_tmalign_cache();
  o.nthreads = available_cores();
  CLI::App& app = cl.app();
  cl.add_jobs(o.nthreads);
  app.add_option("--exclude", o.excludes, "leave the templates and complex of PDB entry ENTRY out of every fit")
      ->type_name("ENTRY")->allow_extra_args(false)->default_str("none");
  app.add_option("--exclude-list", o.exclude_lists, "leave out the entries FILE lists, one a line")
      ->type_name("FILE")->allow_extra_args(false)->default_str("none");
  app.add_option("--table", o.table, "TMalign's table between the library's chains (as the cache holds them)")
      ->type_name("T")->default_str("none");
  app.add_option("--cache", o.cache, "the TMalign rows the table lacks, aligned into it and reused")
      ->type_name("C")->default_str(o.cache);
  bool no_align = false;
  app.add_flag("--no-align", no_align, "align no missing pair; pairs without a row count as unrelated");
  app.add_option("LIBDIR", o.libdir, "the template library (rnalib builds one)")->required();
  cl.parse(argc, argv);
  o.align = !no_align;
  for (const std::string& e : o.excludes)
    if (e.empty()) cl.usage_error("--exclude takes a PDB entry, not an empty one");
  return retrain_library(o) == 0 ? finish_output() : 1;
}
