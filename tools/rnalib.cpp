// rnalib: a template library from protein-RNA complexes.
#include "app/cli.h"
#include "library/download.h"
#include "library/library.h"
#include "library/sources.h"

int main(int argc, char** argv) {
  CommandLine cl({"rnalib",
                  "rnalib [options] OUTDIR [COMPLEX...]\n"
                  "       rnalib [options] OUTDIR --pdb ID... | --pdb-list FILE | --pdb-search | --mirror DIR\n"
                  "       rnalib --update [options] LIBDIR SOURCES...",
                  "Builds a template library from protein-RNA complexes (PDB, mmCIF, gzip-compressed): files given, "
                  "entries of the PDB fetched into a cache, or a local copy of the PDB.",
                  "nothing; the library goes to OUTDIR and the summary to standard error",
                  reports_gemmi});
  LibraryOptions o;
  o.pdb_url = default_pdb_url;
  o.search_url = default_search_url;
  o.cache = default_cache_dir();
  CLI::App& app = cl.app();
  app.add_flag("--update", o.update,
               "bring OUTDIR to what the sources name now: add the complexes it lacks, remove the templates of those "
               "no longer named");
  app.add_flag("--dna-as-rna", o.dna_as_rna, "take DNA as RNA (A, C, G, U), for protein-DNA complexes");
  app.add_option("--pdb", o.pdb_ids, "a PDB entry to fetch (repeatable)")->type_name("ID")->allow_extra_args(false)->default_str("none");
  app.add_option("--pdb-list", o.pdb_lists, "a file of PDB identifiers, one a line (repeatable)")->type_name("FILE")->allow_extra_args(false)->default_str("none");
  app.add_flag("--pdb-search", o.pdb_search, "every entry with protein and RNA, asked of the PDB's search service");
  app.add_option("--search-url", o.search_url, "the search service")->type_name("URL")->capture_default_str();
  app.add_option("--pdb-url", o.pdb_url, "the file server: {ID} the upper-case identifier, {id} the lower-case one")->type_name("PATTERN")
      ->capture_default_str();
  app.add_option("--cache", o.cache, "the download cache, reused by later runs")->type_name("DIR")->capture_default_str();
  app.add_option("--mirror", o.mirror, "a local copy of the PDB in its divided layout (mmCIF/ab/1abc.cif.gz or pdb/ab/pdb1abc.ent.gz)")->type_name("DIR")->default_str("none");
  cl.add_jobs(o.jobs);  // the downloads at once, at most 64
  cl.add_number("--timeout", o.timeout, 0.001, 86400, "seconds without a byte before a download is tried again")
      ->type_name("SECONDS");
  cl.add_count("--retries", o.retries, 0, 20, "further tries of a download after a transient failure");
  cl.add_number("--retry-wait", o.retry_wait, 0, 3600, "seconds before the first retry, doubled for each later one")
      ->type_name("SECONDS");
  app.add_flag("--keep-going", o.keep_going, "build from the entries that could be had; the others are named");
  cl.add_number("--max-resolution", o.max_resolution, 0, 1000, "keep complexes of this resolution (A) or better")
      ->type_name("A")
      ->default_str("any");
  app.add_option("--method", o.methods, "keep complexes whose experimental method holds this text (X-RAY, ELECTRON, NMR; repeatable)")->type_name("TEXT")->allow_extra_args(false)->default_str("any");
  cl.add_count("--min-rna", o.min_rna, 0, 1000000, "keep complexes with at least this many nucleotides");
  app.add_option("OUTDIR", o.outdir, "the library, made or added to")->required();
  app.add_option("COMPLEX", o.inputs, "protein-RNA complexes");
  cl.parse(argc, argv);
  if (o.inputs.empty() && o.pdb_ids.empty() && o.pdb_lists.empty() && !o.pdb_search && o.mirror.empty())
    cl.usage_error("missing operand COMPLEX");
  if (entry_url(o.pdb_url, "1ABC").empty() || !fetchable_url(o.pdb_url))
    cl.usage_error("--pdb-url " + o.pdb_url + ": an http:// or https:// URL with {ID} or {id}");
  return build_library(o);
}
