// Leave one out of the template evidence about binding residues, on every
// protein chain of a library built by rnalib from the shared set, from
// TMalign's table between the chains and its cache: nothing is aligned here,
// and pairs that neither holds are counted and reported. For each query chain
// the templates are the chains outside its own entry and of at most 30 %
// sequence identity with it either way round (with --leave-out group, outside
// its whole homology group: also whatever joins such chains), as models at
// the TM-score threshold; the potential is trained on every complex but those
// of the chains left out. Models are built and scored by the
// units rnapredict uses. Ranking scores, sources of binding residues and the
// consensus of the best hits are compared by cross-validation over homology
// folds; the final combination with a structure predictor's out-of-fold
// probabilities (--structure) and the templates below the threshold (weak
// evidence, from TM-score 0.30) is fitted by the same folds, and its
// constants printed as sites/call.cpp holds them.
//
//   loo_sites -l LIBDIR [-j N] [--table T] [--cache C] [--save-hits F | --load-hits F]
//             [--structure TSV] [--evidence OUT.tsv] [--per-chain OUT.tsv] [--check N] [--limit N]
//             [--queries FILE] [--export CHAIN --export-dir DIR] [COMPLEX.pdb...]
//
// The queries are computed by -j worker processes (the potential is a global
// of each process); everything after is fitted in the main process, on -j
// threads.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "eval/lib/leave_out.h"
#include "eval/lib/rankings.h"
#include "library/index.h"
#include "eval/lib/shared_set.h"
#include "eval/lib/boosted_trees.h"
#include "eval/lib/site_fit.h"
#include "eval/lib/tmalign_table.h"
#include "eval/lib/transfer_terms.h"
#include "formats/model_text.h"
#include "scoring/driver.h"
#include "scoring/potential.h"
#include "structure/xyzatm.h"
#include "app/cli.h"
#include "search/descriptor_file.h"
#include "predict/predict.h"
#include "sites/evidence.h"
#include "sites/call.h"
#include "sites/features.h"
#include "sites/structure_model.h"
#include "sites/trees.h"
#include "search/superpose.h"
#include "types/restype.h"
#include "common/path.h"

namespace fs = std::filesystem;

