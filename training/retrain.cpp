#include "training/retrain.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "app/interrupt.h"
#include "app/program.h"
#include "common/file.h"
#include "common/path.h"
#include "common/text.h"
#include "formats/model_text.h"
#include "formats/structure_file.h"
#include "library/index.h"
#include "predict/predict.h"
#include "scoring/potential.h"
#include "sites/structure_model.h"
#include "sites/training_chains.h"
#include "training/align_missing.h"
#include "training/call/evaluate.h"
#include "training/call/saved_hits.h"
#include "training/call/workers.h"
#include "training/contacts.h"
#include "training/leave_out.h"
#include "training/structure_cv.h"
#include "training/tmalign_table.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

const char* who() { return program_name().c_str(); }

// The penalties the structure predictor's out-of-fold evaluation compares;
// the best of them gives the probabilities the call model is fitted on.
const std::vector<double> oof_penalties = {1, 10, 100, 1000, 10000};

std::set<std::string> excluded_entries(const RetrainOptions& o) {
  std::set<std::string> out(o.excludes.begin(), o.excludes.end());
  for (const std::string& list : o.exclude_lists) {
    const File file(list, "r");
    if (!file) die("%s: cannot read the list %s: %s\n", who(), list.c_str(), strerror(errno));
    for (std::string line; read_line(file.get(), line);) {
      const std::string_view entry = trim(line);
      if (!entry.empty() && entry[0] != '#') out.emplace(entry);
    }
    if (ferror(file.get())) die("%s: cannot read the list %s: %s\n", who(), list.c_str(), strerror(errno));
  }
  return out;
}

// The complex a template came from: as the index names it when that is
// there (an absolute path, or one relative to where the library was built
// and this is run), else relative to the library.
std::string complex_path(const std::string& libdir, const IndexRow& r) {
  std::error_code ec;
  if (fs::is_regular_file(r.source, ec)) return r.source;
  const std::string beside = join_path(libdir, r.source);
  if (!fs::path(r.source).is_absolute() && fs::is_regular_file(beside, ec)) return beside;
  die("%s: %s: the complex of template %s, %s, is not there; the models are fitted on the complexes the library "
      "was built from\n", who(), join_path(libdir, "index.tsv").c_str(), r.name.c_str(), r.source.c_str());
}

std::string utc_now() {
  const time_t now = time(nullptr);
  struct tm utc;
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &utc));
  return date;
}

void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (f && fclose(f) != 0) ok = false;
  if (!ok) die("%s: cannot write %s: %s\n", who(), path.c_str(), strerror(err ? err : errno));
}

// The recipe of data/potential.md: every complex's contacts, DNA of old
// names counted as RNA as the bundled file was counted.
void fit_potential(const std::vector<std::string>& complexes, int nthreads, const std::string& path) {
  ContactCounts counts;
  std::vector<ComplexReport> reports;
  const ComplexReader read = [](const std::string& p) {
    StructureText file = load_structure(p);
    return ComplexText{std::move(file.text), std::move(file.error), file.cannot_open};
  };
  count_complexes(complexes, nthreads, counts, reports, nullptr, read);
  for (size_t i = 0; i < complexes.size(); ++i)
    if (reports[i].cannot_open || !reports[i].error.empty())
      fprintf(stderr, "%s: %s: %s; left out of the potential\n", who(), complexes[i].c_str(),
              reports[i].cannot_open ? "cannot be opened" : reports[i].error.c_str());
  if (counts.ncomplexes == 0) die("%s: no complex counted for the potential\n", who());
  auto table = std::make_unique<PotentialCounts>();
  to_potential_counts(counts, *table);
  FILE* f = fopen(path.c_str(), "w");
  bool ok = f && write_potential(f, *table);
  if (f && fclose(f) != 0) ok = false;
  if (!ok) die("%s: cannot write %s: %s\n", who(), path.c_str(), strerror(errno));
  fprintf(stderr, "%s: potential: %d complexes counted, %lld atom pairs\n", who(), counts.ncomplexes,
          static_cast<long long>(counts.typed_pairs() + counts.background_pairs()));
}

