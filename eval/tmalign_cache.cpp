// Completes TMalign's table between the protein chains of a library: aligns
// every ordered pair that neither the shared table nor the cache holds (its
// template long enough to reach the table's TM-score, see table_min_tm) and
// appends the rows to the cache, which lives outside the repository and is
// reused by every later run. A run stopped at any point loses at most the
// pairs under way.
//
//   tmalign_cache -l LIBDIR [-j N] [--table T] [--cache C]
#include <string>

#include "app/cli.h"
#include "app/interrupt.h"
#include "app/program.h"
#include "training/align_missing.h"
#include "training/tmalign_table.h"

namespace {

const std::string shared_dir = std::string(RNA_PRDB_DIR) + "../";

}  // namespace

int main(int argc, char** argv) {
  std::string libdir, table = shared_dir + "prdb288-tmalign.tsv.gz", cache = default_tmalign_cache();
  int jobs = available_cores();
  CommandLine cl({"tmalign_cache", "tmalign_cache -l LIBDIR [-j N] [--table T] [--cache C]",
                  "Aligns the pairs of a library's protein chains that the table and the cache lack, into the cache.",
                  "nothing", reports_tmalign});
  auto& app = cl.app();
  app.add_option("-l", libdir, "a library built by rnalib from the shared set")->type_name("LIBDIR")->required();
  app.add_option("--table", table, "the shared table")->type_name("T")->default_str(table);
  app.add_option("--cache", cache, "the cache, appended to")->type_name("C")->default_str(cache);
  cl.add_jobs(jobs);
  cl.parse(argc, argv);
  stop_on_signals();

  return align_missing_pairs(libdir, table, cache, jobs) ? 0 : 1;
}