namespace {

const std::string shared_dir = std::string(RNA_PRDB_DIR) + "../";
// How far the saved evidence keeps each residue's distance to a model's RNA.
constexpr double far_distance = 12.0;

// The clash cutoffs compared; the evidence rnapredict takes uses the middle one.
constexpr int nclash = 3;
constexpr double clash_cutoffs[nclash] = {2.5, 3.0, 3.5};
static_assert(clash_cutoffs[1] == default_clash_distance);

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Run {
  std::string libdir, table = shared_dir + "prdb288-tmalign.tsv.gz", cache = default_tmalign_cache();
  std::string save_hits, load_hits, structure, evidence_out, per_chain, export_chain, export_dir, only;
  std::string write_trees;  // the call trees rnapredict takes, fitted on every chain
  int nworkers = 1, ncheck = 0, limit = 0;
  int prefilter = 0;  // > 0: only the templates rnapredict's prefilter keeps (K, and min_score)
  double prefilter_score = 2.0;
  bool whole_group = false;  // --leave-out group
  std::vector<std::string> complexes;
};

// ---------------------------------------------------------------------------
// What every worker reads: the chains, the table, the counts.

struct Chain {
  IndexRow row;
  std::string entry;
  TransferChain as_template;
  std::vector<PositionContact> contacts;  // of each alignment position, to the chain's own RNA
  std::vector<std::array<double, 3>> ca;  // of each alignment position
  int group = 0, fold = 0;
  std::set<int> homologs;  // the other chains of more than 30 % identity either way round
};

struct Setup {
  std::string libdir;
  bool whole_group = false;
  int prefilter = 0;
  double prefilter_score = 2.0;
  std::vector<Chain> chains;
  std::map<std::string, int> index_of;
  PairTable pairs;
  std::unique_ptr<LeaveOutPotential> potential;
};

std::string protein_path(const Setup& s, const std::string& name) {
  return join_path(join_path(s.libdir, "protein"), name + ".pdb");
}

// The chains of the index, then TMalign's rows between them.
void read_chains(Setup& s, const Run& run) {
  std::vector<IndexRow> rows = read_library_index(s.libdir);
  s.pairs = load_pairs(run.table, run.cache);
  for (IndexRow& r : rows) {
    Chain c;
    c.entry = entry_of(r.name);
    const std::string protein = read_text(protein_path(s, r.name));
    c.as_template = template_chain(protein, r.binding);
    c.contacts = position_contacts(c.as_template.pos, protein,
                                   read_text(join_path(join_path(s.libdir, "rna"), r.name + ".pdb")), far_distance);
    c.ca = position_ca(protein);
    c.row = std::move(r);
    s.index_of[c.row.name] = static_cast<int>(s.chains.size());
    s.chains.push_back(std::move(c));
  }
  std::vector<std::string> names;
  for (const Chain& c : s.chains) names.push_back(c.row.name);
  const std::vector<int> group = homology_groups(names, s.pairs);
  const std::vector<int> fold = homology_folds(names, s.pairs, 5);
  for (size_t k = 0; k < s.chains.size(); ++k) s.chains[k].group = group[k], s.chains[k].fold = fold[k];
  for (const auto& [key, r] : s.pairs) {
    if (!homolog_pair(r)) continue;
    const auto a = s.index_of.find(key.first), b = s.index_of.find(key.second);
    if (a == s.index_of.end() || b == s.index_of.end() || a->second == b->second) continue;
    s.chains[a->second].homologs.insert(b->second);
    s.chains[b->second].homologs.insert(a->second);
  }
}

// Whether chain t is left out of query qi's templates: its own entry's
// chains and its homologs, or its whole homology group with --leave-out group
// (which also drops chains of at most 30 % identity that a third joins).
bool left_out(const Setup& s, int qi, int t) {
  const Chain &q = s.chains[qi], &c = s.chains[t];
  if (s.whole_group) return c.group == q.group;
  return c.entry == q.entry || q.homologs.count(t) > 0;
}

// The entries whose complexes the query's potential leaves out: those of the
// chains left out of its templates.
std::set<std::string> left_out_entries(const Setup& s, int qi) {
  std::set<std::string> out;
  for (size_t t = 0; t < s.chains.size(); ++t)
    if (left_out(s, qi, static_cast<int>(t))) out.insert(s.chains[t].entry);
  return out;
}

std::vector<int> templates_of(const Setup& s, int qi) {
  std::vector<int> out;
  for (size_t t = 0; t < s.chains.size(); ++t)
    if (!left_out(s, qi, static_cast<int>(t))) out.push_back(static_cast<int>(t));
  return out;
}

// ---------------------------------------------------------------------------
// One query, in a worker: its hits and their evidence as lines of text.
//   Q name nres ntemplates nmissing nfailed nbad_alignment nmessages
//   R label...
//   N neighbours of each residue (residue_neighbours)
//   H template tm tm_template rmsd seq_id aligned energy contact_pairs nclashing tolerant x3 trimmed x3
//     aln_ok contact transfer transfer_close near (residue:distance below far_distance)
//   W template tm tm_template transfer (a weak template: below the threshold, from weak_tm)
//   P the aligned residues of the H or W line before: query residue:template position:close:CA distance
//     in the model (-1: no model), comma-separated
//   L after an H line's P: residue:distance to the RNA below far_distance in the local fit (local_fit_text)
// A saved file starts with the line hits_header: the format and which chains
// were left out of the templates.
//   C nhits_checked nmismatched

std::string list_text(const std::vector<int>& v) {
  if (v.empty()) return "-";
  std::string s;
  for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

std::string hits_header(bool whole_group) {
  return std::string("#loo_sites-hits 4 leave-out ") + (whole_group ? "group" : "homologs");
}

// The coordinates of residue r's CA in a model; null without one.
const double* model_ca(const Molecule& model, int r) {
  for (int ia = 0; ia < model.natm[r]; ++ia)
    if (model.atnam[r][ia] == "CA" && model.isxyz[r][ia]) return model.xyz[r][ia];
  return nullptr;
}

// The query residues of a model closer than far_distance to its RNA, with
// the distance of their nearest atom pair, by residue.
std::vector<std::pair<int, double>> nearest_to_rna(Molecule& model, int nquery) {
  std::vector<double> nearest(static_cast<size_t>(nquery), HUGE_VAL);
  for (const ClosePair& p : close_pairs(model, nquery, far_distance)) nearest[p.res] = std::min(nearest[p.res], p.d);
  std::vector<std::pair<int, double>> out;
  for (int r = 0; r < nquery; ++r)
    if (nearest[r] < far_distance) out.emplace_back(r, nearest[r]);
  return out;
}

// As the H line's near field and the L line hold them: residue:distance,
// comma-separated, "-" for none; parse_near reads them back.
std::string near_text(const std::vector<std::pair<int, double>>& near) {
  std::string out;
  char buf[64];
  for (const auto& [r, d] : near) {
    snprintf(buf, sizeof buf, "%s%d:%.2f", out.empty() ? "" : ",", r, d);
    out += buf;
  }
  return out.empty() ? "-" : out;
}

std::vector<std::pair<int, double>> parse_near(const std::string& text) {
  std::vector<std::pair<int, double>> out;
  if (text == "-") return out;
  for (const std::string& x : split_at(text, ',')) {
    int r = 0;
    double d = 0;
    if (sscanf(x.c_str(), "%d:%lf", &r, &d) == 2) out.emplace_back(r, d);
  }
  return out;
}

// The aligned residues of a hit as the P line holds them; model: the query
// moved into the template's frame (null for a weak template).
std::string aligned_residues_text(const TransferChain& query, const Chain& templ, const std::string (&lines)[3],
                                  const Molecule* model) {
  std::string out;
  char buf[64];
  for (const AlignedPair& p : aligned_pairs(lines, query.pos.seq, templ.as_template.pos.seq, nullptr)) {
    const int r = p.query < static_cast<int>(query.residues.size()) ? query.residues[p.query] : -1;
    if (r < 0) continue;
    double ca = -1;
    if (const double* x = model && r < model->nres ? model_ca(*model, r) : nullptr) {
      const auto& t = templ.ca[p.templ];
      ca = std::sqrt(distance2(x, t.data()));
    }
    snprintf(buf, sizeof buf, "%s%d:%d:%d:%.2f", out.empty() ? "" : ",", r, p.templ, p.close ? 1 : 0, ca);
    out += buf;
  }
  return "P\t" + (out.empty() ? std::string("-") : out) + "\n";
}

// Rigid models of moving or bent relatives place a real interface off even
// where the fold is right: the query refitted onto the template's residues
// near its RNA only (aligned CA pairs whose template residue lies within
// far_distance of it; at least six, else left as TMalign placed it), and
// each query residue's nearest distance to the RNA in that local fit, as the
// L line holds it. The model's query atoms are moved.
std::string local_fit_text(const TransferChain& query, const Chain& templ, const std::string (&lines)[3],
                           Molecule& model, int nquery) {
  std::vector<Point> x, y;
  for (const AlignedPair& p : aligned_pairs(lines, query.pos.seq, templ.as_template.pos.seq, nullptr)) {
    const int r = p.query < static_cast<int>(query.residues.size()) ? query.residues[p.query] : -1;
    if (r < 0 || r >= nquery || !(templ.contacts[p.templ].distance < far_distance)) continue;
    if (const double* c = model_ca(model, r)) {
      x.push_back({c[0], c[1], c[2]});
      y.push_back(templ.ca[p.templ]);
    }
  }
  if (x.size() >= 6) {
    const RigidMotion m = superpose(x, y).motion;
    for (int r = 0; r < nquery; ++r)
      for (int ia = 0; ia < model.natm[r]; ++ia)
        if (model.isxyz[r][ia]) {
          double* c = model.xyz[r][ia];
          const Point moved = m.apply({c[0], c[1], c[2]});
          c[0] = moved[0], c[1] = moved[1], c[2] = moved[2];
        }
  }
  return "L\t" + near_text(nearest_to_rna(model, nquery)) + "\n";
}

std::string evaluate_query(const Setup& s, int qi, bool check) {
  const Chain& qc = s.chains[qi];
  Query q;
  const std::string why = load_query(protein_path(s, qc.row.name), q);
  if (!why.empty()) return "X\t" + qc.row.name + "\t" + why + "\n";
  const int nres = q.mol->nres;
  const TransferChain as_query = query_chain(read_text(q.align_path), *q.mol);
  s.potential->load_without(left_out_entries(s, qi));

  std::string out;
  size_t nmissing = 0, nfailed = 0, nbad = 0, nmessages = 0, ntemplates = 0;
  const MessageSink count = [&nmessages](std::string_view) { ++nmessages; };
  std::string hits, weak;
  std::vector<Hit> for_check;
  std::map<std::string, std::pair<double, std::vector<int>>> mine;
  char buf[512];
  std::vector<int> candidates = templates_of(s, qi);
  const int k_best = s.prefilter < 0 ? prefilter_count(-1, false, read_ca_trace(q.align_path).size()) : s.prefilter;
  if (k_best > 0) {
    // Only what rnapredict's prefilter would send to TMalign.
    std::vector<std::string> names;
    for (int ti : candidates) names.push_back(s.chains[ti].row.name);
    size_t nleft = 0;
    const std::vector<std::string> kept = prefilter_templates(q, s.libdir, names, k_best, s.prefilter_score, 1, &nleft);
    const std::set<std::string> keep(kept.begin(), kept.end());
    std::vector<int> k;
    for (int ti : candidates)
      if (keep.count(s.chains[ti].row.name)) k.push_back(ti);
    candidates = std::move(k);
  }
  for (int ti : candidates) {
    const Chain& tc = s.chains[ti];
    ++ntemplates;
    const auto it = s.pairs.find({qc.row.name, tc.row.name});
    if (it == s.pairs.end()) {
      if (table_holds(qc.as_template.pos.keys.size(), tc.as_template.pos.keys.size())) ++nmissing;
      continue;
    }
    const PairRow& r = it->second;
    if (r.failed) {
      ++nfailed;
      continue;
    }
    if (r.aln.tm < tm_threshold) {
      // Below the threshold only the alignment speaks, as in rnapredict.
      if (r.aln.tm >= weak_tm && !r.aln.alignment[0].empty()) {
        const std::vector<int> t = hit_transfer(as_query, tc.as_template, r.aln.alignment, false, nullptr);
        snprintf(buf, sizeof buf, "W\t%s\t%.17g\t%.17g\t", tc.row.name.c_str(), r.aln.tm, r.tm_template);
        weak += buf + list_text(t) + "\n";
        weak += aligned_residues_text(as_query, tc, r.aln.alignment, nullptr);
      }
      continue;
    }
    std::string bad;
    std::unique_ptr<Molecule> m =
        build_model(q, join_path(join_path(s.libdir, "rna"), tc.row.name + ".pdb"), r.aln, &bad, count);
    if (!m) {
      fprintf(stderr, "loo_sites: %s on %s: %s; left out\n", qc.row.name.c_str(), tc.row.name.c_str(), bad.c_str());
      continue;
    }
    HitEvidence h = model_evidence(*m, nres, r.aln.tm, clash_cutoffs[1]);
    const std::vector<ClosePair> pairs = close_pairs(*m, nres, clash_cutoffs[nclash - 1]);
    double tolerant[nclash], trimmed[nclash];
    for (int c = 0; c < nclash; ++c) {
      tolerant[c] = c == 1 ? h.tolerant_energy : energy_without_close_pairs(h.energy, pairs, clash_cutoffs[c]);
      const std::vector<int> clashing = clashing_residues(pairs, clash_cutoffs[c]);
      trimmed[c] = clashing.empty() ? h.energy : energy_without_residues(*m, clashing);
    }
    // Farther than the product keeps, for the distance terms tried.
    h.nearest = nearest_to_rna(*m, nres);
    std::string aln_why;
    h.transfer = hit_transfer(as_query, tc.as_template, r.aln.alignment, false, &aln_why);
    const bool aln_ok = aln_why.empty();
    if (!aln_ok) ++nbad;
    const std::vector<int> transfer_close = hit_transfer(as_query, tc.as_template, r.aln.alignment, true, nullptr);
    snprintf(buf, sizeof buf, "H\t%s\t%.5f\t%.5f\t%s\t%.4f\t%s\t%.17g\t%d\t%d", tc.row.name.c_str(), r.aln.tm,
             r.tm_template, r.aln.rmsd.c_str(), r.aln.seq_id, r.aln.aligned.c_str(), h.energy, h.contact_pairs,
             h.nclashing);
    hits += buf;
    for (double v : tolerant) snprintf(buf, sizeof buf, "\t%.17g", v), hits += buf;
    for (double v : trimmed) snprintf(buf, sizeof buf, "\t%.17g", v), hits += buf;
    hits += std::string("\t") + (aln_ok ? "1" : "0") + "\t" + list_text(h.contact) + "\t" + list_text(h.transfer) +
            "\t" + list_text(transfer_close) + "\t" + near_text(h.nearest) + "\n";
    hits += aligned_residues_text(as_query, tc, r.aln.alignment, m.get());
    hits += local_fit_text(as_query, tc, r.aln.alignment, *m, nres);
    if (check) {
      for_check.push_back({tc.row.name, r.aln, 0.0, {}, {}, 0.0, {}});
      mine[tc.row.name] = {h.energy, h.contact};
    }
  }
  snprintf(buf, sizeof buf, "Q\t%s\t%d\t%zu\t%zu\t%zu\t%zu\t%zu\n", qc.row.name.c_str(), nres, ntemplates, nmissing,
           nfailed, nbad, nmessages);
  out += buf;
  out += "R";
  for (int ir = 0; ir < nres; ++ir) out += (ir ? " " : "\t") + residue_label(q, ir);
  out += "\nN";
  const std::vector<std::vector<int>> neighbours = residue_neighbours(*q.mol);
  for (int ir = 0; ir < nres; ++ir) out += (ir ? " " : "\t") + list_text(neighbours[ir]);
  out += "\n" + hits + weak;
  if (check) {
    // rnapredict's own scoring of the same hits, with the same potential.
    size_t nmismatch = 0;
    const std::vector<Hit> scored = score_hits(q, s.libdir, for_check);
    for (const Hit& h : scored) {
      const auto m = mine.find(h.name);
      if (m == mine.end() || m->second.first != h.energy || m->second.second != h.binding) {
        ++nmismatch;
        fprintf(stderr, "loo_sites: check: %s on %s differs from rnapredict's scoring\n", qc.row.name.c_str(),
                h.name.c_str());
      }
    }
    nmismatch += mine.size() - scored.size();
    snprintf(buf, sizeof buf, "C\t%zu\t%zu\n", scored.size(), nmismatch);
    out += buf;
  }
  return out;
}

// Runs the queries on nworkers processes, each taking the next query as it
// finishes one; returns each query's text in the order given.
std::vector<std::string> run_workers(const Setup& s, const std::vector<int>& queries, int nworkers, int ncheck) {
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) die("loo_sites: cannot map memory for the workers: %s\n", strerror(errno));
  auto* next = new (shared) std::atomic<int>(0);
  const int n = static_cast<int>(queries.size());
  nworkers = std::max(1, std::min(nworkers, n));
  const std::string base = (fs::temp_directory_path() / ("loo_sites." + std::to_string(getpid()))).string();
  std::vector<pid_t> pids;
  fflush(stdout);
  fflush(stderr);
  for (int w = 0; w < nworkers; ++w) {
    const pid_t pid = fork();
    if (pid < 0) die("loo_sites: cannot start a worker: %s\n", strerror(errno));
    if (pid == 0) {
      // The reader's messages about hundreds of files are summed up at the end.
      FILE* log = fopen((base + "." + std::to_string(w) + ".log").c_str(), "w");
      if (log) dup2(fileno(log), STDERR_FILENO);
      FILE* out = fopen((base + "." + std::to_string(w)).c_str(), "w");
      if (!out) _exit(1);
      for (int i; (i = next->fetch_add(1)) < n;) {
        const std::string text = evaluate_query(s, queries[i], i < ncheck);
        if (fprintf(out, "#%d\n%s", i, text.c_str()) < 0) _exit(1);
      }
      _exit(fclose(out) == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  const auto start = std::chrono::steady_clock::now();
  const bool tty = isatty(STDERR_FILENO);
  size_t running = pids.size();
  bool failed = false;
  while (running > 0) {
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done > 0) {
      --running;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = true;
      continue;
    }
    if (done < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (tty)
      fprintf(stderr, "\rloo_sites: %d/%d queries, %.0f s", std::min(next->load(), n), n,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (tty) fputs("\r\033[K", stderr);
  std::map<std::string, size_t> said;
  for (int w = 0; w < nworkers; ++w) {
    const std::string path = base + "." + std::to_string(w) + ".log";
    for_each_line(read_text(path), [&](std::string_view line) {
      if (!line.empty()) ++said[std::string(line)];
    });
    fs::remove(path);
  }
  size_t shown = 0;
  for (const auto& [line, n] : said)
    if (++shown <= 12) fprintf(stderr, "loo_sites: the workers said %zu times: %s\n", n, line.c_str());
  if (said.size() > 12) fprintf(stderr, "loo_sites: and %zu other messages\n", said.size() - 12);
  if (failed) die("loo_sites: a worker failed\n");
  std::vector<std::string> texts(queries.size());
  for (int w = 0; w < nworkers; ++w) {
    const std::string path = base + "." + std::to_string(w);
    const std::string text = read_text(path);
    fs::remove(path);
    size_t at = 0;
    while (at < text.size()) {
      const size_t nl = text.find('\n', at);
      const int i = atoi(text.c_str() + at + 1);
      const size_t end = std::min(text.find("\n#", nl), text.size());
      texts[i] = text.substr(nl + 1, end - nl);
      at = end + 1;
    }
  }
  munmap(shared, sizeof(std::atomic<int>));
  return texts;
}

// ---------------------------------------------------------------------------
// The evidence read back.

// A query residue aligned to a template position, as the residue-type
// terms see it.
struct AlignedResidue {
  int res = 0;
  bool close = false, bound = false;
  char query_type = 'X', template_type = 'X';
  float ca = -1;        // between the two CA atoms in the model; -1: none
  float rna = 1e9;      // the template residue's distance to its own RNA (to far_distance)
  int rna_pairs = 0;    // its heavy-atom pairs with the RNA within 4.5 A
  float local = 0;      // the share of close pairs among the alignment's pairs within 3 of it
};

struct HitRow {
  std::string templ;
  HitEvidence ev;
  std::vector<AlignedResidue> aligned;
  double tm_template = 0, seq_id = 0;
  double tolerant[nclash] = {}, trimmed[nclash] = {};
  std::vector<int> transfer_close;
  bool aln_ok = true;
  std::vector<std::pair<int, double>> local_near;  // the L line
};

struct QueryRow {
  int chain = -1;
  int nres = 0;
  std::vector<std::string> labels;
  std::vector<std::vector<int>> neighbours;
  std::vector<char> truth;
  int unmatched = 0;  // true labels that are no residue of the chain: false negatives
  size_t ntemplates = 0, nmissing = 0, nfailed = 0, nbad = 0;
  size_t nmessages = 0;  // the reader's about the templates' RNA: atoms the type library lacks
  std::vector<HitRow> hits;
  std::vector<WeakEvidence> weak;
  std::vector<std::string> weak_templates;
  std::vector<std::vector<AlignedResidue>> weak_aligned;
  double best_tm = 0;  // 0: no hit
  long nchecked = -1, nmismatch = 0;
  bool has_hit() const { return !hits.empty(); }
};

// Every chain weighs in a fit as much as one of 300 residues, whatever its
// length: long chains must not outvote short ones.
double chain_weight(const QueryRow& q) { return 300.0 / std::max(q.nres, 1); }

// The residues of the chains a fit trains on: rows_of(i) gives chain i's
// rows (moved from when it returns them by value), each residue labelled by
// its truth and weighed by chain_weight.
struct TrainingRows {
  Rows x;
  std::vector<char> y;
  std::vector<double> w;
};
template <class Take, class RowsOf>
TrainingRows training_rows(const std::vector<QueryRow>& qs, const Take& take, const RowsOf& rows_of) {
  TrainingRows t;
  for (size_t i = 0; i < qs.size(); ++i) {
    if (!take(i)) continue;
    for (auto& row : rows_of(i)) t.x.push_back(std::move(row));
    t.y.insert(t.y.end(), qs[i].truth.begin(), qs[i].truth.end());
    t.w.insert(t.w.end(), qs[i].nres, chain_weight(qs[i]));
  }
  return t;
}

std::vector<int> parse_list(const std::string& s) {
  std::vector<int> v;
  if (s == "-") return v;
  for (const std::string& x : split_at(s, ',')) v.push_back(atoi(x.c_str()));
  return v;
}

// The P line of a hit onto template t.
std::vector<AlignedResidue> parse_aligned(const std::string& text, const Setup& s, int t, const QueryRow& q) {
  std::vector<AlignedResidue> out;
  if (text == "-" || t < 0) return out;
  const Chain& c = s.chains[t];
  for (const std::string& x : split_at(text, ',')) {
    AlignedResidue a;
    int j = 0, close = 0;
    if (sscanf(x.c_str(), "%d:%d:%d:%f", &a.res, &j, &close, &a.ca) != 4) continue;
    if (j < 0 || static_cast<size_t>(j) >= c.as_template.pos.seq.size()) continue;
    a.close = close != 0;
    a.bound = c.as_template.bound[j] != 0;
    a.template_type = c.as_template.pos.seq[j];
    if (a.res >= 0 && static_cast<size_t>(a.res) < q.labels.size() && !q.labels[a.res].empty())
      a.query_type = q.labels[a.res][0];
    a.rna = static_cast<float>(std::min(c.contacts[j].distance, 1e9));
    a.rna_pairs = c.contacts[j].contact_pairs;
    out.push_back(a);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    int n = 0, nclose = 0;
    for (size_t k = i >= 3 ? i - 3 : 0; k <= i + 3 && k < out.size(); ++k) ++n, nclose += out[k].close;
    out[i].local = static_cast<float>(nclose) / static_cast<float>(n);
  }
  return out;
}

bool parse_query(const std::string& text, const Setup& s, QueryRow& q, std::string* why) {
  std::istringstream in(text);
  char last = 0;  // the kind of the last H or W line
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = split_at(line, '\t');
    if (f[0] == "X") {
      *why = line;
      return false;
    }
    if (f[0] == "Q" && f.size() == 8) {
      const auto it = s.index_of.find(f[1]);
      if (it == s.index_of.end()) return *why = "unknown chain " + f[1], false;
      q.chain = it->second;
      q.nres = atoi(f[2].c_str());
      q.ntemplates = strtoul(f[3].c_str(), nullptr, 10);
      q.nmissing = strtoul(f[4].c_str(), nullptr, 10);
      q.nfailed = strtoul(f[5].c_str(), nullptr, 10);
      q.nbad = strtoul(f[6].c_str(), nullptr, 10);
      q.nmessages = strtoul(f[7].c_str(), nullptr, 10);
    } else if (f[0] == "R") {
      if (f.size() > 1)
        for (std::string_view w : split_words(f[1])) q.labels.emplace_back(w);
    } else if (f[0] == "N") {
      if (f.size() > 1)
        for (std::string_view w : split_words(f[1])) q.neighbours.push_back(parse_list(std::string(w)));
    } else if (f[0] == "H" && f.size() == 21) {
      HitRow h;
      h.templ = f[1];
      h.ev.tm = atof(f[2].c_str());
      h.tm_template = atof(f[3].c_str());
      h.seq_id = atof(f[5].c_str());
      h.ev.energy = strtod(f[7].c_str(), nullptr);
      h.ev.contact_pairs = atoi(f[8].c_str());
      h.ev.nclashing = atoi(f[9].c_str());
      for (int c = 0; c < nclash; ++c) {
        h.tolerant[c] = strtod(f[10 + c].c_str(), nullptr);
        h.trimmed[c] = strtod(f[13 + c].c_str(), nullptr);
      }
      h.ev.tolerant_energy = h.tolerant[1];
      h.ev.trimmed_energy = h.trimmed[1];
      h.aln_ok = f[16] == "1";
      h.ev.contact = parse_list(f[17]);
      h.ev.transfer = parse_list(f[18]);
      h.transfer_close = parse_list(f[19]);
      h.ev.nearest = parse_near(f[20]);
      q.hits.push_back(std::move(h));
      last = 'H';
    } else if (f[0] == "W" && f.size() == 5) {
      q.weak.push_back({strtod(f[2].c_str(), nullptr), strtod(f[3].c_str(), nullptr), parse_list(f[4])});
      q.weak_templates.push_back(f[1]);
      q.weak_aligned.emplace_back();
      last = 'W';
    } else if (f[0] == "P" && f.size() == 2 && last) {
      const std::string& name = last == 'H' ? q.hits.back().templ : q.weak_templates.back();
      const auto t = s.index_of.find(name);
      (last == 'H' ? q.hits.back().aligned : q.weak_aligned.back()) =
          parse_aligned(f[1], s, t == s.index_of.end() ? -1 : t->second, q);
      last = 0;
    } else if (f[0] == "L" && f.size() == 2 && !q.hits.empty()) {
      q.hits.back().local_near = parse_near(f[1]);
    } else if (f[0] == "C" && f.size() == 3) {
      q.nchecked = atol(f[1].c_str());
      q.nmismatch = atol(f[2].c_str());
    } else {
      return *why = "not a line of the evidence: " + line, false;
    }
  }
  if (q.chain < 0 || static_cast<int>(q.labels.size()) != q.nres || static_cast<int>(q.neighbours.size()) != q.nres)
    return *why = "an incomplete query", false;
  const std::set<std::string>& truth = s.chains[q.chain].row.binding;
  q.truth.assign(q.nres, 0);
  int found = 0;
  for (int r = 0; r < q.nres; ++r)
    if (truth.count(q.labels[r])) q.truth[r] = 1, ++found;
  q.unmatched = static_cast<int>(truth.size()) - found;
  for (const HitRow& h : q.hits) q.best_tm = std::max(q.best_tm, h.ev.tm);
  return true;
}

// ---------------------------------------------------------------------------
// Methods of template evidence: a ranking, a source of residues, a top-1
// model or a consensus.

// Sources: "transfer:" maps through the pairs TMalign marks close only;
// "wide" takes the residues within wide_contact of the RNA in the model.
constexpr int nsource = 6;
const char* const source_names[nsource] = {"contact", "transfer", "transfer:", "both", "agreed", "wide"};
Source source_of(int s) {
  static const Source m[nsource] = {Source::contact, Source::transfer, Source::transfer,
                                    Source::both,    Source::agreed,   Source::wide};
  return m[s];
}

struct RankSpec {
  const char* name;
  Ranking rank;
  int clash;  // which cutoff the clash-tolerant energies take
};
const RankSpec rank_specs[] = {
    {"TM-score", Ranking::tm, 1},
    {"energy", Ranking::energy, 1},
    {"energy/contact", Ranking::energy_per_contact, 1},
    {"tolerant 2.5", Ranking::tolerant, 0},
    {"tolerant 3.0", Ranking::tolerant, 1},
    {"tolerant 3.5", Ranking::tolerant, 2},
    {"trimmed 2.5", Ranking::trimmed, 0},
    {"trimmed 3.0", Ranking::trimmed, 1},
    {"trimmed 3.5", Ranking::trimmed, 2},
    {"combined", Ranking::combined, 1},
};
constexpr int nrank = sizeof rank_specs / sizeof rank_specs[0];

// A query's hits as one method sees them.
std::vector<HitEvidence> view(const QueryRow& q, int clash, int source) {
  std::vector<HitEvidence> v;
  v.reserve(q.hits.size());
  for (const HitRow& h : q.hits) {
    v.push_back(h.ev);
    v.back().tolerant_energy = h.tolerant[clash];
    v.back().trimmed_energy = h.trimmed[clash];
    if (source == 2) v.back().transfer = h.transfer_close;
  }
  return v;
}

Confusion confusion(const QueryRow& q, const std::vector<char>& predicted) {
  Confusion c;
  for (int r = 0; r < q.nres; ++r) c.add(predicted[r], q.truth[r]);
  c.fn += q.unmatched;
  return c;
}

Confusion confusion_of(const QueryRow& q, const std::vector<int>& residues) {
  std::vector<char> p(q.nres, 0);
  for (int r : residues)
    if (r >= 0 && r < q.nres) p[r] = 1;
  return confusion(q, p);
}

// The consensus grid: k hits, the weight's power, the threshold.
const int grid_k[] = {1, 2, 3, 4, 5, 7, 10, 15, 20, 30, 0};
const double grid_power[] = {0, 1, 2, 4, 8};
constexpr int nk = sizeof grid_k / sizeof grid_k[0];
constexpr int npower = sizeof grid_power / sizeof grid_power[0];
constexpr int ntheta = 19;  // 0.05 .. 0.95
double theta_of(int t) { return 0.05 * (t + 1); }
constexpr int ngrid = nk * npower * ntheta;

struct ConsensusParams {
  int k = 1;
  double power = 0, theta = 0.5;
};
ConsensusParams params_of(int cell) {
  return {grid_k[cell / (npower * ntheta)], grid_power[cell / ntheta % npower], theta_of(cell % ntheta)};
}

// Per query with a hit, the MCC of every cell of the grid.
std::vector<std::vector<float>> grid_mcc(const std::vector<QueryRow>& qs, Ranking rank, int clash, int source,
                                         const std::vector<RankWeights>& w_of_query) {
  std::vector<std::vector<float>> out(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) {
    const QueryRow& q = qs[i];
    if (!q.has_hit()) continue;
    out[i].assign(ngrid, 0.0f);
    const std::vector<HitEvidence> hits = view(q, clash, source);
    const RankWeights& w = w_of_query[i];
    const std::vector<int> order = rank_hits(hits, rank, q.nres, w);
    for (int a = 0; a < nk; ++a)
      for (int b = 0; b < npower; ++b) {
        if (grid_k[a] == 1 && b > 0) {  // one hit: the power changes nothing
          std::copy_n(out[i].begin() + a * npower * ntheta, ntheta, out[i].begin() + (a * npower + b) * ntheta);
          continue;
        }
        const std::vector<double> c = consensus(hits, order, rank, q.nres, source_of(source), grid_k[a],
                                                grid_power[b], w);
        // Residues by the highest threshold they pass.
        double tp[ntheta + 1] = {}, fp[ntheta + 1] = {};
        double npos = q.unmatched;
        for (int r = 0; r < q.nres; ++r) {
          npos += q.truth[r];
          const int m = std::min(ntheta, static_cast<int>(std::floor((c[r] + 1e-9) / 0.05)));
          if (m > 0) (q.truth[r] ? tp : fp)[m] += 1;
        }
        const double n = q.nres + q.unmatched;
        double ctp = 0, cfp = 0;
        for (int t = ntheta - 1; t >= 0; --t) {
          ctp += tp[t + 1], cfp += fp[t + 1];
          Confusion cf{ctp, cfp, npos - ctp, n - npos - cfp};
          out[i][(a * npower + b) * ntheta + t] = static_cast<float>(cf.mcc());
        }
      }
  }
  return out;
}

int best_cell(const std::vector<std::vector<float>>& g, const std::function<bool(size_t)>& use) {
  std::vector<double> sum(ngrid, 0.0);
  for (size_t i = 0; i < g.size(); ++i)
    if (!g[i].empty() && use(i))
      for (int c = 0; c < ngrid; ++c) sum[c] += g[i][c];
  return static_cast<int>(std::max_element(sum.begin(), sum.end()) - sum.begin());
}

// The combined ranking fitted on some queries: least squares of each hit's
// MCC on rank_terms within its query (terms and MCC less the query's means,
// every query weighing the same), the bias putting the scores on the MCC's scale.
RankWeights fit_ranking(const std::vector<QueryRow>& qs, const std::function<bool(size_t)>& use, int source) {
  Rows x;
  std::vector<double> y, w;
  std::vector<double> raw_mean(nrank_terms, 0.0);
  double ymean = 0, wsum = 0;
  for (size_t i = 0; i < qs.size(); ++i) {
    if (!use(i)) continue;
    const std::vector<HitEvidence> hits = view(qs[i], 1, source);
    Rows qx;
    std::vector<double> qy;
    for (const HitEvidence& h : hits) {
      if (h.contact.empty()) continue;
      const auto t = rank_terms(h, qs[i].nres);
      qx.emplace_back(t.begin(), t.end());
      qy.push_back(confusion_of(qs[i], predicted_residues(h, source_of(source))).mcc());
    }
    if (qx.empty()) continue;
    std::vector<double> mx(nrank_terms, 0.0);
    double my = 0;
    for (size_t h = 0; h < qx.size(); ++h) {
      for (int k = 0; k < nrank_terms; ++k) mx[k] += qx[h][k] / qx.size();
      my += qy[h] / qx.size();
    }
    for (size_t h = 0; h < qx.size(); ++h) {
      std::vector<double> d(nrank_terms);
      for (int k = 0; k < nrank_terms; ++k) d[k] = qx[h][k] - mx[k];
      x.push_back(d);
      y.push_back(qy[h] - my);
      w.push_back(1.0 / qx.size());
      for (int k = 0; k < nrank_terms; ++k) raw_mean[k] += qx[h][k] / qx.size();
      ymean += qy[h] / qx.size();
      wsum += 1.0 / qx.size();
    }
  }
  RankWeights rw;
  if (x.empty()) return rw;
  // Standardised terms, so that one ridge suits them all.
  std::vector<double> sd(nrank_terms, 0.0);
  for (size_t r = 0; r < x.size(); ++r)
    for (int k = 0; k < nrank_terms; ++k) sd[k] += w[r] * x[r][k] * x[r][k] / wsum;
  for (double& v : sd) v = v > 0 ? std::sqrt(v) : 1.0;
  for (auto& row : x)
    for (int k = 0; k < nrank_terms; ++k) row[k] /= sd[k];
  const std::vector<double> beta = fit_least_squares(x, y, w, 1e-3 * wsum);
  rw.bias = ymean / wsum;
  for (int k = 0; k < nrank_terms; ++k) {
    rw.w[k] = beta[k] / sd[k];
    rw.bias -= rw.w[k] * raw_mean[k] / wsum;
  }
  return rw;
}

// Calls f(0) .. f(n - 1) on nthreads threads. What runs here reads the
// evidence only, never the potential, so threads may share it.
void for_each_query(size_t n, int nthreads, const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < nthreads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

// ---------------------------------------------------------------------------
// Reports.

struct Scores {
  std::vector<double> mcc, precision, recall;
  size_t npredicted = 0;
  void add(const Confusion& c) {
    mcc.push_back(c.mcc());
    if (c.tp + c.fp > 0) precision.push_back(c.precision()), ++npredicted;
    recall.push_back(c.recall());
  }
};

// Per query, what a method predicted.
using Outcome = std::vector<Confusion>;

const char* const bin_names[4] = {"none", "0.40-0.50", "0.50-0.70", ">=0.70"};
int tm_bin(double tm) { return tm <= 0 ? 0 : tm < 0.5 ? 1 : tm < 0.7 ? 2 : 3; }

void print_scores_line(const char* what, const Scores& s) {
  printf("  %-22s %5zu  %7.3f  %7.3f  %7.3f  %7.3f  %7.1f%%\n", what, s.mcc.size(), mean(s.mcc), median(s.mcc),
         mean(s.precision), mean(s.recall), s.mcc.empty() ? 0.0 : 100.0 * s.npredicted / s.mcc.size());
}

void print_detail(const char* title, const std::vector<QueryRow>& qs, const Outcome& o, const Setup& s) {
  printf("\n%s\n  %-22s %5s  %7s  %7s  %7s  %7s  %8s\n", title, "queries", "n", "meanMCC", "medMCC", "prec", "recall",
         "coverage");
  Scores all, with, bins[4], folds[5];
  for (size_t i = 0; i < qs.size(); ++i) {
    all.add(o[i]);
    if (qs[i].has_hit()) with.add(o[i]);
    bins[tm_bin(qs[i].best_tm)].add(o[i]);
    folds[s.chains[qs[i].chain].fold].add(o[i]);
  }
  print_scores_line("all", all);
  print_scores_line("with a template", with);
  for (int b = 0; b < 4; ++b) print_scores_line((std::string("best TM ") + bin_names[b]).c_str(), bins[b]);
  std::vector<double> fold_means;
  for (int f = 0; f < 5; ++f) {
    print_scores_line(("fold " + std::to_string(f)).c_str(), folds[f]);
    fold_means.push_back(mean(folds[f].mcc));
  }
  printf("  fold spread of the mean MCC: %.3f to %.3f\n", *std::min_element(fold_means.begin(), fold_means.end()),
         *std::max_element(fold_means.begin(), fold_means.end()));
}

// ---------------------------------------------------------------------------
// The template methods compared.

struct MethodResult {
  std::string name;
  int rank = 0, source = 0;
  bool consensus = false;
  Outcome outcome;            // out of fold
  double train_score[5] = {};  // mean MCC on the training folds of each fold, with the fold's fit
  double all_score = 0;       // fitted on all chains
  ConsensusParams all_params;
  RankWeights all_weights;
  ConsensusParams fold_params[5];
  RankWeights fold_weights[5];
};

struct Context {
  const Setup* s;
  const std::vector<QueryRow>* qs;
  std::vector<int> fold;  // per query
};

Outcome predict_with(const Context& cx, Ranking rank, int clash, int source, const std::vector<RankWeights>& w,
                     const std::vector<ConsensusParams>& p) {
  Outcome o(cx.qs->size());
  for (size_t i = 0; i < cx.qs->size(); ++i) {
    const QueryRow& q = (*cx.qs)[i];
    if (!q.has_hit()) {
      o[i] = confusion_of(q, {});
      continue;
    }
    const std::vector<HitEvidence> hits = view(q, clash, source);
    const std::vector<int> order = rank_hits(hits, rank, q.nres, w[i]);
    const std::vector<double> c = consensus(hits, order, rank, q.nres, source_of(source), p[i].k, p[i].power, w[i]);
    std::vector<char> pred(q.nres);
    for (int r = 0; r < q.nres; ++r) pred[r] = c[r] + 1e-9 >= p[i].theta;
    o[i] = confusion(q, pred);
  }
  return o;
}

// A ranking and a source, as its top-1 model and as the consensus of its
// best hits.
std::vector<MethodResult> evaluate_methods(const Context& cx, int ri, int source) {
  const RankSpec& rs = rank_specs[ri];
  const std::vector<QueryRow>& qs = *cx.qs;
  const int top1 = 9;  // k = 1, power 0, threshold 0.5
  std::vector<MethodResult> out(2);
  for (int c = 0; c < 2; ++c) {
    out[c].name = std::string(rs.name) + " / " + source_names[source] + (c ? " / consensus" : " / top 1");
    out[c].rank = ri, out[c].source = source, out[c].consensus = c == 1;
  }
  std::vector<std::vector<float>> fixed;
  if (rs.rank != Ranking::combined) fixed = grid_mcc(qs, rs.rank, rs.clash, source, std::vector<RankWeights>(qs.size()));
  // fold 5: all chains
  for (int f = 0; f <= 5; ++f) {
    const auto use = [&](size_t i) { return f == 5 || cx.fold[i] != f; };
    RankWeights rw;
    std::vector<std::vector<float>> fitted;
    if (rs.rank == Ranking::combined) {
      rw = fit_ranking(qs, use, source);
      fitted = grid_mcc(qs, rs.rank, rs.clash, source, std::vector<RankWeights>(qs.size(), rw));
    }
    const auto& g = rs.rank == Ranking::combined ? fitted : fixed;
    for (int c = 0; c < 2; ++c) {
      const int cell = c ? best_cell(g, use) : top1;
      double sum = 0;
      size_t n = 0;
      for (size_t i = 0; i < qs.size(); ++i)
        if (use(i)) sum += g[i].empty() ? 0.0 : g[i][cell], ++n;
      MethodResult& m = out[c];
      if (f == 5) {
        m.all_weights = rw, m.all_params = params_of(cell), m.all_score = n ? sum / n : 0;
      } else {
        m.fold_weights[f] = rw, m.fold_params[f] = params_of(cell), m.train_score[f] = n ? sum / n : 0;
      }
    }
  }
  for (MethodResult& m : out) {
    std::vector<RankWeights> w(qs.size());
    std::vector<ConsensusParams> p(qs.size());
    for (size_t i = 0; i < qs.size(); ++i) w[i] = m.fold_weights[cx.fold[i]], p[i] = m.fold_params[cx.fold[i]];
    m.outcome = predict_with(cx, rs.rank, rs.clash, source, w, p);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The final combination: one probability per residue.

// Beyond the product's terms, the evaluation tries distances to the models'
// RNA as evidence: per residue, the consensus (weighed as the method's) of
// exp(-d / 4 A) and of d below 8, 10 and 12 A, the first-ranked model's
// exp(-d / 4 A), the neighbours' mean of the first, and its consensus over
// every hit.
constexpr int ndistance_features = 7;
const char* const distance_feature_names[ndistance_features] = {"near_exp", "near_8", "near_10", "near_12",
                                                                "top_near_exp", "neighbours_near_exp", "near_exp_all"};
// And what the alignment says about the transfer itself, per residue: the
// consensus (weighed as the method's) of a transfer from a template residue
// of an alike type (alike_residues), of the same type, through a pair marked
// close, weighed by the share of close pairs within 3 of it, by the fit of
// the two CA atoms in the model (1 within 1 A falling to 0 at 5 A); of the
// template residue's own distance to its RNA (1 within 4.5 A falling to 0 at
// 8 A, and exp(-d / 4 A)), of its contact pairs with it (to 20), of that
// distance's ramp for alike types; the weak templates' TM-weighted share
// of alike transfers and of the distance's ramp; the consensus of the
// model's contact weighed by the CA fit and by the local share of close
// pairs; over every hit at the threshold, TM-weighted, the share of
// transfers, of alike ones, of fitted ones, of the distance's ramp; and
// the same share of alike transfers over the weak templates and the hits.
// Then, bound or not, over the hits and the weak templates, TM-weighted: the
// share whose aligned residue is of the query residue's type, the share
// that align it at all, the first over the second (how conserved the
// position is among remote structural relatives), the share aligning a Lys
// or Arg, and the share aligning an alike type. Last, the consensus (weighed
// as the method's) of the local fit's contact (local_fit_text), within
// wide_contact, and of exp(-d / 4 A).
constexpr int nrestype_features = 26;
const char* const restype_feature_names[nrestype_features] = {
    "transfer_alike", "transfer_same",  "transfer_close", "transfer_local", "transfer_fit",    "template_near",
    "template_near_exp", "template_pairs", "template_near_alike", "weak_alike", "weak_template_near",
    "contact_fit", "contact_local", "all_transfer", "all_alike", "all_fit", "all_near", "all30_alike",
    "all30_same", "all30_aligned", "all30_conserved", "all30_positive", "all30_alike_any",
    "local_contact", "local_wide", "local_exp"};
constexpr int nfeature = ncall_features + ndistance_features + nrestype_features;
constexpr int fdistance = ncall_features, frestype = ncall_features + ndistance_features;
constexpr int fstructure = 1 + ntemplate_features;  // structure_logit

const char* feature_name(int k) {
  return k < fdistance   ? call_feature_names[k]
         : k < frestype ? distance_feature_names[k - fdistance]
                        : restype_feature_names[k - frestype];
}

double near_ramp(double d) { return std::clamp((near_distance - d) / (near_distance - contact_distance), 0.0, 1.0); }

// The terms of one aligned residue, in the order of restype_feature_names
// up to the weak ones.
constexpr int nhit_restype = 9;  // then the two weak ones
std::array<double, nhit_restype> aligned_terms(const AlignedResidue& a) {
  const bool alike = alike_residues(a.query_type, a.template_type);
  const double fit = a.ca < 0 ? 0.0 : std::clamp((5.0 - a.ca) / 4.0, 0.0, 1.0);
  return {a.bound && alike ? 1.0 : 0.0,
          a.bound && a.query_type == a.template_type ? 1.0 : 0.0,
          a.bound && a.close ? 1.0 : 0.0,
          a.bound ? a.local : 0.0,
          a.bound ? fit : 0.0,
          near_ramp(a.rna),
          std::exp(-a.rna / 4.0),
          std::min(a.rna_pairs, 20) / 20.0,
          alike ? near_ramp(a.rna) : 0.0};
}

std::vector<std::array<double, nrestype_features>> restype_features(const QueryRow& q,
                                                                    const std::vector<HitEvidence>& hits,
                                                                    const SiteMethod& m) {
  const int nquery = q.nres;
  std::vector<std::array<double, nrestype_features>> out(static_cast<size_t>(std::max(nquery, 0)),
                                                         std::array<double, nrestype_features>{});
  if (!hits.empty()) {
    const std::vector<int> order = rank_hits(hits, m.rank, nquery, m.weights);
    const std::vector<double> weights = consensus_weights(hits, order, m.rank, nquery, m.k, m.power, m.weights);
    double total = 0.0;
    for (size_t i = 0; i < weights.size(); ++i) {
      const HitEvidence& h = hits[order[i]];
      const double weight = weights[i];
      if (!(weight > 0)) continue;
      total += weight;
      std::vector<char> touched(out.size(), 0);
      for (int r : h.contact)
        if (r >= 0 && r < nquery) touched[r] = 1;
      for (const AlignedResidue& a : q.hits[order[i]].aligned) {
        if (a.res < 0 || a.res >= nquery) continue;
        const auto t = aligned_terms(a);
        for (int j = 0; j < nhit_restype; ++j) out[a.res][j] += weight * t[j];
        if (touched[a.res]) {
          out[a.res][11] += weight * (a.ca < 0 ? 0.0 : std::clamp((5.0 - a.ca) / 4.0, 0.0, 1.0));
          out[a.res][12] += weight * a.local;
        }
      }
    }
    if (total > 0)
      for (auto& f : out) {
        for (int j = 0; j < nhit_restype; ++j) f[j] /= total;
        f[11] /= total, f[12] /= total;
      }
    for (size_t i = 0; i < weights.size() && total > 0; ++i) {
      const double weight = weights[i] / total;
      if (!(weight > 0)) continue;
      for (const auto& [r, d] : q.hits[order[i]].local_near) {
        if (r < 0 || r >= nquery) continue;
        out[r][23] += weight * (d < contact_distance);
        out[r][24] += weight * (d < wide_contact);
        out[r][25] += weight * std::exp(-d / 4.0);
      }
    }
  }
  // Bound or not: how the relatives' residues agree with the query's.
  const auto conservation = [&](const std::vector<AlignedResidue>& aligned, double tm) {
    for (const AlignedResidue& a : aligned) {
      if (a.res < 0 || a.res >= nquery) continue;
      out[a.res][18] += tm * (a.query_type == a.template_type && a.query_type != 'X');
      out[a.res][19] += tm;
      out[a.res][21] += tm * (a.template_type == 'K' || a.template_type == 'R');
      out[a.res][22] += tm * alike_residues(a.query_type, a.template_type);
    }
  };
  double all_total = 0.0;
  for (size_t i = 0; i < q.hits.size(); ++i) {
    const double tm = q.hits[i].ev.tm;
    all_total += tm;
    conservation(q.hits[i].aligned, tm);
    for (const AlignedResidue& a : q.hits[i].aligned) {
      if (a.res < 0 || a.res >= nquery) continue;
      const auto t = aligned_terms(a);
      out[a.res][13] += tm * a.bound;
      out[a.res][14] += tm * t[0];
      out[a.res][15] += tm * t[4];
      out[a.res][16] += tm * t[5];
      out[a.res][17] += tm * t[0];
    }
  }
  double all30_total = all_total;
  for (size_t w = 0; w < q.weak.size(); ++w) {
    const double tm = q.weak[w].tm;
    if (!(tm >= weak_tm && tm < tm_threshold)) continue;
    all30_total += tm;
    conservation(q.weak_aligned[w], tm);
    for (const AlignedResidue& a : q.weak_aligned[w])
      if (a.res >= 0 && a.res < nquery) out[a.res][17] += tm * aligned_terms(a)[0];
  }
  for (auto& f : out) {
    for (int j = 13; j < 17 && all_total > 0; ++j) f[j] /= all_total;
    if (all30_total > 0) f[17] /= all30_total;
    f[20] = f[19] > 0 ? f[18] / f[19] : 0.0;
    if (all30_total > 0)
      for (int j : {18, 19, 21, 22}) f[j] /= all30_total;
  }
  double total = 0.0;
  for (size_t w = 0; w < q.weak.size(); ++w) {
    const double tm = q.weak[w].tm;
    if (!(tm >= weak_tm && tm < tm_threshold)) continue;
    total += tm;
    for (const AlignedResidue& a : q.weak_aligned[w]) {
      if (a.res < 0 || a.res >= nquery) continue;
      const auto t = aligned_terms(a);
      out[a.res][nhit_restype] += tm * t[0];
      out[a.res][nhit_restype + 1] += tm * t[5];
    }
  }
  if (total > 0)
    for (auto& f : out) f[nhit_restype] /= total, f[nhit_restype + 1] /= total;
  return out;
}

std::vector<std::array<double, ndistance_features>> distance_features(const std::vector<HitEvidence>& hits,
                                                                      const SiteMethod& m, int nquery,
                                                                      const std::vector<std::vector<int>>& neighbours) {
  std::vector<std::array<double, ndistance_features>> out(static_cast<size_t>(std::max(nquery, 0)),
                                                          std::array<double, ndistance_features>{});
  if (hits.empty()) return out;
  const std::vector<int> order = rank_hits(hits, m.rank, nquery, m.weights);
  for (int pass = 0; pass < 2; ++pass) {
    const std::vector<double> weights =
        consensus_weights(hits, order, m.rank, nquery, pass == 1 ? 0 : m.k, m.power, m.weights);
    double total = 0.0;
    std::vector<std::array<double, 4>> sum(out.size(), std::array<double, 4>{});
    for (size_t i = 0; i < weights.size(); ++i) {
      const HitEvidence& h = hits[order[i]];
      const double weight = weights[i];
      if (!(weight > 0)) continue;
      total += weight;
      for (const auto& [r, d] : h.nearest) {
        if (r < 0 || r >= nquery) continue;
        sum[r][0] += weight * std::exp(-d / 4.0);
        sum[r][1] += weight * (d < 8.0);
        sum[r][2] += weight * (d < 10.0);
        sum[r][3] += weight * (d < 12.0);
      }
    }
    if (total > 0)
      for (size_t r = 0; r < out.size(); ++r) {
        if (pass == 0)
          for (int j = 0; j < 4; ++j) out[r][j] = sum[r][j] / total;
        else
          out[r][6] = sum[r][0] / total;
      }
  }
  const HitEvidence& top = hits[order[0]];
  if (!top.contact.empty())
    for (const auto& [r, d] : top.nearest)
      if (r >= 0 && r < nquery) out[r][4] = std::exp(-d / 4.0);
  std::vector<double> e(out.size());
  for (size_t r = 0; r < out.size(); ++r) e[r] = out[r][0];
  const std::vector<double> ne = neighbour_mean(neighbours, e);
  for (size_t r = 0; r < out.size(); ++r) out[r][5] = ne[r];
  return out;
}

SiteMethod site_method(const MethodResult& m, const RankWeights& w, const ConsensusParams& p) {
  return {rank_specs[m.rank].rank, source_of(m.source), p.k, p.power, w};
}

// A query's feature rows under a method's fitted parameters.
std::vector<std::vector<double>> residue_features(const QueryRow& q, const SiteMethod& method, int clash, int source,
                                                  const std::vector<double>* structure) {
  const std::vector<HitEvidence> hits = view(q, clash, source);
  const std::vector<CallFeatures> x = call_features(template_features(hits, method, q.nres), method, structure,
                                                    q.neighbours, weak_features(q.weak, q.nres, q.has_hit()));
  const auto d = distance_features(hits, method, q.nres, q.neighbours);
  const auto t = restype_features(q, hits, method);
  std::vector<std::vector<double>> out;
  for (size_t r = 0; r < x.size(); ++r) {
    out.emplace_back(x[r].begin(), x[r].end());
    out.back().insert(out.back().end(), d[r].begin(), d[r].end());
    out.back().insert(out.back().end(), t[r].begin(), t[r].end());
  }
  return out;
}

std::string rule_text(const CallRule& rule) {
  char buf[160];
  if (rule.mcc_scale > 0)
    snprintf(buf, sizeof buf, "the most probable residues that give the highest MCC expected from %.2f x the "
             "probabilities, at least %.2f of them and one", rule.mcc_scale, rule.min_share);
  else if (rule.count > 0)
    snprintf(buf, sizeof buf, "the %.2f x (sum of the probabilities) most probable residues, at least %.2f of them "
             "and one", rule.count, rule.min_share);
  else if (rule.relative > 0)
    snprintf(buf, sizeof buf, "probability %.4f x the chain's highest or above, at least %.2f of the residues and one",
             rule.relative, rule.min_share);
  else
    snprintf(buf, sizeof buf, "probability %.4f or above, at least %.2f of the residues and one", rule.theta,
             rule.min_share);
  return buf;
}

const double grid_min_share[] = {0.0, 0.02, 0.04, 0.06, 0.08, 0.10, 0.15};
// Whether the call rules compared include thresholds relative to the chain's highest probability.
bool relative_rules = true;
// Whether they include the count that maximises the MCC the probabilities expect.
bool mcc_rules = true;
// Whether to compare the distance terms and the estimated-count call rule too.
bool distance_terms = false;
// Whether to compare the residue-type and alignment terms of the transfer.
bool restype_terms = false;

CallRule fit_rule(const std::vector<QueryRow>& qs, const std::vector<std::vector<double>>& prob,
                  const std::function<bool(size_t)>& use) {
  std::vector<std::vector<int>> order(qs.size());
  for (size_t i = 0; i < qs.size(); ++i)
    if (use(i)) order[i] = by_probability(prob[i]);
  std::vector<CallRule> rules;
  for (double share : grid_min_share) {
    for (int t = 1; t < 80; ++t) rules.push_back({0.0125 * t, 0.0, share});
    for (int c = 1; c <= 30; ++c) rules.push_back({0.0, 0.1 * c, share});
    for (int t = 1; t < 40 && relative_rules; ++t) rules.push_back({0.0, 0.0, share, 0.025 * t});
    for (int t = 1; t <= 30 && mcc_rules; ++t) rules.push_back({0.0, 0.0, share, 0.0, 0.1 * t});
  }
  CallRule best;
  double best_sum = -1e300;
  for (const CallRule& rule : rules) {
    double sum = 0;
    for (size_t i = 0; i < qs.size(); ++i)
      if (use(i)) sum += confusion(qs[i], call_residues(prob[i], order[i], rule)).mcc();
    if (sum > best_sum) best_sum = sum, best = rule;
  }
  return best;
}

// One call rule for the queries with a template and one for those without;
// split: one regression for each too.
struct Combination {
  std::vector<double> beta[2];  // [has_template]
  CallRule rule[2];
  double probability(const QueryRow& q, const std::vector<double>& x) const {
    return logistic(dot(beta[q.has_hit()], x));
  }
};

// Fits the logistic regression on the residues of the queries used, every
// query weighing the same, over the features kept.
Combination fit_combination(const std::vector<QueryRow>& qs, const std::vector<std::vector<std::vector<double>>>& x,
                            const std::vector<char>& keep, bool split, const std::function<bool(size_t)>& use) {
  Combination c;
  for (int with = 0; with < 2; ++with) {
    if (!split && with == 1) {
      c.beta[1] = c.beta[0];
      break;
    }
    Rows rows;
    std::vector<char> y;
    std::vector<double> w;
    for (size_t i = 0; i < qs.size(); ++i) {
      if (!use(i) || (split && qs[i].has_hit() != (with == 1))) continue;
      for (int r = 0; r < qs[i].nres; ++r) {
        std::vector<double> v;
        for (int k = 0; k < nfeature; ++k)
          if (keep[k]) v.push_back(x[i][r][k]);
        rows.push_back(std::move(v));
        y.push_back(qs[i].truth[r]);
        w.push_back(chain_weight(qs[i]));
      }
    }
    const std::vector<double> beta = fit_logistic(rows, y, w, 1.0);
    c.beta[with].assign(nfeature, 0.0);
    for (int k = 0, j = 0; k < nfeature; ++k)
      if (keep[k]) c.beta[with][k] = beta[j++];
  }
  std::vector<std::vector<double>> prob(qs.size());
  for (size_t i = 0; i < qs.size(); ++i)
    if (use(i)) {
      prob[i].resize(qs[i].nres);
      for (int r = 0; r < qs[i].nres; ++r) prob[i][r] = c.probability(qs[i], x[i][r]);
    }
  for (int with = 0; with < 2; ++with)
    c.rule[with] = fit_rule(qs, prob, [&](size_t i) { return use(i) && qs[i].has_hit() == (with == 1); });
  return c;
}

// ---------------------------------------------------------------------------

std::map<std::pair<std::string, std::string>, double> read_structure(const std::string& path, size_t* nrows) {
  std::map<std::pair<std::string, std::string>, double> out;
  std::ifstream in(path);
  if (!in) die("loo_sites: cannot read %s\n", path.c_str());
  int col = 3;
  *nrows = 0;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = split_at(line, '\t');
    if (!line.empty() && line[0] == '#') {
      for (size_t k = 0; k < f.size(); ++k)
        if (f[k] == "structure") col = static_cast<int>(k);
      continue;
    }
    if (f.size() <= static_cast<size_t>(col)) die("loo_sites: %s: short line %s\n", path.c_str(), line.c_str());
    out[{f[0], f[1]}] = atof(f[col].c_str());
    ++*nrows;
  }
  return out;
}

void export_query(const Run& run, const Setup& s, const std::vector<QueryRow>& qs) {
  const auto it = s.index_of.find(run.export_chain);
  if (it == s.index_of.end()) die("loo_sites: --export: no chain %s in the library\n", run.export_chain.c_str());
  const QueryRow* q = nullptr;
  for (const QueryRow& r : qs)
    if (r.chain == it->second) q = &r;
  if (!q) die("loo_sites: --export: %s is not among the queries evaluated\n", run.export_chain.c_str());
  const fs::path dir = run.export_dir;
  fs::create_directories(dir / "lib" / "protein");
  fs::create_directories(dir / "lib" / "rna");
  auto counts = std::make_unique<PotentialCounts>();
  s.potential->counts_without(left_out_entries(s, it->second), *counts);
  FILE* f = fopen((dir / "potential.txt").c_str(), "w");
  if (!f || !write_potential(f, *counts) || fclose(f) != 0) die("loo_sites: cannot write %s/potential.txt\n", dir.c_str());
  auto link = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::remove(to, ec);
    fs::create_symlink(fs::absolute(from), to);
  };
  FILE* l = fopen((dir / "left_out.txt").c_str(), "w");
  if (!l) die("loo_sites: cannot write %s/left_out.txt\n", dir.c_str());
  for (const std::string& e : left_out_entries(s, it->second)) fprintf(l, "%s\n", e.c_str());
  if (fclose(l) != 0) die("loo_sites: cannot write %s/left_out.txt\n", dir.c_str());
  link(protein_path(s, run.export_chain), dir / "query.pdb");
  std::vector<const HitRow*> hits;
  std::set<std::string> exported(q->weak_templates.begin(), q->weak_templates.end());
  for (const HitRow& h : q->hits) {
    hits.push_back(&h);
    exported.insert(h.templ);
  }
  for (const std::string& t : exported)
    for (const char* part : {"protein", "rna"})
      link(fs::path(s.libdir) / part / (t + ".pdb"), dir / "lib" / part / (t + ".pdb"));
  // Their rows of the index, for the binding residues the alignments carry over.
  std::string index;
  for_each_line(read_text(join_path(s.libdir, "index.tsv")), [&](std::string_view line) {
    const std::string_view name = line.substr(0, line.find('\t'));
    if (line.empty() || line[0] == '#' || exported.count(std::string(name))) index += std::string(line) + "\n";
  });
  std::ofstream((dir / "lib" / "index.tsv").string()) << index;
  // Ranked as rnapredict ranks: energy, then TM-score, then name.
  std::sort(hits.begin(), hits.end(), [](const HitRow* a, const HitRow* b) {
    if (a->ev.energy != b->ev.energy) return a->ev.energy < b->ev.energy;
    if (a->ev.tm != b->ev.tm) return a->ev.tm > b->ev.tm;
    return a->templ < b->templ;
  });
  FILE* e = fopen((dir / "expected.tsv").c_str(), "w");
  if (!e) die("loo_sites: cannot write %s/expected.tsv\n", dir.c_str());
  for (size_t r = 0; r < hits.size(); ++r) {
    std::string labels;
    for (int res : hits[r]->ev.contact) labels += (labels.empty() ? "" : " ") + q->labels[res];
    fprintf(e, "%zu\t%s\t%.1f\t%s\n", r + 1, hits[r]->templ.c_str(), hits[r]->ev.energy, labels.c_str());
  }
  if (fclose(e) != 0) die("loo_sites: cannot write %s/expected.tsv\n", dir.c_str());
  fprintf(stderr, "loo_sites: %s: %zu templates, the potential and the expected ranking in %s\n",
          run.export_chain.c_str(), hits.size(), dir.c_str());
}

// What the call model holds beside the trees: the files and chains it was
// fitted with, the ranking and consensus of the method chosen on all chains,
// and the logistic combination with its rules. rnapredict takes one method
// only: the combined ranking at the clash cutoff it uses, counting contacts.
void fill_call_model(SiteTrees& t, const MethodResult& m, const Combination& c, const std::vector<QueryRow>& qs,
                     const Setup& s) {
  if (rank_specs[m.rank].rank != Ranking::combined || clash_cutoffs[rank_specs[m.rank].clash] != default_clash_distance ||
      source_of(m.source) != Source::contact)
    die("loo_sites: --write-trees: the method chosen, %s, is not one rnapredict takes (the combined ranking at a clash "
        "cutoff of %.1f, counting the residues a model touches)\n", m.name.c_str(), default_clash_distance);
  std::string why;
  const std::string potential = datadir() + "potential.txt", site_model = bundled_site_model();
  if (!file_checksum(potential, "potential", t.potential.checksum, &why) ||
      !file_checksum(site_model, "structure model", t.site_model.checksum, &why))
    die("loo_sites: %s\n", why.c_str());
  t.potential.name = "potential.txt";
  t.site_model.name = "rnasite.model";
  std::string names;
  for (const QueryRow& q : qs) names += s.chains[q.chain].row.name + "\n";
  t.nchains = static_cast<long>(qs.size());
  t.chains_checksum = text_checksum(names);
  // Ten significant digits for the weights, four for the rules: the fits
  // resolve no more, and the file stays readable.
  auto digits = [](double v, int n) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.*g", n, v);
    return strtod(buf, nullptr);
  };
  const RankWeights& w = m.all_weights;
  t.rank_bias = digits(w.bias, 10);
  t.rank_terms.assign(rank_term_names, rank_term_names + nrank_terms);
  for (int k = 0; k < nrank_terms; ++k) t.rank_weights.push_back(digits(w.w[k], 10));
  t.consensus_k = m.all_params.k;
  t.consensus_power = m.all_params.power;
  t.logistic_features.assign(call_feature_names, call_feature_names + ncall_features);
  for (int k = 0; k < ncall_features; ++k) t.logistic.push_back(digits(c.beta[1][k], 10));
  for (auto [from, to] : {std::pair{&c.rule[1], &t.logistic_with_template}, {&c.rule[0], &t.logistic_without_template}})
    *to = {digits(from->theta, 4), digits(from->count, 4), digits(from->min_share, 4), digits(from->relative, 4),
           digits(from->mcc_scale, 4)};
  t.comments.push_back(" the ranking, consensus and logistic weights of the method chosen on all chains (" + m.name +
                       "), the weights to 10 digits and the logistic's rules to 4");
}

// A chain's binding fraction estimated from chain-level terms, the calls
// then the round(c x estimated count) most probable residues, or a mix of
// that count and the relative rule's; all fitted on the training folds.
constexpr int nchain_terms = 9;
constexpr int fconsensus_contact = 3, fconsensus_transfer = 4, fweak_transfer = fstructure + nstructure_features;
std::array<double, nchain_terms> chain_terms(const QueryRow& q, const std::vector<double>& prob,
                                             const std::vector<std::vector<double>>& x) {
  const double n = std::max(q.nres, 1);
  double sum = 0, top = 0, transfer = 0, contact = 0, weak = 0, kr = 0;
  for (int r = 0; r < q.nres; ++r) {
    sum += prob[r], top = std::max(top, prob[r]);
    transfer += x[r][fconsensus_transfer], contact += x[r][fconsensus_contact], weak += x[r][fweak_transfer];
    kr += !q.labels[r].empty() && (q.labels[r][0] == 'K' || q.labels[r][0] == 'R');
  }
  return {1.0, std::log(n), sum / n, top, transfer / n, contact / n, q.has_hit() ? 1.0 : 0.0, weak / n, kr / n};
}

void count_calls(const std::vector<QueryRow>& qs, const Context& cx,
                 const std::vector<std::vector<std::vector<std::vector<double>>>>& x_of_fold,
                 const std::vector<char>& keep, const Setup& s) {
  const size_t nq = qs.size();
  const std::vector<double> alphas = {0.0, 0.25, 0.5, 0.75, 1.0};
  Outcome o_rel(nq), o_count(nq), o_oracle(nq);
  for (int f = 0; f < 5; ++f) {
    const auto train = [&](size_t i) { return cx.fold[i] != f; };
    const Combination c = fit_combination(qs, x_of_fold[f], keep, false, train);
    std::vector<std::vector<double>> prob(nq);
    std::vector<std::vector<int>> order(nq);
    Rows rows;
    std::vector<double> y, w;
    std::vector<std::array<double, nchain_terms>> terms(nq);
    for (size_t i = 0; i < nq; ++i) {
      prob[i].resize(qs[i].nres);
      for (int r = 0; r < qs[i].nres; ++r) prob[i][r] = c.probability(qs[i], x_of_fold[f][i][r]);
      order[i] = by_probability(prob[i]);
      terms[i] = chain_terms(qs[i], prob[i], x_of_fold[f][i]);
      if (!train(i)) continue;
      double nb = qs[i].unmatched;
      for (char t : qs[i].truth) nb += t;
      rows.emplace_back(terms[i].begin(), terms[i].end());
      y.push_back(nb / std::max(qs[i].nres, 1));
      w.push_back(1.0);
    }
    const std::vector<double> beta = fit_least_squares(rows, y, w, 1e-3);
    std::vector<double> est(nq);
    std::vector<int> nrel(nq);
    for (size_t i = 0; i < nq; ++i) {
      est[i] = std::max(1.0, std::clamp(dot(beta, std::vector<double>(terms[i].begin(), terms[i].end())), 0.0, 1.0) *
                                 qs[i].nres);
      const std::vector<char> p = call_residues(prob[i], order[i], c.rule[qs[i].has_hit()]);
      nrel[i] = static_cast<int>(std::count(p.begin(), p.end(), 1));
    }
    auto top_calls = [&](size_t i, int ncall) {
      std::vector<char> p(qs[i].nres, 0);
      ncall = std::clamp(ncall, 1, std::max(qs[i].nres, 1));
      for (int r = 0; r < ncall && r < qs[i].nres; ++r) p[order[i][r]] = 1;
      return p;
    };
    for (int with = 0; with < 2; ++with) {
      double best_sum = -1e300, best_a = 1, best_c = 1;
      for (double a : alphas)
        for (int ci = 1; ci <= 40; ++ci) {
          const double cc = 0.05 * ci + 0.3;
          if (a == 1.0 && ci > 1) break;
          double sum = 0;
          for (size_t i = 0; i < nq; ++i)
            if (train(i) && qs[i].has_hit() == (with == 1))
              sum += confusion(qs[i], top_calls(i, static_cast<int>(std::lround(a * nrel[i] + (1 - a) * cc * est[i]))))
                         .mcc();
          if (sum > best_sum) best_sum = sum, best_a = a, best_c = cc;
        }
      printf("  fold %d, %s: count %.2f x estimated, mixed %.2f with the relative rule's\n", f,
             with ? "with a template" : "without", best_c, best_a);
      for (size_t i = 0; i < nq; ++i) {
        if (train(i) || qs[i].has_hit() != (with == 1)) continue;
        o_rel[i] = confusion(qs[i], top_calls(i, nrel[i]));
        o_count[i] =
            confusion(qs[i], top_calls(i, static_cast<int>(std::lround(best_a * nrel[i] + (1 - best_a) * best_c * est[i]))));
        double nb = qs[i].unmatched;
        for (char t : qs[i].truth) nb += t;
        o_oracle[i] = confusion(qs[i], top_calls(i, static_cast<int>(nb)));
      }
    }
  }
  print_detail("The relative rule (as the combination):", qs, o_rel, s);
  print_detail("The estimated binding count rule (fitted on the training folds):", qs, o_count, s);
  print_detail("The true number of binding residues called (knowing the truth):", qs, o_oracle, s);
}

// ---------------------------------------------------------------------------
// Boosted trees and a second stage over the surface, as combinations of the
// same evidence (--trees): each measured on the same folds, every fit on the
// training folds only, and the call rule chosen there on probabilities the
// training chains' own rows did not fit (inner folds).

// Whether to compare the boosted trees and the second stage.
bool tree_terms = false;

// Per query, its residues' structure terms as the call trees take them
// (residue_terms) and where each lies (CA, else its first atom).
constexpr int nraw = nresidue_terms;
struct RawChain {
  std::vector<ResidueTerms> x;
  std::vector<std::array<double, 3>> at;
};

RawChain raw_chain(const Setup& s, const QueryRow& q, size_t* nunmatched) {
  const SiteChain chain = site_chain_from_pdb(read_text(protein_path(s, s.chains[q.chain].row.name)));
  const std::vector<ResidueTerms> terms = residue_terms(chain);
  std::map<std::string, int> of_label;
  for (size_t r = 0; r < chain.res.size(); ++r) of_label.emplace(chain.res[r].label, static_cast<int>(r));
  RawChain out;
  out.x.assign(q.nres, ResidueTerms{});
  out.at.assign(q.nres, std::array<double, 3>{1e9, 1e9, 1e9});
  for (int r = 0; r < q.nres; ++r) {
    const auto it = of_label.find(q.labels[r]);
    if (it == of_label.end()) {
      ++*nunmatched;
      continue;
    }
    const SiteResidue& res = chain.res[it->second];
    out.x[r] = terms[it->second];
    if (!res.atoms.empty()) out.at[r] = res.atoms[0].xyz;
    for (const SiteAtom& a : res.atoms)
      if (a.name == "CA") out.at[r] = a.xyz;
  }
  return out;
}

// Every query's raw_chain, on the run's workers; nunmatched (when given) gets
// the residues of all of them without structure terms.
std::vector<RawChain> raw_chains(const Run& run, const Setup& s, const std::vector<QueryRow>& qs,
                                 size_t* nunmatched = nullptr) {
  const size_t nq = qs.size();
  std::vector<RawChain> raw(nq);
  std::vector<size_t> unmatched(nq, 0);
  for_each_query(nq, run.nworkers, [&](size_t i) { raw[i] = raw_chain(s, qs[i], &unmatched[i]); });
  if (nunmatched) {
    *nunmatched = 0;
    for (size_t u : unmatched) *nunmatched += u;
  }
  return raw;
}

// The second stage's terms of a residue from the first stage's probabilities
// p of its chain: the logit, the neighbours' mean and max within 6, 10 and
// 14 A, the residue's rank in the chain, p over the chain's highest, its
// accessibility, whether the chain has a template, and an intercept.
constexpr int nstage2 = 13;
const double stage2_radii[3] = {6.0, 10.0, 14.0};
std::vector<std::vector<double>> stage2_rows(const QueryRow& q, const RawChain& raw, const std::vector<double>& p) {
  const int n = q.nres;
  const std::vector<int> order = by_probability(p);
  std::vector<int> rank(n);
  for (int k = 0; k < n; ++k) rank[order[k]] = k;
  const double top = n ? std::max(p[order[0]], 1e-9) : 1.0;
  std::vector<std::vector<double>> out(n, std::vector<double>(nstage2, 0.0));
  for (int r = 0; r < n; ++r) {
    double sum[3] = {}, mx[3] = {}, cnt[3] = {};
    for (int j = 0; j < n; ++j) {
      if (j == r) continue;
      double d2 = 0;
      for (int c = 0; c < 3; ++c) d2 += (raw.at[r][c] - raw.at[j][c]) * (raw.at[r][c] - raw.at[j][c]);
      for (int k = 0; k < 3; ++k)
        if (d2 < stage2_radii[k] * stage2_radii[k]) sum[k] += p[j], mx[k] = std::max(mx[k], p[j]), cnt[k] += 1;
    }
    const double pr = std::clamp(p[r], 1e-6, 1 - 1e-6);
    std::vector<double>& v = out[r];
    v[0] = 1.0;
    v[1] = std::log(pr / (1 - pr));
    for (int k = 0; k < 3; ++k) v[2 + 2 * k] = cnt[k] ? sum[k] / cnt[k] : 0.0, v[3 + 2 * k] = mx[k];
    v[8] = static_cast<double>(rank[r]) / std::max(n, 1);
    v[9] = p[r] / top;
    v[10] = raw.x[r][0];
    v[11] = q.has_hit();
    v[12] = q.has_hit() ? v[1] : 0.0;
  }
  return out;
}

// Out-of-fold probabilities of one combination: per outer fold, the model of
// its training folds on every query (outer), and on each training query the
// model of the training folds less its own (inner); both fitted by fit.
struct Stacked {
  std::vector<std::vector<std::vector<double>>> outer, inner;  // [fold][query][residue]
};
using FitPredict = std::function<std::vector<std::vector<double>>(const std::function<bool(size_t)>& train, int fold)>;

Stacked stack_folds(size_t nq, const std::vector<int>& fold, int nworkers, const FitPredict& fit) {
  Stacked st;
  st.outer.assign(5, std::vector<std::vector<double>>(nq));
  st.inner.assign(5, std::vector<std::vector<double>>(nq));
  for_each_query(30, nworkers, [&](size_t job) {
    const int f = static_cast<int>(job) / 6, g = static_cast<int>(job) % 6 - 1;
    if (g == f) return;
    const auto train = [&](size_t i) { return fold[i] != f && fold[i] != g; };
    std::vector<std::vector<double>> p = fit(train, f);
    for (size_t i = 0; i < nq; ++i)
      if (g < 0) st.outer[f][i] = std::move(p[i]);
      else if (fold[i] == g) st.inner[f][i] = std::move(p[i]);
  });
  return st;
}

// Per chain, the chance that a binding residue ranks above a non-binding one
// (ties half); NaN for a chain of one class.
double chain_auc(const QueryRow& q, const std::vector<double>& p) {
  std::vector<int> order = by_probability(p);
  std::reverse(order.begin(), order.end());
  double npos = 0, nneg = 0, below = 0, sum = 0;
  for (size_t k = 0; k < order.size();) {
    size_t e = k;
    double pos = 0, neg = 0;
    while (e < order.size() && p[order[e]] == p[order[k]]) (q.truth[order[e]] ? pos : neg) += 1, ++e;
    sum += pos * (below + neg / 2);
    below += neg, npos += pos, nneg += neg;
    k = e;
  }
  return npos > 0 && nneg > 0 ? sum / (npos * nneg) : NAN;
}

// The outcome of probabilities per outer fold, the call rule of each fold
// chosen on its training queries' rule_prob (their out-of-fold-within-the-
// fold probabilities), applied to the fold's queries' test probabilities.
Outcome call_out_of_fold(const std::vector<QueryRow>& qs, const std::vector<int>& fold,
                         const std::vector<std::vector<std::vector<double>>>& test_prob,
                         const std::vector<std::vector<std::vector<double>>>& rule_prob, std::vector<double>* auc) {
  Outcome o(qs.size());
  auc->assign(qs.size(), NAN);
  for (int f = 0; f < 5; ++f)
    for (int with = 0; with < 2; ++with) {
      const CallRule rule =
          fit_rule(qs, rule_prob[f], [&](size_t i) { return fold[i] != f && qs[i].has_hit() == (with == 1); });
      for (size_t i = 0; i < qs.size(); ++i)
        if (fold[i] == f && qs[i].has_hit() == (with == 1)) {
          o[i] = confusion(qs[i], call_residues(test_prob[f][i], rule));
          (*auc)[i] = chain_auc(qs[i], test_prob[f][i]);
        }
    }
  return o;
}

void print_auc(const std::vector<QueryRow>& qs, const std::vector<double>& auc) {
  std::vector<double> all, with, without;
  for (size_t i = 0; i < qs.size(); ++i)
    if (!std::isnan(auc[i])) all.push_back(auc[i]), (qs[i].has_hit() ? with : without).push_back(auc[i]);
  printf("  per-chain AUC: mean %.3f (median %.3f) all; %.3f with a template; %.3f without\n", mean(all),
         median(all), mean(with), mean(without));
}

// One combination's out-of-fold calls in the few numbers a comparison
// table prints: mean and median MCC over all chains, with and without a
// template, the mean at best TM 0.40-0.50, the folds' lowest and highest
// mean, and the per-chain AUC.
struct Summary {
  double all, all_med, with, with_med, none, none_med, tm45, fold_lo, fold_hi, auc, auc_med;
};
Summary summarise(const std::vector<QueryRow>& qs, const Setup& s, const Outcome& o, const std::vector<double>& auc) {
  Scores all, with, none, tm45, folds[5];
  std::vector<double> aucs;
  for (size_t i = 0; i < qs.size(); ++i) {
    all.add(o[i]);
    (qs[i].has_hit() ? with : none).add(o[i]);
    if (tm_bin(qs[i].best_tm) == 1) tm45.add(o[i]);
    folds[s.chains[qs[i].chain].fold].add(o[i]);
    if (!std::isnan(auc[i])) aucs.push_back(auc[i]);
  }
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (const Scores& f : folds) lo = std::min(lo, mean(f.mcc)), hi = std::max(hi, mean(f.mcc));
  return {mean(all.mcc), median(all.mcc), mean(with.mcc), median(with.mcc), mean(none.mcc), median(none.mcc),
          mean(tm45.mcc), lo, hi, mean(aucs), median(aucs)};
}

// The call features that only speak for binding: more template contact,
// transfer, consensus or structure probability never lowers a residue's
// (the trees must not turn over where the training chains never reached,
// a template of the query's own family most of all).
std::vector<int> increasing_features() {
  static const char* const up[] = {"consensus",        "consensus_contact", "consensus_transfer", "consensus_wide",
                                   "top_contact",      "top_transfer",      "top_proximity",      "consensus*best_tm",
                                   "tm_max_contact",   "structure_logit",   "weak_transfer",      "weak_transfer*no_template"};
  std::vector<int> out(ncall_features, 0);
  for (const char* name : up) {
    const auto at = std::find_if(call_feature_names, call_feature_names + ncall_features,
                                 [&](const char* n) { return std::strcmp(n, name) == 0; });
    if (at == call_feature_names + ncall_features) die("loo_sites: no call feature %s\n", name);
    out[at - call_feature_names] = 1;
  }
  return out;
}

BoostParams call_tree_params() {
  BoostParams p;
  p.increasing = increasing_features();
  return p;
}

void compare_trees(const Run& run, const std::vector<QueryRow>& qs, const Context& cx,
                   const std::vector<std::vector<std::vector<std::vector<double>>>>& x_of_fold,
                   const std::vector<char>& keep, const Setup& s) {
  const size_t nq = qs.size();
  size_t nunmatched = 0;
  const std::vector<RawChain> raw = raw_chains(run, s, qs, &nunmatched);
  printf("\n# boosted trees: %zu residues of the queries without structure terms (taken as 0)\n", nunmatched);
  // The rows of query i for fold f's model: the kept call features, then the raw terms.
  const auto rows_of = [&](size_t i, int f, bool with_raw) {
    std::vector<std::vector<double>> out(qs[i].nres);
    for (int r = 0; r < qs[i].nres; ++r) {
      for (int k = 0; k < nfeature; ++k)
        if (keep[k]) out[r].push_back(x_of_fold[f][i][r][k]);
      if (with_raw) out[r].insert(out[r].end(), raw[i].x[r].begin(), raw[i].x[r].end());
    }
    return out;
  };
  struct Stage1 {
    std::string name;
    bool trees, with_raw;
    BoostParams params;
  };
  BoostParams deeper, monotone;
  deeper.depth = 4;
  monotone.increasing = increasing_features();
  const std::vector<Stage1> stage1 = {
      {"logistic, call features (as the final combination)", false, false, {}},
      {"boosted trees, call features", true, false, {}},
      {"boosted trees, call features + structure terms", true, true, {}},
      {"boosted trees, call features + structure terms, evidence monotone", true, true, monotone},
      {"boosted trees depth 4, call features + structure terms", true, true, deeper},
      {"logistic, call features + structure terms", false, true, {}},
  };
  // rnapredict calls by the logistic combination where a template comes
  // closer than any of the trees' training chains' did.
  Outcome logistic_outcome;
  double train_max_tm[5] = {};
  for (size_t i = 0; i < nq; ++i)
    for (int f = 0; f < 5; ++f)
      if (cx.fold[i] != f) train_max_tm[f] = std::max(train_max_tm[f], qs[i].best_tm);
  for (const Stage1& m : stage1) {
    const auto t0 = std::chrono::steady_clock::now();
    const FitPredict fit = [&](const std::function<bool(size_t)>& train, int f) {
      auto [x, y, w] = training_rows(qs, train, [&](size_t i) { return rows_of(i, f, m.with_raw); });
      std::vector<std::vector<double>> p(nq);
      if (m.trees) {
        const BoostedTrees model = fit_boosted_trees(x, y, w, m.params);
        for (size_t i = 0; i < nq; ++i)
          for (const std::vector<double>& row : rows_of(i, f, m.with_raw)) p[i].push_back(model.probability(row.data()));
      } else {
        const std::vector<double> beta = fit_logistic(x, y, w, 1.0);
        for (size_t i = 0; i < nq; ++i)
          for (const std::vector<double>& row : rows_of(i, f, m.with_raw)) p[i].push_back(logistic(dot(beta, row)));
      }
      return p;
    };
    const Stacked st = stack_folds(nq, cx.fold, run.nworkers, fit);
    std::vector<double> auc;
    const Outcome o1 = call_out_of_fold(qs, cx.fold, st.outer, st.inner, &auc);
    printf("\n[%s: %.1f s]", m.name.c_str(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    print_detail((m.name + " (fitted on the training folds; call rule chosen on their inner out-of-fold "
                  "probabilities):").c_str(), qs, o1, s);
    print_auc(qs, auc);
    if (!m.trees && !m.with_raw) logistic_outcome = o1;
    if (m.trees && !logistic_outcome.empty()) {
      Outcome guarded = o1;
      size_t nguarded = 0;
      for (size_t i = 0; i < nq; ++i)
        if (qs[i].best_tm > train_max_tm[cx.fold[i]]) guarded[i] = logistic_outcome[i], ++nguarded;
      print_detail(("  as rnapredict calls: the logistic combination for the " + std::to_string(nguarded) +
                    " chains with a template closer than the training folds' best: " + m.name).c_str(), qs, guarded, s);
    }

    // The second stage: logistic over the first stage's surface, trained on
    // the inner out-of-fold probabilities, applied to the outer ones.
    std::vector<std::vector<std::vector<double>>> test2(5, std::vector<std::vector<double>>(nq)), train2 = test2;
    for_each_query(5, run.nworkers, [&](size_t fz) {
      const int f = static_cast<int>(fz);
      std::vector<std::vector<std::vector<double>>> rows_in(nq);
      const auto [x, y, w] = training_rows(
          qs, [&](size_t i) { return cx.fold[i] != f; },
          [&](size_t i) -> const std::vector<std::vector<double>>& {
            return rows_in[i] = stage2_rows(qs[i], raw[i], st.inner[f][i]);
          });
      const std::vector<double> beta = fit_logistic(x, y, w, 1.0);
      for (size_t i = 0; i < nq; ++i) {
        const std::vector<std::vector<double>> rows =
            cx.fold[i] == f ? stage2_rows(qs[i], raw[i], st.outer[f][i]) : rows_in[i];
        for (const std::vector<double>& row : rows)
          (cx.fold[i] == f ? test2 : train2)[f][i].push_back(logistic(dot(beta, row)));
      }
    });
    const Outcome o2 = call_out_of_fold(qs, cx.fold, test2, train2, &auc);
    print_detail(("  + second stage over the surface (logistic; trained on inner out-of-fold first-stage "
                  "probabilities): " + m.name).c_str(), qs, o2, s);
    print_auc(qs, auc);
    fflush(stdout);
  }
}

// The boosted trees of --trees (call features + structure terms) with terms
// of the transfer added (--trees-extra): each set against the same trees
// without them, on the same folds, the call rule chosen on inner out-of-fold
// probabilities as there. A set is '+'-joined group or term names.
std::string trees_extra;

const std::vector<std::pair<std::string, std::vector<int>>> restype_groups = {
    {"type", {0, 1, 9, 14, 17}},        // alike or same residue types
    {"fit", {2, 3, 4, 11, 12, 15}},     // pairs marked close, local share, CA fit
    {"distance", {5, 6, 7, 8, 10, 16}},  // the template residue's own distance to its RNA
    {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
    {"conserved", {18, 19, 20, 21, 22}},  // bound or not: how the relatives' residues agree
    {"local", {23, 24, 25}},              // the query refitted onto the template's site
};

// The terms of a set, sorted; false (and why) for a name that is neither.
bool restype_terms_of(const std::string& set, std::vector<int>* out, std::string* why) {
  out->clear();
  for (const std::string& name : split_at(set, '+')) {
    bool found = false;
    for (const auto& [group, terms] : restype_groups)
      if (name == group) out->insert(out->end(), terms.begin(), terms.end()), found = true;
    for (int t = 0; t < nrestype_features && !found; ++t)
      if (name == restype_feature_names[t]) out->push_back(t), found = true;
    if (!found) {
      std::string groups;
      for (const auto& g : restype_groups) groups += (groups.empty() ? "" : ", ") + g.first;
      *why = "--trees-extra: \"" + name + "\" is neither a group (" + groups + ") nor a term";
      return false;
    }
  }
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return true;
}

void compare_tree_extras(const Run& run, const std::vector<QueryRow>& qs, const Context& cx,
                         const std::vector<std::vector<std::vector<std::vector<double>>>>& x_of_fold, const Setup& s) {
  const size_t nq = qs.size();
  const std::vector<RawChain> raw = raw_chains(run, s, qs);
  std::vector<std::pair<std::string, std::vector<int>>> sets = {{"trees (call features + structure terms)", {}}};
  for (const std::string& set : split_at(trees_extra, ','))
    if (!set.empty()) {
      std::vector<int> terms;
      std::string why;
      if (!restype_terms_of(set, &terms, &why)) die("loo_sites: %s\n", why.c_str());
      sets.push_back({"trees + " + set, terms});
    }
  printf("\n# boosted trees with terms of the transfer (groups:");
  for (const auto& [group, terms] : restype_groups) {
    printf(" %s =", group.c_str());
    for (int t : terms) printf(" %s", restype_feature_names[t]);
    printf(";");
  }
  printf(")\n");
  struct Line {
    std::string name;
    Summary m;
  };
  std::vector<Line> lines;
  for (const auto& [name, extra] : sets) {
    const auto rows_of = [&, &extra = extra](size_t i, int f) {
      std::vector<std::vector<double>> out(qs[i].nres);
      for (int r = 0; r < qs[i].nres; ++r) {
        const std::vector<double>& x = x_of_fold[f][i][r];
        out[r].assign(x.begin(), x.begin() + ncall_features);
        out[r].insert(out[r].end(), raw[i].x[r].begin(), raw[i].x[r].end());
        for (int t : extra) out[r].push_back(x[frestype + t]);
      }
      return out;
    };
    const auto t0 = std::chrono::steady_clock::now();
    const FitPredict fit = [&](const std::function<bool(size_t)>& train, int f) {
      const auto [x, y, w] = training_rows(qs, train, [&](size_t i) { return rows_of(i, f); });
      const BoostedTrees model = fit_boosted_trees(x, y, w, BoostParams{});
      std::vector<std::vector<double>> p(nq);
      for (size_t i = 0; i < nq; ++i)
        for (const std::vector<double>& row : rows_of(i, f)) p[i].push_back(model.probability(row.data()));
      return p;
    };
    const Stacked st = stack_folds(nq, cx.fold, run.nworkers, fit);
    std::vector<double> auc;
    const Outcome o = call_out_of_fold(qs, cx.fold, st.outer, st.inner, &auc);
    printf("\n[%s: %.1f s]", name.c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    print_detail((name + " (fitted on the training folds; call rule chosen on their inner out-of-fold "
                  "probabilities):").c_str(), qs, o, s);
    print_auc(qs, auc);
    fflush(stdout);
    lines.push_back({name, summarise(qs, s, o, auc)});
  }
  printf("\nBoosted trees with terms of the transfer, out of fold (MCC mean/median; folds: min to max of the "
         "folds' means; AUC per chain)\n  %-56s %13s %13s %13s %7s %13s %13s\n", "combination", "all", "template",
         "none", "TM.4-.5", "folds", "AUC");
  for (const Line& l : lines)
    printf("  %-56s %6.3f/%.3f %6.3f/%.3f %6.3f/%.3f %7.3f %6.3f-%.3f %6.3f/%.3f  %+.3f\n", l.name.c_str(), l.m.all,
           l.m.all_med, l.m.with, l.m.with_med, l.m.none, l.m.none_med, l.m.tm45, l.m.fold_lo, l.m.fold_hi, l.m.auc,
           l.m.auc_med, l.m.all - lines[0].m.all);
}

// The call trees over every structure feature of site_features (--trees-wide)
// instead of the 14 picked terms, or with neighbourhood means of a few of
// them and of the structure logit (within neighbour_radius of the residue's
// CA, as residue_neighbours): each at 300 and 600 rounds (the first 300
// trees of the same fit), against the shipped trees in the same run, the
// call rule chosen on inner out-of-fold probabilities as --trees does.
std::string wide_trees;
const char* const wide_sets[] = {"terms+nb", "every", "every+nb"};

struct WideChain {
  std::vector<std::vector<double>> x;  // per residue: every site feature
  std::vector<std::vector<int>> neighbours;
};

WideChain wide_chain(const Setup& s, const QueryRow& q, const RawChain& raw) {
  const SiteChain chain = site_chain_from_pdb(read_text(protein_path(s, s.chains[q.chain].row.name)));
  const SiteFeatures f = site_features(chain);
  const int nf = site_feature_count();
  std::map<std::string, int> of_label;
  for (size_t r = 0; r < chain.res.size(); ++r) of_label.emplace(chain.res[r].label, static_cast<int>(r));
  WideChain out;
  out.x.assign(q.nres, std::vector<double>(nf, 0.0));
  for (int r = 0; r < q.nres; ++r) {
    const auto it = of_label.find(q.labels[r]);
    if (it != of_label.end()) out.x[r].assign(f.row(it->second), f.row(it->second) + nf);
  }
  out.neighbours.assign(q.nres, {});
  const double r2 = neighbour_radius * neighbour_radius;
  for (int a = 0; a < q.nres; ++a)
    for (int b = a + 1; b < q.nres; ++b) {
      if (raw.at[a][0] > 1e8 || raw.at[b][0] > 1e8) continue;
      double d2 = 0;
      for (int c = 0; c < 3; ++c) d2 += (raw.at[a][c] - raw.at[b][c]) * (raw.at[a][c] - raw.at[b][c]);
      if (d2 < r2) out.neighbours[a].push_back(b), out.neighbours[b].push_back(a);
    }
  return out;
}

BoostedTrees first_trees(const BoostedTrees& m, int rounds) {
  BoostedTrees out;
  out.base = m.base;
  out.trees.assign(m.trees.begin(), m.trees.begin() + std::min<size_t>(rounds, m.trees.size()));
  return out;
}

void compare_wide_trees(const Run& run, const std::vector<QueryRow>& qs, const Context& cx,
                        const std::vector<std::vector<std::vector<std::vector<double>>>>& x_of_fold, const Setup& s) {
  const size_t nq = qs.size();
  const std::vector<RawChain> raw = raw_chains(run, s, qs);
  std::vector<WideChain> wide(nq);
  for_each_query(nq, run.nworkers, [&](size_t i) { wide[i] = wide_chain(s, qs[i], raw[i]); });
  const std::vector<std::string>& names = site_feature_names();
  std::vector<size_t> nb_cols;
  for (const char* name : {"rsa", "positive10", "electrostatic", "cn12"})
    nb_cols.push_back(static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin()));
  const int logit_col = static_cast<int>(std::find_if(call_feature_names, call_feature_names + ncall_features,
                                                      [](const char* n) { return std::strcmp(n, "structure_logit") == 0; }) -
                                         call_feature_names);
  enum Set { shipped, terms_nb, every, every_nb };
  const auto rows_of = [&](size_t i, int f, Set set) {
    std::vector<std::vector<double>> out(qs[i].nres);
    for (int r = 0; r < qs[i].nres; ++r) {
      const std::vector<double>& x = x_of_fold[f][i][r];
      out[r].assign(x.begin(), x.begin() + ncall_features);
      if (set == shipped || set == terms_nb) out[r].insert(out[r].end(), raw[i].x[r].begin(), raw[i].x[r].end());
      else out[r].insert(out[r].end(), wide[i].x[r].begin(), wide[i].x[r].end());
      if (set != every_nb && set != terms_nb) continue;
      const std::vector<int>& nb = wide[i].neighbours[r];
      for (size_t c : nb_cols) {
        double sum = 0;
        for (int j : nb) sum += wide[i].x[j][c];
        out[r].push_back(nb.empty() ? 0.0 : sum / nb.size());
      }
      double sum = 0;
      for (int j : nb) sum += x_of_fold[f][i][j][logit_col];
      out[r].push_back(nb.empty() ? 0.0 : sum / nb.size());
    }
    return out;
  };
  double train_max_tm[5] = {};
  for (size_t i = 0; i < nq; ++i)
    for (int f = 0; f < 5; ++f)
      if (cx.fold[i] != f) train_max_tm[f] = std::max(train_max_tm[f], qs[i].best_tm);
  // The logistic combination, where rnapredict takes it instead of the trees.
  Outcome logistic_outcome;
  {
    const Stacked st = stack_folds(nq, cx.fold, run.nworkers, [&](const std::function<bool(size_t)>& train, int f) {
      const auto rows = [&](size_t i) {
        std::vector<std::vector<double>> out(qs[i].nres);
        for (int r = 0; r < qs[i].nres; ++r)
          out[r].assign(x_of_fold[f][i][r].begin(), x_of_fold[f][i][r].begin() + ncall_features);
        return out;
      };
      const auto [x, y, w] = training_rows(qs, train, rows);
      const std::vector<double> beta = fit_logistic(x, y, w, 1.0);
      std::vector<std::vector<double>> p(nq);
      for (size_t i = 0; i < nq; ++i)
        for (const std::vector<double>& row : rows(i)) p[i].push_back(logistic(dot(beta, row)));
      return p;
    });
    std::vector<double> auc;
    logistic_outcome = call_out_of_fold(qs, cx.fold, st.outer, st.inner, &auc);
  }
  struct Line {
    std::string name;
    Summary m;
    double guarded, logloss;
  };
  std::vector<Line> lines;
  const int long_rounds = 600, short_rounds = 300;
  const std::pair<std::string, Set> all_sets[] = {
      {"shipped: call features + 14 structure terms", shipped},
      {"call features + 14 structure terms + 5 neighbourhood means", terms_nb},
      {"call features + every structure feature", every},
      {"call features + every structure feature + 5 neighbourhood means", every_nb}};
  std::vector<std::pair<std::string, Set>> sets = {all_sets[0]};
  for (const std::string& name : split_at(wide_trees, ','))
    for (int k = 0; k < 3; ++k)
      if (name == wide_sets[k]) sets.push_back(all_sets[k + 1]);
  printf("\n# boosted trees over every structure feature (%d of site_features)\n", site_feature_count());
  for (const auto& [name, set] : sets) {
    const auto t0 = std::chrono::steady_clock::now();
    BoostParams params = call_tree_params();
    params.rounds = long_rounds;
    Stacked st[2];  // 300 rounds, 600
    for (Stacked& one : st) {
      one.outer.assign(5, std::vector<std::vector<double>>(nq));
      one.inner.assign(5, std::vector<std::vector<double>>(nq));
    }
    for_each_query(30, run.nworkers, [&, set = set](size_t job) {
      const int f = static_cast<int>(job) / 6, g = static_cast<int>(job) % 6 - 1;
      if (g == f) return;
      TrainingRows t = training_rows(
          qs, [&](size_t i) { return cx.fold[i] != f && cx.fold[i] != g; },
          [&](size_t i) { return rows_of(i, f, set); });
      const BoostedTrees model = fit_boosted_trees(t.x, t.y, t.w, params);
      t.x.clear();
      const BoostedTrees models[2] = {first_trees(model, short_rounds), model};
      for (size_t i = 0; i < nq; ++i) {
        if (g < 0 ? false : cx.fold[i] != g) continue;
        const std::vector<std::vector<double>> rows = rows_of(i, f, set);
        for (int k = 0; k < 2; ++k) {
          std::vector<double>& p = (g < 0 ? st[k].outer : st[k].inner)[f][i];
          for (const std::vector<double>& row : rows) p.push_back(models[k].probability(row.data()));
        }
      }
    });
    printf("\n[%s: %.1f s]", name.c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    for (int k = 0; k < 2; ++k) {
      const std::string label = name + ", " + std::to_string(k ? long_rounds : short_rounds) + " rounds";
      std::vector<double> auc;
      const Outcome o = call_out_of_fold(qs, cx.fold, st[k].outer, st[k].inner, &auc);
      print_detail((label + " (fitted on the training folds; call rule chosen on their inner out-of-fold "
                    "probabilities):").c_str(), qs, o, s);
      print_auc(qs, auc);
      Outcome guarded = o;
      for (size_t i = 0; i < nq; ++i)
        if (qs[i].best_tm > train_max_tm[cx.fold[i]]) guarded[i] = logistic_outcome[i];
      // The inner folds' out-of-fold log-loss (the training chains' weights):
      // what a choice of rounds could be made on without the outer fold.
      double loss = 0, wsum = 0;
      for (int f = 0; f < 5; ++f)
        for (size_t i = 0; i < nq; ++i) {
          if (cx.fold[i] == f) continue;
          for (int r = 0; r < qs[i].nres; ++r) {
            const double p = std::clamp(st[k].inner[f][i][r], 1e-9, 1 - 1e-9);
            loss -= chain_weight(qs[i]) * (qs[i].truth[r] ? std::log(p) : std::log(1 - p));
            wsum += chain_weight(qs[i]);
          }
        }
      Scores g_all;
      for (size_t i = 0; i < nq; ++i) g_all.add(guarded[i]);
      lines.push_back({label, summarise(qs, s, o, auc), mean(g_all.mcc), loss / wsum});
    }
    fflush(stdout);
  }
  printf("\nBoosted trees over every structure feature, out of fold (MCC mean/median all; mean with a template, "
         "without, TM 0.4-0.5; folds: min to max of the folds' means; mean AUC per chain; as rnapredict calls "
         "(the logistic beyond the trees' domain); inner out-of-fold log-loss)\n  %-78s %13s %6s %6s %7s %13s %6s %8s "
         "%7s\n", "combination", "all", "templ", "none", "TM.4-.5", "folds", "AUC", "product", "logloss");
  for (const Line& l : lines)
    printf("  %-78s %6.3f/%.3f %6.3f %6.3f %7.3f %6.3f-%.3f %6.3f %8.3f %7.4f  %+.3f\n", l.name.c_str(), l.m.all,
           l.m.all_med, l.m.with, l.m.none, l.m.tm45, l.m.fold_lo, l.m.fold_hi, l.m.auc, l.guarded, l.logloss,
           l.m.all - lines[0].m.all);
}

// Fewer rounds of the shipped call trees, or the trees' probability averaged
// with the logistic combination's (--trees-rounds): every candidate fitted on
// the same folds, and per outer fold the one of least out-of-fold log-loss on
// its inner folds taken (never the outer MCC); the outer MCC of that choice
// against the shipped trees in the same run.
bool tree_rounds = false;

void compare_tree_rounds(const Run& run, const std::vector<QueryRow>& qs, const Context& cx,
                         const std::vector<std::vector<std::vector<std::vector<double>>>>& x_of_fold, const Setup& s) {
  const size_t nq = qs.size();
  const std::vector<RawChain> raw = raw_chains(run, s, qs);
  const auto rows_of = [&](size_t i, int f, bool with_raw) {
    std::vector<std::vector<double>> out(qs[i].nres);
    for (int r = 0; r < qs[i].nres; ++r) {
      const std::vector<double>& x = x_of_fold[f][i][r];
      out[r].assign(x.begin(), x.begin() + ncall_features);
      if (with_raw) out[r].insert(out[r].end(), raw[i].x[r].begin(), raw[i].x[r].end());
    }
    return out;
  };
  const int rounds[] = {100, 150, 200, 300};
  constexpr int nrounds = 4, shipped = 3;
  struct Blend {
    double trees;
    bool on_logit;
  };
  const Blend blends[] = {{0.5, false}, {0.75, false}, {0.5, true}, {0.75, true}};
  constexpr int nblends = 4, ncand = nrounds + nblends;
  std::vector<std::string> names;
  for (int r : rounds) names.push_back("trees, first " + std::to_string(r) + " rounds" + (r == 300 ? " (shipped)" : ""));
  for (const Blend& b : blends) {
    char buf[96];
    snprintf(buf, sizeof buf, "%.2f trees (300) + %.2f logistic, on the %s", b.trees, 1 - b.trees,
             b.on_logit ? "logit" : "probability");
    names.push_back(buf);
  }
  std::vector<Stacked> st(ncand + 1);  // the candidates, then the logistic alone
  for (Stacked& one : st) {
    one.outer.assign(5, std::vector<std::vector<double>>(nq));
    one.inner.assign(5, std::vector<std::vector<double>>(nq));
  }
  const auto t0 = std::chrono::steady_clock::now();
  const BoostParams params = call_tree_params();
  for_each_query(30, run.nworkers, [&](size_t job) {
    const int f = static_cast<int>(job) / 6, g = static_cast<int>(job) % 6 - 1;
    if (g == f) return;
    Rows x, xl;
    std::vector<char> y;
    std::vector<double> w;
    for (size_t i = 0; i < nq; ++i) {
      if (cx.fold[i] == f || cx.fold[i] == g) continue;
      for (std::vector<double>& row : rows_of(i, f, true)) x.push_back(std::move(row));
      for (std::vector<double>& row : rows_of(i, f, false)) xl.push_back(std::move(row));
      y.insert(y.end(), qs[i].truth.begin(), qs[i].truth.end());
      w.insert(w.end(), qs[i].nres, chain_weight(qs[i]));
    }
    const BoostedTrees model = fit_boosted_trees(x, y, w, params);
    const std::vector<double> beta = fit_logistic(xl, y, w, 1.0);
    x.clear();
    xl.clear();
    std::vector<BoostedTrees> models;
    for (int r : rounds) models.push_back(first_trees(model, r));
    for (size_t i = 0; i < nq; ++i) {
      if (g >= 0 && cx.fold[i] != g) continue;
      const std::vector<std::vector<double>> rows = rows_of(i, f, true), lrows = rows_of(i, f, false);
      const auto out = [&](int k) -> std::vector<double>& { return (g < 0 ? st[k].outer : st[k].inner)[f][i]; };
      for (size_t r = 0; r < rows.size(); ++r) {
        double pt = 0;
        for (int k = 0; k < nrounds; ++k) {
          const double p = models[k].probability(rows[r].data());
          out(k).push_back(p);
          if (k == shipped) pt = p;
        }
        const double pl = logistic(dot(beta, lrows[r]));
        out(ncand).push_back(pl);
        const double lt = std::log(std::clamp(pt, 1e-12, 1 - 1e-12) / (1 - std::clamp(pt, 1e-12, 1 - 1e-12)));
        const double ll = std::log(std::clamp(pl, 1e-12, 1 - 1e-12) / (1 - std::clamp(pl, 1e-12, 1 - 1e-12)));
        for (int b = 0; b < nblends; ++b) {
          const double a = blends[b].trees;
          out(nrounds + b).push_back(blends[b].on_logit ? logistic(a * lt + (1 - a) * ll) : a * pt + (1 - a) * pl);
        }
      }
    }
  });
  printf("\n# fewer rounds of the call trees, or trees and logistic together [%.1f s]\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  double train_max_tm[5] = {};
  for (size_t i = 0; i < nq; ++i)
    for (int f = 0; f < 5; ++f)
      if (cx.fold[i] != f) train_max_tm[f] = std::max(train_max_tm[f], qs[i].best_tm);
  std::vector<double> auc;
  const Outcome logistic_outcome = call_out_of_fold(qs, cx.fold, st[ncand].outer, st[ncand].inner, &auc);
  // Per outer fold, each candidate's log-loss on its training chains' inner
  // out-of-fold probabilities (the training chains' weights).
  std::vector<std::array<double, 5>> loss(ncand);
  std::vector<Outcome> outcome(ncand);
  for (int k = 0; k < ncand; ++k) {
    for (int f = 0; f < 5; ++f) {
      double sum = 0, wsum = 0;
      for (size_t i = 0; i < nq; ++i) {
        if (cx.fold[i] == f) continue;
        for (int r = 0; r < qs[i].nres; ++r) {
          const double p = std::clamp(st[k].inner[f][i][r], 1e-9, 1 - 1e-9);
          sum -= chain_weight(qs[i]) * (qs[i].truth[r] ? std::log(p) : std::log(1 - p));
          wsum += chain_weight(qs[i]);
        }
      }
      loss[k][f] = sum / wsum;
    }
    outcome[k] = call_out_of_fold(qs, cx.fold, st[k].outer, st[k].inner, &auc);
  }
  const auto choose = [&](int first, int last) {
    std::array<int, 5> pick{};
    for (int f = 0; f < 5; ++f) {
      pick[f] = first;
      for (int k = first; k <= last; ++k)
        if (loss[k][f] < loss[pick[f]][f]) pick[f] = k;
    }
    return pick;
  };
  struct Choice {
    std::string name;
    std::array<int, 5> pick;
  };
  const Choice choices[] = {{"inner choice among the rounds", choose(0, nrounds - 1)},
                            {"inner choice among the blends", choose(nrounds, ncand - 1)},
                            {"inner choice among every candidate", choose(0, ncand - 1)}};
  struct Line {
    std::string name;
    double all, all_med, with, none, tm45, fold_lo, fold_hi, guarded;
    std::string losses;
  };
  const auto line_of = [&](const std::string& name, const Outcome& o, const std::string& losses) {
    Outcome guarded = o;
    for (size_t i = 0; i < nq; ++i)
      if (qs[i].best_tm > train_max_tm[cx.fold[i]]) guarded[i] = logistic_outcome[i];
    Scores all, with, none, tm45, folds[5], g_all;
    for (size_t i = 0; i < nq; ++i) {
      all.add(o[i]);
      g_all.add(guarded[i]);
      (qs[i].has_hit() ? with : none).add(o[i]);
      if (tm_bin(qs[i].best_tm) == 1) tm45.add(o[i]);
      folds[s.chains[qs[i].chain].fold].add(o[i]);
    }
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (const Scores& fs : folds) lo = std::min(lo, mean(fs.mcc)), hi = std::max(hi, mean(fs.mcc));
    return Line{name, mean(all.mcc), median(all.mcc), mean(with.mcc), mean(none.mcc), mean(tm45.mcc), lo, hi,
                mean(g_all.mcc), losses};
  };
  std::vector<Line> lines;
  for (int k = 0; k < ncand; ++k) {
    std::string losses;
    for (int f = 0; f < 5; ++f) {
      char buf[16];
      snprintf(buf, sizeof buf, " %.4f", loss[k][f]);
      losses += buf;
    }
    lines.push_back(line_of(names[k], outcome[k], losses));
  }
  for (const Choice& c : choices) {
    Outcome o(nq);
    std::string picked;
    for (size_t i = 0; i < nq; ++i) o[i] = outcome[c.pick[cx.fold[i]]][i];
    for (int f = 0; f < 5; ++f) picked += " " + std::to_string(c.pick[f]);
    lines.push_back(line_of(c.name, o, " candidates" + picked));
  }
  printf("\nCall trees by rounds and with the logistic, out of fold (MCC mean/median all; mean with a template, "
         "without, TM 0.4-0.5; folds: min to max of the folds' means; as rnapredict calls (the logistic beyond the "
         "trees' domain); gain over the shipped trees; per outer fold: inner out-of-fold log-loss, or the candidate "
         "chosen, counted from 0)\n  %-58s %13s %6s %6s %7s %13s %8s %7s\n", "combination", "all", "templ", "none",
         "TM.4-.5", "folds", "product", "gain");
  for (const Line& l : lines)
    printf("  %-58s %6.3f/%.3f %6.3f %6.3f %7.3f %6.3f-%.3f %8.3f %+7.3f %s\n", l.name.c_str(), l.all, l.all_med,
           l.with, l.none, l.tm45, l.fold_lo, l.fold_hi, l.guarded, l.all - lines[shipped].all, l.losses.c_str());
  fflush(stdout);
}

// The call trees rnapredict takes (--write-trees): boosted trees over the
// call features and the residues' structure terms, the settings fixed
// beforehand (BoostParams' defaults, the evidence monotone), fitted on every chain with the method
// chosen on all of them; the call rules chosen on the out-of-fold
// probabilities of the five folds' trees.
SiteTrees fit_call_trees(const Run& run, const std::vector<QueryRow>& qs, const Context& cx,
                         const std::vector<std::vector<std::vector<double>>>& x, const Setup& s) {
  const size_t nq = qs.size();
  const std::vector<RawChain> raw = raw_chains(run, s, qs);
  std::vector<std::vector<std::vector<double>>> rows(nq);
  for (size_t i = 0; i < nq; ++i)
    for (int r = 0; r < qs[i].nres; ++r) {
      rows[i].emplace_back(x[i][r].begin(), x[i][r].begin() + ncall_features);
      rows[i].back().insert(rows[i].back().end(), raw[i].x[r].begin(), raw[i].x[r].end());
    }
  const auto fit = [&](int left_out) {
    const TrainingRows t = training_rows(
        qs, [&](size_t i) { return cx.fold[i] != left_out; },
        [&](size_t i) -> const std::vector<std::vector<double>>& { return rows[i]; });
    return fit_boosted_trees(t.x, t.y, t.w, call_tree_params());
  };
  std::vector<BoostedTrees> models(6);
  for_each_query(6, run.nworkers, [&](size_t f) { models[f] = fit(f < 5 ? static_cast<int>(f) : -1); });
  std::vector<std::vector<double>> oof(nq);
  for (size_t i = 0; i < nq; ++i)
    for (const std::vector<double>& row : rows[i]) oof[i].push_back(models[cx.fold[i]].probability(row.data()));
  SiteTrees t;
  t.features = call_tree_features();
  t.with_template = fit_rule(qs, oof, [&](size_t i) { return qs[i].has_hit(); });
  t.without_template = fit_rule(qs, oof, [&](size_t i) { return !qs[i].has_hit(); });
  t.model = std::move(models[5]);
  t.max_best_tm = 0.0;
  for (const QueryRow& q : qs) t.max_best_tm = std::max(t.max_best_tm, q.best_tm);
  char buf[200];
  const BoostParams p = call_tree_params();
  snprintf(buf, sizeof buf, " trained by eval/loo_sites --write-trees on %zu chains, %d rounds of depth %d, shrinkage %g,"
           " leaves of %g residues or more, the evidence monotone", nq, p.rounds, p.depth, p.shrinkage, p.min_leaf);
  t.comments = {buf, " (see data/rnasite-call.model.md); the rules chosen on the trees' out-of-fold probabilities"};
  return t;
}

// For --export: the calls rnapredict should make for the chain, from the
// bundled structure model and call trees, as expected_calls.tsv.
void export_calls(const Run& run, const Setup& s, const QueryRow& q, const std::vector<HitEvidence>& hits,
                  const SiteMethod& method) {
  SiteModel sm;
  SiteTrees trees;
  std::string why;
  if (!read_site_model(bundled_site_model(), sm, &why) || !read_site_trees(bundled_call_trees(), trees, &why) ||
      !check_call_trees(trees, bundled_call_trees(), &why))
    die("loo_sites: %s\n", why.c_str());
  const SiteChain chain = site_chain_from_pdb(read_text(protein_path(s, s.chains[q.chain].row.name)));
  if (static_cast<int>(chain.res.size()) != q.nres) die("loo_sites: --export: the chain's residues differ\n");
  const std::vector<double> structure = probabilities(sm, site_features(chain));
  const std::vector<CallFeatures> x_all = call_features(template_features(hits, method, q.nres), method, &structure,
                                                        q.neighbours, weak_features(q.weak, q.nres, q.has_hit()));
  const std::vector<ResidueTerms> terms = residue_terms(chain);
  std::vector<double> prob(q.nres);
  for (int r = 0; r < q.nres; ++r) {
    std::vector<double> row(x_all[r].begin(), x_all[r].end());
    row.insert(row.end(), terms[r].begin(), terms[r].end());
    prob[r] = trees.model.probability(row.data());
  }
  const std::vector<char> called = call_residues(prob, q.has_hit() ? trees.with_template : trees.without_template);
  const std::string path = join_path(run.export_dir, "expected_calls.tsv");
  FILE* f = fopen(path.c_str(), "w");
  if (!f) die("loo_sites: cannot write %s\n", path.c_str());
  fprintf(f, "#residue\tstructure\tprobability\tpredicted\n");
  for (int r = 0; r < q.nres; ++r)
    fprintf(f, "%s\t%.3f\t%.3f\t%d\n", q.labels[r].c_str(), structure[r], prob[r], called[r]);
  if (fclose(f) != 0) die("loo_sites: cannot write %s\n", path.c_str());
}

// How well a combination orders each chain's residues, whatever the call
// rule: out of fold, the mean over the chains of the area under the ROC
// curve of its probabilities and the MCC of calling the true number of
// binding residues, the most probable first.
void ranking_report(const char* name, const std::vector<QueryRow>& qs, const Context& cx,
                    const std::vector<std::vector<std::vector<std::vector<double>>>>& x_of_fold,
                    const std::vector<char>& keep) {
  std::vector<double> auc, oracle;
  for (int f = 0; f < 5; ++f) {
    const Combination c = fit_combination(qs, x_of_fold[f], keep, false, [&](size_t i) { return cx.fold[i] != f; });
    for (size_t i = 0; i < qs.size(); ++i) {
      if (cx.fold[i] != f) continue;
      const QueryRow& q = qs[i];
      std::vector<double> prob(q.nres);
      for (int r = 0; r < q.nres; ++r) prob[r] = c.probability(q, x_of_fold[f][i][r]);
      const std::vector<int> order = by_probability(prob);
      int npos = 0;
      for (char t : q.truth) npos += t;
      std::vector<char> top(q.nres, 0);
      for (int r = 0; r < npos + q.unmatched && r < q.nres; ++r) top[order[r]] = 1;
      oracle.push_back(confusion(q, top).mcc());
      if (npos == 0 || npos == q.nres) continue;
      // Pairs of a binding and a non-binding residue in the right order, ties half.
      double right = 0;
      for (int a = 0; a < q.nres; ++a)
        if (q.truth[a])
          for (int b = 0; b < q.nres; ++b)
            if (!q.truth[b]) right += prob[a] > prob[b] ? 1.0 : prob[a] == prob[b] ? 0.5 : 0.0;
      auc.push_back(right / (static_cast<double>(npos) * (q.nres - npos)));
    }
  }
  printf("  %-58s %7.4f %7.4f %7.4f\n", name, mean(auc), median(auc), mean(oracle));
}

void evaluate(const Run& run, Setup& s, std::vector<QueryRow>& qs) {
  // The structure probabilities first: the combined ranking weighs each
  // model by how its contacts sit with them.
  std::map<std::pair<std::string, std::string>, double> structure;
  const bool have_structure = !run.structure.empty();
  size_t nstructure_missing = 0, nstructure_rows = 0;
  if (have_structure) structure = read_structure(run.structure, &nstructure_rows);
  std::vector<std::vector<double>> sprob(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) {
    sprob[i].assign(qs[i].nres, 0.0);
    if (!have_structure) continue;
    for (int r = 0; r < qs[i].nres; ++r) {
      const auto it = structure.find({s.chains[qs[i].chain].row.name, qs[i].labels[r]});
      if (it == structure.end()) ++nstructure_missing;
      else sprob[i][r] = it->second;
    }
    for (HitRow& h : qs[i].hits) {
      h.ev.structure_lift = structure_lift(h.ev.contact, sprob[i]);
      h.ev.transfer_lift = structure_lift(h.ev.transfer, sprob[i]);
    }
  }
  Context cx{&s, &qs, {}};
  for (const QueryRow& q : qs) cx.fold.push_back(s.chains[q.chain].fold);
  size_t nwith = 0, nhits = 0, nmissing = 0, nfailed = 0, nbad = 0, nunmatched = 0, nchecked = 0, nmismatch = 0,
         nqchecked = 0, nmessages = 0;
  for (const QueryRow& q : qs) {
    nwith += q.has_hit();
    nhits += q.hits.size();
    nmissing += q.nmissing, nfailed += q.nfailed, nbad += q.nbad, nunmatched += q.unmatched, nmessages += q.nmessages;
    if (q.nchecked >= 0) ++nqchecked, nchecked += q.nchecked, nmismatch += q.nmismatch;
  }
  printf("# %zu queries, %zu with a template at TM-score %.3f (%.1f%%), %zu models\n", qs.size(), nwith, tm_threshold,
         100.0 * nwith / std::max<size_t>(qs.size(), 1), nhits);
  printf("# pairs missing from the table and the cache: %zu (not aligned, left out); failed alignments: %zu\n",
         nmissing, nfailed);
  printf("# alignments whose residue lines do not fit the chain files (no transfer): %zu\n", nbad);
  printf("# true binding residues that are no residue of the chain's record (false negatives): %zu\n", nunmatched);
  printf("# atoms or residues of the templates' RNA the type library lacks, left out as rnascore leaves them: %zu\n",
         nmessages);
  if (nqchecked)
    printf("# checked against rnapredict's scoring on %zu queries: %zu models, %zu differ\n", nqchecked, nchecked,
           nmismatch);

  // Every method, top 1 and consensus.
  std::vector<std::vector<MethodResult>> pairs(nrank * nsource);
  for_each_query(pairs.size(), run.nworkers,
                 [&](size_t k) { pairs[k] = evaluate_methods(cx, static_cast<int>(k) / nsource, k % nsource); });
  std::vector<MethodResult> methods;
  for (auto& p : pairs)
    for (MethodResult& m : p) methods.push_back(std::move(m));
  printf("\nTemplate evidence by method (out of fold; consensus k, power and threshold fitted on the training folds;"
         " the last columns as fitted on all chains)\n");
  printf("  %-42s %8s %8s %8s %8s %6s  %s\n", "ranking / source / call", "mean", "median", "mean", "median", "cover",
         "k power theta");
  printf("  %-42s %17s %17s\n", "", "with a template", "all queries");
  for (const MethodResult& m : methods) {
    Scores all, with;
    for (size_t i = 0; i < qs.size(); ++i) {
      all.add(m.outcome[i]);
      if (qs[i].has_hit()) with.add(m.outcome[i]);
    }
    printf("  %-42s %8.3f %8.3f %8.3f %8.3f %5.1f%%", m.name.c_str(), mean(with.mcc), median(with.mcc), mean(all.mcc),
           median(all.mcc), 100.0 * all.npredicted / std::max<size_t>(qs.size(), 1));
    if (m.consensus) printf("  %d %g %.2f", m.all_params.k, m.all_params.power, m.all_params.theta);
    printf("\n");
  }

  // The method chosen by the training folds of each fold.
  Outcome chosen(qs.size());
  int chosen_of_fold[5];
  for (int f = 0; f < 5; ++f) {
    int best = 0;
    for (size_t k = 0; k < methods.size(); ++k)
      if (methods[k].train_score[f] > methods[best].train_score[f]) best = static_cast<int>(k);
    chosen_of_fold[f] = best;
    for (size_t i = 0; i < qs.size(); ++i)
      if (cx.fold[i] == f) chosen[i] = methods[best].outcome[i];
  }
  int chosen_all = 0;
  for (size_t k = 0; k < methods.size(); ++k)
    if (methods[k].all_score > methods[chosen_all].all_score) chosen_all = static_cast<int>(k);
  printf("\nThe method each fold's training folds choose:");
  for (int f = 0; f < 5; ++f) printf(" fold %d: %s;", f, methods[chosen_of_fold[f]].name.c_str());
  printf("\nOn all chains: %s (k %d, power %g, threshold %.2f)\n", methods[chosen_all].name.c_str(),
         methods[chosen_all].all_params.k, methods[chosen_all].all_params.power, methods[chosen_all].all_params.theta);
  auto find_method = [&](int ri, int src, bool cons) -> const MethodResult& {
    for (const MethodResult& m : methods)
      if (m.rank == ri && m.source == src && m.consensus == cons) return m;
    return methods[0];
  };
  print_detail("Rank 1 by TM-score, contact (TM-score ranking):", qs, find_method(0, 0, false).outcome, s);
  print_detail("Rank 1 by energy, contact (rnapredict today):", qs, find_method(1, 0, false).outcome, s);
  print_detail("The template method chosen by cross-validation (nested: chosen on each fold's training folds):", qs,
               chosen, s);

  // The final combination.
  if (have_structure)
    printf("\n# structure probabilities: %zu rows of %s; %zu residues of the queries have none (taken as 0)\n",
           nstructure_rows, run.structure.c_str(), nstructure_missing);

  // The features of every residue for each fold's model, from the method its
  // training folds chose with their parameters; and for the model of all chains.
  std::vector<std::vector<std::vector<std::vector<double>>>> x_of_fold(6);
  for (int f = 0; f <= 5; ++f) {
    const MethodResult& m = methods[f < 5 ? chosen_of_fold[f] : chosen_all];
    x_of_fold[f].resize(qs.size());
    for_each_query(qs.size(), run.nworkers, [&](size_t i) {
      const SiteMethod method = site_method(m, f < 5 ? m.fold_weights[f] : m.all_weights,
                                            f < 5 ? m.fold_params[f] : m.all_params);
      x_of_fold[f][i] = residue_features(qs[i], method, rank_specs[m.rank].clash, m.source,
                                         have_structure ? &sprob[i] : nullptr);
    });
  }
  // Out of fold: each query's evidence under its own fold's fit.
  std::vector<std::vector<std::vector<double>>> oof(qs.size());
  for (size_t i = 0; i < qs.size(); ++i) oof[i] = x_of_fold[cx.fold[i]][i];
  struct Variant {
    const char* name;
    std::vector<char> keep;
    bool split = false;
    bool final = false;  // the combination rnapredict takes
  };
  // The terms kept: intercept, template features, structure and neighbours
  // as listed; then the weak templates' terms: none, the shares, or all.
  auto keep = [](std::vector<char> first, int weak) {
    static_assert(nfeature ==
                  1 + ntemplate_features + nstructure_features + nweak_features + ndistance_features + nrestype_features);
    // 1: the weak templates' shares; 2: all their terms.
    const char of[3][nweak_features] = {{0, 0, 0, 0, 0}, {1, 0, 0, 1, 1}, {1, 1, 1, 1, 1}};
    for (int k = 0; k < nweak_features; ++k) first.push_back(of[weak][k]);
    first.resize(nfeature, 0);
    return first;
  };
  const std::vector<char> everything = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<Variant> variants = {
      {"template consensus", keep({1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0)},
      {"template evidence", keep({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, 0)},
      {"template evidence and neighbours", keep({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0}, 0)},
      {"template evidence, neighbours and weak templates", keep({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0}, 2),
       false, !have_structure},
  };
  if (have_structure) {
    variants.push_back({"structure alone", keep({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, 0)});
    variants.push_back({"structure and neighbours", keep({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0}, 0)});
    variants.push_back({"template + structure", keep({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, 0)});
    variants.push_back({"template + structure + neighbours", keep(everything, 0)});
    variants.push_back({"template + structure + neighbours, split", keep(everything, 0), true});
    variants.push_back({"template + structure + neighbours + weak shares", keep(everything, 1)});
    variants.push_back({"template + structure + neighbours + weak templates", keep(everything, 2), false, true});
    variants.push_back({"template + structure + neighbours + weak templates, split", keep(everything, 2), true});
  }
  if (have_structure && distance_terms) {
    const std::vector<char> base = keep(everything, 2);
    auto with_distance = [&](std::vector<int> terms) {
      std::vector<char> k = base;
      for (int t : terms) k[ncall_features + t] = 1;
      return k;
    };
    static std::vector<std::string> names;
    const std::vector<std::pair<std::string, std::vector<int>>> tried = {
        {"exp(-d/4)", {0}},          {"d<8", {1}},         {"d<10", {2}}, {"d<12", {3}}, {"d<8,10,12", {1, 2, 3}},
        {"exp, top and neighbours", {0, 4, 5}}, {"exp over all hits", {6}}, {"every distance term", {0, 1, 2, 3, 4, 5, 6}}};
    names.clear();
    names.reserve(tried.size());
    for (const auto& [name, terms] : tried) {
      names.push_back("final + distance " + name);
      variants.push_back({names.back().c_str(), with_distance(terms)});
    }
  }
  if (have_structure && restype_terms) {
    // Each term alone on the final combination, then groups of them.
    const std::vector<char> base = keep(everything, 2);
    static std::vector<std::string> names;
    std::vector<std::pair<std::string, std::vector<int>>> tried;
    for (int t = 0; t < nrestype_features; ++t) tried.push_back({restype_feature_names[t], {t}});
    tried.push_back({"alike and same", {0, 1}});
    tried.push_back({"close, local and fit", {2, 3, 4}});
    tried.push_back({"template distances", {5, 6, 7}});
    tried.push_back({"weak alike and near", {9, 10}});
    tried.push_back({"contact by fit", {11, 12}});
    tried.push_back({"over every hit", {13, 14, 15, 16}});
    tried.push_back({"every restype term", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}});
    names.clear();
    names.reserve(tried.size());
    for (const auto& [name, terms] : tried) {
      std::vector<char> k = base;
      for (int t : terms) k[frestype + t] = 1;
      names.push_back("final + " + name);
      variants.push_back({names.back().c_str(), k});
    }
  }
  Outcome final_outcome(qs.size());
  Combination final_all;
  std::vector<std::vector<double>> final_prob(qs.size());
  std::vector<std::vector<char>> final_pred(qs.size());
  for (const Variant& v : variants) {
    Outcome o(qs.size());
    for (int f = 0; f < 5; ++f) {
      const Combination c =
          fit_combination(qs, x_of_fold[f], v.keep, v.split, [&](size_t i) { return cx.fold[i] != f; });
      for (size_t i = 0; i < qs.size(); ++i) {
        if (cx.fold[i] != f) continue;
        std::vector<double> prob(qs[i].nres);
        for (int r = 0; r < qs[i].nres; ++r) prob[r] = c.probability(qs[i], x_of_fold[f][i][r]);
        const std::vector<char> pred = call_residues(prob, c.rule[qs[i].has_hit()]);
        o[i] = confusion(qs[i], pred);
        if (v.final) final_prob[i] = prob, final_pred[i] = pred, final_outcome[i] = o[i];
      }
    }
    print_detail((std::string("Calibrated per-residue probability, ") + v.name + (v.final ? " [the logistic combination: rnapredict's without the call trees]" : "") +
                  " (logistic regression and call rule fitted on the training folds):").c_str(),
                 qs, o, s);
    const Combination all = fit_combination(qs, x_of_fold[5], v.keep, v.split, [](size_t) { return true; });
    if (v.final) final_all = all;
    printf("  fitted on all chains: called with a template: %s; without: %s; weights:\n", rule_text(all.rule[1]).c_str(),
           rule_text(all.rule[0]).c_str());
    for (int k = 0; k < nfeature; ++k)
      if (v.keep[k]) {
        printf("    %-30s %+.10g", feature_name(k), all.beta[1][k]);
        if (v.split) printf("  without a template %+.10g", all.beta[0][k]);
        printf("\n");
      }
  }
  if (have_structure && restype_terms) {
    printf("\nHow the combinations order each chain's residues (out of fold; per chain: ROC AUC, MCC calling the true "
           "count)\n  %-58s %7s %7s %7s\n", "combination", "meanAUC", "medAUC", "MCC@n");
    for (const Variant& v : variants)
      if (v.final || std::string(v.name).rfind("final + ", 0) == 0) ranking_report(v.name, qs, cx, x_of_fold, v.keep);
  }
  for (int t = -1; t < 4 && have_structure && distance_terms; ++t) {
    std::vector<char> k = keep(everything, 2);
    if (t >= 0) k[ncall_features + t] = 1;
    printf("\n[The call rule by an estimated count, on the final combination%s%s]\n", t >= 0 ? " + " : "",
           t >= 0 ? distance_feature_names[t] : "");
    count_calls(qs, cx, x_of_fold, k, s);
  }
  if (have_structure && tree_terms) compare_trees(run, qs, cx, x_of_fold, keep(everything, 2), s);
  if (have_structure && !trees_extra.empty()) compare_tree_extras(run, qs, cx, x_of_fold, s);
  if (have_structure && !wide_trees.empty()) compare_wide_trees(run, qs, cx, x_of_fold, s);
  if (have_structure && tree_rounds) compare_tree_rounds(run, qs, cx, x_of_fold, s);
  if (!run.write_trees.empty()) {
    if (!have_structure) die("loo_sites: --write-trees needs --structure\n");
    SiteTrees model = fit_call_trees(run, qs, cx, x_of_fold[5], s);
    fill_call_model(model, methods[chosen_all], final_all, qs, s);
    const std::string text = format_site_trees(model);
    FILE* f = fopen(run.write_trees.c_str(), "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0)
      die("loo_sites: cannot write %s\n", run.write_trees.c_str());
    fprintf(stderr, "loo_sites: the call model written to %s\n", run.write_trees.c_str());
  }
  if (!run.export_chain.empty()) {
    // The template evidence of the exported chain as rnapredict's residues.tsv shows it.
    const MethodResult& chosen_m = methods[chosen_all];
    for (size_t i = 0; i < qs.size(); ++i) {
      if (s.chains[qs[i].chain].row.name != run.export_chain) continue;
      const SiteMethod method = site_method(chosen_m, chosen_m.all_weights, chosen_m.all_params);
      const std::vector<TemplateFeatures> t =
          template_features(view(qs[i], rank_specs[chosen_m.rank].clash, chosen_m.source), method, qs[i].nres);
      const std::vector<WeakFeatures> w = weak_features(qs[i].weak, qs[i].nres, qs[i].has_hit());
      export_calls(run, s, qs[i], view(qs[i], rank_specs[chosen_m.rank].clash, chosen_m.source), method);
      const std::string path = join_path(run.export_dir, "expected_residues.tsv");
      FILE* f = fopen(path.c_str(), "w");
      if (!f) die("loo_sites: cannot write %s\n", path.c_str());
      fprintf(f, "#residue\ttemplate_consensus\tweak_templates\n");
      for (int r = 0; r < qs[i].nres; ++r) {
        fprintf(f, "%s\t", qs[i].labels[r].c_str());
        fprintf(f, qs[i].has_hit() ? "%.3f\t" : "NA\t", t[r][1]);
        fprintf(f, qs[i].weak.empty() ? "NA\n" : "%.3f\n", w[r][0]);
      }
      if (fclose(f) != 0) die("loo_sites: cannot write %s\n", path.c_str());
    }
  }
  const MethodResult& m = methods[chosen_all];
  printf("\nTemplate evidence on all chains: %s, consensus of the first %d hits (0: all), weight power %g", m.name.c_str(),
         m.all_params.k, m.all_params.power);
  if (rank_specs[m.rank].rank == Ranking::combined) {
    printf(", ranking score %+.10g", m.all_weights.bias);
    for (int k = 0; k < nrank_terms; ++k) printf(" %+.10g*%s", m.all_weights.w[k], rank_term_names[k]);
  }
  printf("; clash cutoff %.1f\n", clash_cutoffs[rank_specs[m.rank].clash]);
  printf("\nThe call model (--write-trees FILE) takes this ranking, its consensus and the final combination with "
         "template + structure + neighbours, with its rules, beside the trees.\n");

  if (!run.per_chain.empty()) {
    FILE* f = fopen(run.per_chain.c_str(), "w");
    if (!f) die("loo_sites: cannot write %s\n", run.per_chain.c_str());
    fprintf(f, "#chain\tfold\tresidues\tbinding\tmodels\tbest_tm\tmcc_tm_top1\tmcc_energy_top1\tmcc_template\t"
               "mcc_final\tpredicted_final\n");
    const Outcome& tm_top = find_method(0, 0, false).outcome;
    const Outcome& energy_top = find_method(1, 0, false).outcome;
    for (size_t i = 0; i < qs.size(); ++i) {
      const Confusion& c = final_outcome[i];
      fprintf(f, "%s\t%d\t%d\t%.0f\t%zu\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%.0f\n",
              s.chains[qs[i].chain].row.name.c_str(), cx.fold[i], qs[i].nres, c.tp + c.fn, qs[i].hits.size(),
              qs[i].best_tm, tm_top[i].mcc(), energy_top[i].mcc(), chosen[i].mcc(), c.mcc(), c.tp + c.fp);
    }
    if (fclose(f) != 0) die("loo_sites: cannot write %s\n", run.per_chain.c_str());
  }
  if (!run.evidence_out.empty()) {
    FILE* f = fopen(run.evidence_out.c_str(), "w");
    if (!f) die("loo_sites: cannot write %s\n", run.evidence_out.c_str());
    fprintf(f, "#chain\tresidue\ttruth");
    for (int k = 1; k < nfeature; ++k) fprintf(f, "\t%s", k == fstructure ? "structure" : feature_name(k));
    fprintf(f, "\tprobability\tpredicted\tfold\n");
    for (size_t i = 0; i < qs.size(); ++i)
      for (int r = 0; r < qs[i].nres; ++r) {
        fprintf(f, "%s\t%s\t%d", s.chains[qs[i].chain].row.name.c_str(), qs[i].labels[r].c_str(), qs[i].truth[r]);
        for (int k = 1; k < nfeature; ++k) fprintf(f, "\t%.4f", k == fstructure ? sprob[i][r] : oof[i][r][k]);
        fprintf(f, "\t%.4f\t%d\t%d\n", final_prob[i][r], final_pred[i][r], cx.fold[i]);
      }
    if (fclose(f) != 0) die("loo_sites: cannot write %s\n", run.evidence_out.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  CommandLine cl({"loo_sites",
                  "loo_sites -l LIBDIR [-j N] [--table T] [--cache C] [--save-hits F | --load-hits F] "
                  "[--structure TSV] [--evidence OUT.tsv] [--per-chain OUT.tsv] [--check N] [--limit N] [--queries FILE] [--export CHAIN --export-dir DIR] [COMPLEX.pdb...]",
                  "Leave-one-out evaluation of template evidence about binding residues on every chain of a library "
                  "built from the shared set, from TMalign's table and cache, and its combination with a structure "
                  "predictor.",
                  "the tables of the methods compared, the chosen combination and its weights; with --write-trees "
                  "the call model rnapredict takes goes to FILE"});
  CLI::App& app = cl.app();
  app.add_option("-l", run.libdir, "a library built by rnalib from the shared set")->type_name("LIBDIR")->required();
  cl.add_jobs(run.nworkers);
  app.add_option("--table", run.table, "TMalign's table of the chains")->type_name("T")->default_str(run.table);
  app.add_option("--cache", run.cache, "the cache of the rows the table lacks")->type_name("C")->default_str(run.cache);
  app.add_option("--save-hits", run.save_hits, "write the evidence of every query's hits to F")->type_name("F")
      ->default_str("none");
  app.add_option("--load-hits", run.load_hits, "read the evidence from F instead of building the models")
      ->type_name("F")->default_str("none");
  app.add_option("--structure", run.structure, "out-of-fold structure probabilities (#chain residue truth structure)")
      ->type_name("TSV")->default_str("none");
  app.add_option("--evidence", run.evidence_out, "write the out-of-fold evidence and probability of every residue")
      ->type_name("OUT.tsv")->default_str("none");
  app.add_option("--per-chain", run.per_chain, "write each chain's MCC by the baselines, the template method and the "
                 "final combination")->type_name("OUT.tsv")->default_str("none");
  cl.add_count("--check", run.ncheck, 0, 100000, "score the first N queries' hits with rnapredict's unit too and compare");
  cl.add_count("--prefilter", run.prefilter, -1, 1000000,
               "keep only the templates rnapredict's prefilter keeps: the K it ranks first (0: no prefilter; -1: "
               "rnapredict's default, by the query's length)");
  cl.add_number("--prefilter-score", run.prefilter_score, 0.0, 2.0,
                "with --prefilter, also every template it estimates at this TM-score or more");
  std::string leave_out = "homologs";
  app.add_option("--leave-out", leave_out,
                 "which chains no query takes as templates, nor their complexes in its potential: homologs (its own "
                 "entry's chains and those of more than 30 % identity either way round) or group (its whole homology "
                 "group: also what such chains join, as the folds do)")
      ->type_name("WHICH")->default_str(leave_out);
  bool fixed_rules = false;
  app.add_flag("--no-relative-rules", fixed_rules, "compare only fixed thresholds and expected counts as call rules");
  bool no_mcc_rules = false;
  app.add_flag("--no-mcc-rules", no_mcc_rules,
               "compare as call rules only thresholds and counts, not the count that maximises the MCC the (scaled) "
               "probabilities expect");
  bool try_distance = false;
  app.add_flag("--restype-terms", restype_terms,
               "with --structure, also compare terms of the transfer by residue type, alignment and the template "
               "residues' own distance to their RNA");
  app.add_flag("--distance-terms", try_distance,
               "with --structure, also compare the models' distances to the RNA as terms and a call rule by an "
               "estimated count of binding residues");
  bool try_trees = false;
  app.add_flag("--trees", try_trees,
               "with --structure, also compare boosted trees over the call features (and the residues' structure "
               "terms) and a second stage over the surface, as combinations");
  app.add_option("--trees-extra", trees_extra,
                 "with --structure, compare the boosted trees of --trees with terms of the transfer added: sets "
                 "separated by commas, each of '+'-joined groups (type, fit, distance, all, conserved, local) or term names")
      ->type_name("SETS")->default_str("none");
  app.add_option("--trees-wide", wide_trees,
                 "with --structure, compare the call trees with the shipped ones, each at 300 and 600 rounds: sets "
                 "separated by commas, of terms+nb (the shipped terms and neighbourhood means of rsa, positive10, "
                 "electrostatic, cn12 and the structure logit), every (every structure feature instead of the 14 "
                 "terms), every+nb")
      ->type_name("SETS")->default_str("none");
  app.add_flag("--trees-rounds", tree_rounds,
               "with --structure, compare the call trees at 100, 150, 200 and 300 rounds and averaged with the "
               "logistic combination, each outer fold's choice made by its inner folds' log-loss");
  app.add_option("--write-trees", run.write_trees,
                 "with --structure, write the call model rnapredict takes (data/rnasite-call.model), fitted on every "
                 "chain")->type_name("FILE")->default_str("none");
  cl.add_count("--limit", run.limit, 0, 100000, "evaluate the first N chains of the index only (0: all)");
  app.add_option("--queries", run.only, "evaluate only the chains this file lists, one per line")->type_name("FILE")
      ->default_str("every chain");
  app.add_option("--export", run.export_chain, "for CHAIN write the potential, its templates and expected ranking")
      ->type_name("CHAIN")->default_str("none");
  app.add_option("--export-dir", run.export_dir, "where --export writes")->type_name("DIR")->default_str("none");
  app.add_option("COMPLEX", run.complexes, "the complexes that train the potentials")
      ->default_str("every complex of the shared set");
  cl.parse(argc, argv);
  relative_rules = !fixed_rules;
  mcc_rules = !no_mcc_rules;
  distance_terms = try_distance;
  tree_terms = try_trees;
  if (leave_out != "homologs" && leave_out != "group")
    cl.usage_error("--leave-out: \"" + leave_out + "\" is neither homologs nor group");
  run.whole_group = leave_out == "group";
  if (!run.export_chain.empty() && run.export_dir.empty()) cl.usage_error("--export needs --export-dir");
  for (const std::string& set : split_at(wide_trees, ','))
    if (!set.empty() && std::find_if(std::begin(wide_sets), std::end(wide_sets), [&](const char* n) { return set == n; }) ==
        std::end(wide_sets))
      cl.usage_error("--trees-wide: \"" + set + "\" is none of terms+nb, every, every+nb");
  for (const std::string& set : split_at(trees_extra, ',')) {
    std::vector<int> terms;
    std::string why;
    if (!set.empty() && !restype_terms_of(set, &terms, &why)) cl.usage_error(why);
  }
  if (run.complexes.empty()) run.complexes = shared_complexes();
  flush_to_zero();
  load_prtypes();

  // The prefilter chooses which models are built; saved evidence holds the
  // models of whatever run saved it, so it cannot be applied to them.
  if (run.prefilter != 0 && !run.load_hits.empty())
    die("loo_sites: --prefilter chooses the templates whose models are built, and --load-hits builds none: save "
        "the evidence of a run with --prefilter (--save-hits), or leave --load-hits out\n");
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  Setup s;
  s.libdir = run.libdir;
  s.prefilter = run.prefilter;
  s.prefilter_score = run.prefilter_score;
  s.whole_group = run.whole_group;
  read_chains(s, run);
  fprintf(stderr, "loo_sites: %zu chains, %zu pairs of TMalign's table and cache (%.1f s)\n", s.chains.size(),
          s.pairs.size(), seconds());
  // Every residue alignment of the table must fit the chain files, residue by residue.
  size_t naligned = 0, nunfit = 0;
  for (const auto& [key, r] : s.pairs) {
    const auto a = s.index_of.find(key.first), b = s.index_of.find(key.second);
    if (r.failed || r.aln.alignment[0].empty() || a == s.index_of.end() || b == s.index_of.end()) continue;
    ++naligned;
    std::string why;
    if (aligned_pairs(r.aln.alignment, s.chains[a->second].as_template.pos.seq, s.chains[b->second].as_template.pos.seq,
                      &why).empty() &&
        ++nunfit <= 5)
      fprintf(stderr, "loo_sites: %s onto %s: %s\n", key.first.c_str(), key.second.c_str(), why.c_str());
  }
  fprintf(stderr, "loo_sites: %zu of the %zu residue alignments do not fit the chain files%s\n", nunfit, naligned,
          nunfit > 5 ? " (the first 5 above)" : "");
  std::vector<int> queries;
  const std::set<std::string> only = run.only.empty() ? std::set<std::string>() : read_name_list(run.only);
  for (size_t k = 0; k < s.chains.size(); ++k)
    if ((run.limit == 0 || static_cast<int>(queries.size()) < run.limit) && (only.empty() || only.count(s.chains[k].row.name)))
      queries.push_back(static_cast<int>(k));

  std::vector<std::string> texts;
  if (!run.load_hits.empty()) {
    const std::string text = read_text(run.load_hits);
    if (text.empty()) die("loo_sites: cannot read %s\n", run.load_hits.c_str());
    const std::string header = hits_header(run.whole_group);
    if (text.compare(0, text.find('\n'), header) != 0)
      die("loo_sites: %s is not evidence of this version and --leave-out (%s); write it again with --save-hits\n",
          run.load_hits.c_str(), header.c_str());
    size_t at = text.find('\n') + 1;
    while (at < text.size()) {
      const size_t end = std::min(text.find("\n#", at), text.size());
      texts.push_back(text.substr(text.find('\n', at) + 1, end - text.find('\n', at)));
      at = end + 1;
    }
  } else {
    if (run.complexes.empty()) die("loo_sites: no complexes (the shared set is not present)\n");
    s.potential = std::make_unique<LeaveOutPotential>(run.complexes, run.nworkers);
    fprintf(stderr, "loo_sites: %d complexes counted (%.1f s); %zu queries on %d workers\n", s.potential->ncomplexes(),
            seconds(), queries.size(), run.nworkers);
    texts = run_workers(s, queries, run.nworkers, run.ncheck);
    fprintf(stderr, "loo_sites: models built and scored (%.1f s)\n", seconds());
    if (!run.save_hits.empty()) {
      FILE* f = fopen(run.save_hits.c_str(), "w");
      if (!f) die("loo_sites: cannot write %s\n", run.save_hits.c_str());
      fprintf(f, "%s\n", hits_header(run.whole_group).c_str());
      for (size_t i = 0; i < texts.size(); ++i) fprintf(f, "#%zu\n%s", i, texts[i].c_str());
      if (fclose(f) != 0) die("loo_sites: cannot write %s\n", run.save_hits.c_str());
    }
  }
  std::vector<QueryRow> qs;
  for (const std::string& t : texts) {
    QueryRow q;
    std::string why;
    if (!parse_query(t, s, q, &why)) {
      fprintf(stderr, "loo_sites: a query left out: %s\n", why.c_str());
      continue;
    }
    qs.push_back(std::move(q));
  }
  if (!run.export_chain.empty()) {
    if (!s.potential) s.potential = std::make_unique<LeaveOutPotential>(run.complexes, run.nworkers);
    export_query(run, s, qs);
  }
  evaluate(run, s, qs);
  fprintf(stderr, "loo_sites: done (%.1f s)\n", seconds());
  return finish_output();
}
