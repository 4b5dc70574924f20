#include "training/call/workers.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "app/program.h"
#include "common/text.h"
#include "training/rankings.h"
#include "training/call/saved_hits.h"
#include "predict/predict.h"
#include "search/descriptor_file.h"
#include "search/superpose.h"
#include "scoring/driver.h"
#include "sites/features.h"
#include "structure/xyzatm.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace loo_sites {

namespace {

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

// The L line: the query refitted onto the template's residues near its RNA
// only (aligned CA pairs whose template residue lies within far_distance of
// it; at least six, else left as TMalign placed it), and each query
// residue's nearest distance to the RNA in that fit. The model's query atoms
// are moved.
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

// The H, P and L lines of a scored hit, from its evidence as rnapredict's
// scoring gave it and its model; aln_ok: whether TMalign's residue lines fit
// both chains.
std::string hit_text(const Hit& hit, Molecule& model, const PairRow& r, const TransferChain& as_query, const Chain& tc,
                     int nres, bool* aln_ok) {
  const HitEvidence& h = hit.evidence;
  const std::vector<ClosePair> pairs = close_pairs(model, nres, clash_cutoffs[nclash - 1]);
  double tolerant[nclash], trimmed[nclash];
  for (int c = 0; c < nclash; ++c) {
    tolerant[c] = c == 1 ? h.tolerant_energy : energy_without_close_pairs(h.energy, pairs, clash_cutoffs[c]);
    const std::vector<int> clashing = clashing_residues(pairs, clash_cutoffs[c]);
    trimmed[c] = clashing.empty() ? h.energy : energy_without_residues(model, clashing);
  }
  std::string why;
  hit_transfer(as_query, tc.as_template, hit.aln.alignment, false, &why);
  *aln_ok = why.empty();
  const std::vector<int> transfer_close = hit_transfer(as_query, tc.as_template, hit.aln.alignment, true, nullptr);
  char buf[512];
  snprintf(buf, sizeof buf, "H\t%s\t%.5f\t%.5f\t%s\t%.4f\t%s\t%.17g\t%d\t%d", tc.row.name.c_str(), hit.aln.tm,
           r.tm_template, hit.aln.rmsd.c_str(), hit.aln.seq_id, hit.aln.aligned.c_str(), h.energy, h.contact_pairs,
           h.nclashing);
  std::string out = buf;
  for (double v : tolerant) snprintf(buf, sizeof buf, "\t%.17g", v), out += buf;
  for (double v : trimmed) snprintf(buf, sizeof buf, "\t%.17g", v), out += buf;
  // The residues near the RNA farther out than the product keeps them.
  out += std::string("\t") + (*aln_ok ? "1" : "0") + "\t" + list_text(h.contact) + "\t" + list_text(h.transfer) +
         "\t" + list_text(transfer_close) + "\t" + near_text(nearest_to_rna(model, nres)) + "\n";
  out += aligned_residues_text(as_query, tc, hit.aln.alignment, &model);
  out += local_fit_text(as_query, tc, hit.aln.alignment, model, nres);
  return out;
}

// The templates of query qi that rnapredict would align: with the
// prefilter asked for, only those it keeps.
std::vector<int> candidate_templates(const Setup& s, int qi, const Query& q) {
  std::vector<int> candidates = templates_of(s, qi);
  const PrefilterChoice prefilter = prefilter_choice(s.prefilter, s.prefilter_score, false, q);
  if (prefilter.k <= 0) return candidates;
  std::vector<std::string> names;
  for (int ti : candidates) names.push_back(s.chains[ti].row.name);
  size_t nleft = 0;
  const std::vector<std::string> kept = prefilter_templates(q, s.libdir, names, prefilter.k, prefilter.cut, 1, &nleft);
  const std::set<std::string> keep(kept.begin(), kept.end());
  std::vector<int> k;
  for (int ti : candidates)
    if (keep.count(s.chains[ti].row.name)) k.push_back(ti);
  return k;
}

// The C line: rnapredict's scoring of the same hits as it runs there, with
// the same potential, against what the hooked scoring gave (scored); the
// hooks must change nothing of it.
std::string check_line(const Query& q, const std::string& libdir, const std::string& name,
                       const std::vector<Hit>& hits, const std::vector<Hit>& scored) {
  std::map<std::string, const Hit*> mine;
  for (const Hit& h : scored) mine[h.name] = &h;
  size_t nmismatch = 0;
  const std::vector<Hit> plain = score_hits(q, libdir, hits);
  for (const Hit& h : plain) {
    const auto m = mine.find(h.name);
    if (m == mine.end() || m->second->energy != h.energy || m->second->binding != h.binding ||
        m->second->evidence.transfer != h.evidence.transfer) {
      ++nmismatch;
      fprintf(stderr, "%s: check: %s on %s differs from rnapredict's scoring\n", program_name().c_str(), name.c_str(),
              h.name.c_str());
    }
  }
  nmismatch += mine.size() - plain.size();
  char buf[64];
  snprintf(buf, sizeof buf, "C\t%zu\t%zu\n", plain.size(), nmismatch);
  return buf;
}

// The workers' messages (each wrote its own log), each said once with how
// many times: the reader's messages about hundreds of files are the same few.
void report_messages(const std::string& base, int nworkers) {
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
    if (++shown <= 12) fprintf(stderr, "%s: the workers said %zu times: %s\n", program_name().c_str(), n, line.c_str());
  if (said.size() > 12) fprintf(stderr, "%s: and %zu other messages\n", program_name().c_str(), said.size() - 12);
}

// The queries' texts from the workers' files ("#i" before query i's), in
// the order of the queries.
std::vector<std::string> read_texts(const std::string& base, int nworkers, size_t nqueries) {
  std::vector<std::string> texts(nqueries);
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
  return texts;
}

}  // namespace