// Earlier runs stopped before their models were installed leave an empty
// working folder at most (its files go on the signal); no one else writes
// there.
void drop_stale_work(const std::string& libdir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(libdir, ec)) {
    const std::string name = e.path().filename().string();
    if (!starts_with(name, ".models.new.")) continue;
    const long pid = atol(name.c_str() + strlen(".models.new."));
    if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      fs::remove_all(e.path(), ec);
  }
}

std::string& work_folder() {
  static std::string* path = new std::string;
  return *path;
}

pid_t& work_owner() {
  static pid_t pid = 0;
  return pid;
}

}  // namespace

int retrain_library(const RetrainOptions& o) {
  load_prtypes();
  const std::set<std::string> excluded = excluded_entries(o);
  const std::vector<IndexRow> rows = read_library_index(o.libdir);
  std::set<std::string> used;
  std::vector<std::string> complexes, ids;
  std::map<std::string, size_t> complex_of;
  size_t ntemplates = 0, nleft = 0;
  for (const IndexRow& r : rows) {
    const std::string entry = entry_of(r.name);
    if (excluded.count(entry)) {
      used.insert(entry), ++nleft;
      continue;
    }
    ++ntemplates;
    const std::string path = complex_path(o.libdir, r);
    if (complex_of.emplace(path, complexes.size()).second) complexes.push_back(path), ids.push_back(entry);
  }
  for (const std::string& e : excluded)
    if (!used.count(e)) fprintf(stderr, "%s: --exclude %s matches no template of the library\n", who(), e.c_str());
  if (complexes.empty()) die("%s: every template of %s is excluded; nothing to train on\n", who(), o.libdir.c_str());
  fprintf(stderr, "%s: %zu templates of %zu complexes (%zu templates of %zu entries left out)\n", who(), ntemplates,
          complexes.size(), nleft, used.size());

  drop_stale_work(o.libdir);
  const std::string work = join_path(o.libdir, ".models.new." + std::to_string(getpid()));
  remove_on_signal(work);
  std::error_code ec;
  if (!fs::create_directory(work, ec)) die("%s: cannot make %s: %s\n", who(), work.c_str(), ec.message().c_str());
  // Whatever ends the run before the install takes the folder along (a
  // fatal error exits; the workers are forked and must leave it be).
  work_folder() = work;
  work_owner() = getpid();
  atexit([] {
    std::error_code e;
    if (getpid() == work_owner() && !work_folder().empty()) fs::remove_all(work_folder(), e);
  });
  const std::string potential = join_path(work, "potential.txt"), site_model = join_path(work, "rnasite.model"),
                    call_model = join_path(work, "rnasite-call.model"), oof = join_path(work, "structure-oof.tsv");

  if (o.align && !align_missing_pairs(o.libdir, o.table, o.cache, o.nthreads, excluded))
    die("%s: TMalign's table between the chains could not be completed\n", who());

  fit_potential(complexes, o.nthreads, potential);

  // The recipe of data/rnasite.model.md, and the structure evidence of the
  // call model's: its probabilities out of fold.
  std::vector<std::string> sorted = complexes;
  std::sort(sorted.begin(), sorted.end());
  site_cv::Setup cv;
  cv.nthreads = o.nthreads;
  cv.chains = read_site_chains(sorted, o.nthreads);
  if (cv.chains.size() < static_cast<size_t>(site_cv::nfolds))
    die("%s: %zu chains of a complex touch its RNA; the homology folds need at least %d\n", who(), cv.chains.size(),
        site_cv::nfolds);
  const SiteModel m = train_site_model(site_set(cv.chains), site_default_l2, {}, o.nthreads);
  if (std::string why; !write_site_model(site_model, m, &why)) die("%s: %s\n", who(), why.c_str());
  fprintf(stderr, "%s: structure model: %ld chains, %ld residues, threshold %.3f\n", who(), m.nchains, m.nresidues,
          m.threshold);
  const PairTable pairs = load_pairs(o.table, o.cache);
  site_cv::set_folds(cv, pairs);
  std::vector<std::string> names;
  for (const SiteTrainingChain& c : cv.chains) names.push_back(c.name);
  const size_t nmissing = site_cv::missing_pairs(names, pairs);
  if (nmissing)
    fprintf(stderr, "%s: %zu pairs of chains have no TMalign row in the table or the cache; homologs among them may "
            "share no fold\n", who(), nmissing);
  const site_cv::CvResult best = site_cv::best_of(cv, oof_penalties);
  site_cv::write_tsv(oof, cv, best);
  const site_cv::Summary sum = site_cv::summarise(cv, best, -1);
  printf("Structure predictor out of fold (%d homology folds, L2 %g): mean MCC %.3f over %zu chains, median %.3f, "
         "AUC %.3f\n\n", site_cv::nfolds, best.l2, sum.mean_mcc, sum.nchains, sum.median_mcc, sum.auc);

  // The recipe of data/rnasite-call.model.md.
  loo_sites::Options lo;
  lo.libdir = o.libdir;
  lo.table = o.table;
  lo.cache = o.cache;
  lo.structure = oof;
  lo.write_trees = call_model;
  lo.nworkers = o.nthreads;
  lo.complexes = complexes;
  lo.complex_ids = ids;
  lo.excluded = excluded;
  lo.fitted_potential = potential;
  lo.fitted_site_model = site_model;
  lo.takeable_only = true;
  flush_to_zero();
  loo_sites::Setup s;
  loo_sites::read_chains(lo, s);
  loo_sites::check_alignments(s);
  const std::vector<int> queries = loo_sites::chosen_queries(lo, s);
  s.potential = std::make_unique<LeaveOutPotential>(lo.complexes, lo.nworkers, lo.complex_ids);
  fprintf(stderr, "%s: call model: the evidence of %zu chains on %d workers\n", who(), queries.size(), lo.nworkers);
  std::vector<loo_sites::QueryRow> qs = loo_sites::parse_queries(loo_sites::run_workers(s, queries, lo), s);
  loo_sites::evaluate(lo, s, qs);
  if (fflush(stdout) != 0) die("%s: cannot write to standard output: %s\n", who(), strerror(errno));

  // What they were trained on, then the folder in place of the old one.
  std::string note = std::string(models_note_head) + "\n";
  auto add = [&](const std::string& key, const std::string& value) { note += key + "\t" + value + "\n"; };
  std::string absolute_lib = fs::absolute(o.libdir, ec).lexically_normal().string();
  add("program", program_name());
  add("version", project_version());
  add("commit", project_commit());
  add("date", utc_now());
  add("library", absolute_lib);
  add("templates", std::to_string(ntemplates));
  add("complexes", std::to_string(complexes.size()));
  add("chains", std::to_string(qs.size()));
  std::string left;
  for (const std::string& e : used) left += (left.empty() ? "" : " ") + e;
  add("excluded_entries", left.empty() ? "-" : left);
  add("excluded_templates", std::to_string(nleft));
  add("tmalign_table", o.table.empty() ? "-" : fs::absolute(o.table, ec).lexically_normal().string());
  add("pairs_missing", std::to_string(nmissing));
  add("structure_oof_l2", shortest_decimal(best.l2));
  for (const std::string& f : {potential, site_model, call_model}) {
    std::string sum_text, why;
    if (!file_checksum(f, "model", sum_text, &why)) die("%s: %s\n", who(), why.c_str());
    add(fs::path(f).filename().string(), sum_text);
  }
  write_file(join_path(work, models_note), note);
  fs::remove(oof, ec);

  const std::string dest = join_path(o.libdir, models_folder), old = join_path(o.libdir, ".models.old." +
                                                                                         std::to_string(getpid()));
  {
    SignalHold hold;  // the old folder is moved aside and the new one in, or neither
    if (fs::exists(dest, ec) && (fs::rename(dest, old, ec), ec))
      die("%s: cannot replace %s: %s\n", who(), dest.c_str(), ec.message().c_str());
    fs::rename(work, dest, ec);
    if (ec) {
      std::error_code back;
      fs::rename(old, dest, back);
      die("%s: cannot install %s: %s\n", who(), dest.c_str(), ec.message().c_str());
    }
    work_folder().clear();
    keep_on_signal(work);
  }
  fs::remove_all(old, ec);
  fprintf(stderr, "%s: the models of %s written to %s\n", who(), o.libdir.c_str(), dest.c_str());
  return 0;
}
