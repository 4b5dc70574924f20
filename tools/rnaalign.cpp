// rnaalign: the alignment list of query proteins against every template of a
// library, through TMalign.
#include "search/align.h"
#include "app/cli.h"
#include "app/interrupt.h"
#include "common/text.h"
#include "scoring/driver.h"

int main(int argc, char** argv) {
  stop_on_signals();
  CommandLine cl({"rnaalign", "rnaalign [-j N] [--tmalign-timeout SECONDS] [--exhaustive] LIBDIR QUERYDIR [NAME...]",
                  "Aligns query proteins onto every template of a library with TMalign.",
                  "the alignment list that rnascore reads, one four-line record per alignment, in the order of "
                  "query and then template name",
                  reports_tmalign | reports_gemmi});
  AlignListOptions o;
  CLI::App& app = cl.app();
  cl.add_jobs(o.nthreads);
  cl.add_number("--tmalign-timeout", o.tmalign_timeout, 0.001, 1e6, "stop an alignment that takes longer and count it failed")
      ->type_name("SECONDS");
  app.add_flag("--exhaustive", o.exhaustive,
               "also align templates too short to reach TM-score " + shortest_decimal(tm_threshold) + " (fewer than " +
                   shortest_decimal(tm_threshold) + " times the query's residues)");
  app.add_option("LIBDIR", o.libdir, "a template library built by rnalib")->required();
  app.add_option("QUERYDIR", o.querydir, "the directory of the query proteins")->required();
  app.add_option("NAME", o.names, "queries in QUERYDIR to align")->default_str("every structure file of QUERYDIR (.pdb .ent .cif .mmcif, or .gz)");
  cl.parse(argc, argv);
  return write_alignment_list(o);
}