std::string evaluate_query(const Setup& s, int qi, bool check) {
  const Chain& qc = s.chains[qi];
  Query q;
  const std::string why = load_query(protein_path(s, qc.row.name), q);
  if (!why.empty()) return "X\t" + qc.row.name + "\t" + why + "\n";
  const int nres = q.mol->nres;
  const TransferChain as_query = query_chain(read_text(q.align_path), *q.mol);
  s.potential->load_without(left_out_entries(s, qi));

  size_t nmissing = 0, nfailed = 0, nbad = 0, nmessages = 0, ntemplates = 0;
  std::string weak;
  std::vector<Hit> at_threshold;  // in the order of the templates
  char buf[512];
  for (int ti : candidate_templates(s, qi, q)) {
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
    if (r.aln.tm >= tm_threshold) {
      Hit h;
      h.name = tc.row.name;
      h.aln = r.aln;
      at_threshold.push_back(std::move(h));
    } else if (r.aln.tm >= weak_tm && !r.aln.alignment[0].empty()) {
      // Below the threshold only the alignment speaks, as in rnapredict.
      const std::vector<int> t = hit_transfer(as_query, tc.as_template, r.aln.alignment, false, nullptr);
      snprintf(buf, sizeof buf, "W\t%s\t%.17g\t%.17g\t", tc.row.name.c_str(), r.aln.tm, r.tm_template);
      weak += buf + list_text(t) + "\n";
      weak += aligned_residues_text(as_query, tc, r.aln.alignment, nullptr);
    }
  }
  std::map<std::string, std::string> text_of;
  ScoringHooks hooks;
  hooks.messages = [&nmessages](std::string_view) { ++nmessages; };
  hooks.model = [&](const Hit& h, Molecule& model) {
    const Chain& tc = s.chains[s.index_of.at(h.name)];
    bool aln_ok = true;
    text_of[h.name] = hit_text(h, model, s.pairs.at({qc.row.name, h.name}), as_query, tc, nres, &aln_ok);
    if (!aln_ok) ++nbad;
  };
  const ReliefLimits limits;
  const std::vector<Hit> scored = score_hits(q, s.libdir, at_threshold, false, {}, hooks, s.relief ? &limits : nullptr);

  snprintf(buf, sizeof buf, "Q\t%s\t%d\t%zu\t%zu\t%zu\t%zu\t%zu\n", qc.row.name.c_str(), nres, ntemplates, nmissing,
           nfailed, nbad, nmessages);
  std::string out = buf;
  out += "R";
  for (int ir = 0; ir < nres; ++ir) {
    out += ir ? ' ' : '\t';
    out += residue_label(q, ir);
  }
  out += "\nN";
  const std::vector<std::vector<int>> neighbours = residue_neighbours(*q.mol);
  for (int ir = 0; ir < nres; ++ir) {
    out += ir ? ' ' : '\t';
    out += list_text(neighbours[ir]);
  }
  out += "\n";
  for (const Hit& h : at_threshold) {
    const auto t = text_of.find(h.name);
    if (t != text_of.end()) out += t->second;
  }
  out += weak;
  if (check) out += check_line(q, s.libdir, qc.row.name, at_threshold, scored);
  return out;
}

std::vector<std::string> run_workers(const Setup& s, const std::vector<int>& queries, const Options& o) {
  const int ncheck = o.ncheck;
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) die("%s: cannot map memory for the workers: %s\n", program_name().c_str(), strerror(errno));
  auto* next = new (shared) std::atomic<int>(0);
  const int n = static_cast<int>(queries.size());
  const int nworkers = std::max(1, std::min(o.nworkers, n));
  const std::string base = (fs::temp_directory_path() / ("loo_sites." + std::to_string(getpid()))).string();
  std::vector<pid_t> pids;
  fflush(stdout);
  fflush(stderr);
  for (int w = 0; w < nworkers; ++w) {
    const pid_t pid = fork();
    if (pid < 0) die("%s: cannot start a worker: %s\n", program_name().c_str(), strerror(errno));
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
      fprintf(stderr, "\r%s: %d/%d queries, %.0f s", program_name().c_str(), std::min(next->load(), n), n,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (tty) fputs("\r\033[K", stderr);
  report_messages(base, nworkers);
  if (failed) {
    for (int w = 0; w < nworkers; ++w) fs::remove(base + "." + std::to_string(w));
    die("%s: a worker failed\n", program_name().c_str());
  }
  const std::vector<std::string> texts = read_texts(base, nworkers, queries.size());
  munmap(shared, sizeof(std::atomic<int>));
  return texts;
}

}  // namespace loo_sites
