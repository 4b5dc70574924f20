#include "outputs/report.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "scoring/driver.h"
#include "scoring/potential.h"
#include "search/align.h"
#include "app/program.h"
#include "app/interrupt.h"
#include "library/library.h"
#include "outputs/model_file.h"
#include "predict/confidence.h"
#include "outputs/scores_plot.h"
#include "outputs/view_script.h"
#include "app/spawn.h"
#include "types/restype.h"
#include "common/path.h"
#include "common/escape.h"

namespace fs = std::filesystem;

namespace {

// The scratch directory of this run, removed by any exit that has not
// installed it.
std::string scratch_dir;
void remove_scratch() {
  if (scratch_dir.empty()) return;
  std::error_code ec;
  fs::remove_all(scratch_dir, ec);
  scratch_dir.clear();
}

// The lock beside OUTDIR, held from the check of OUTDIR to the end of the
// run, so that of two runs into one OUTDIR one stops at once.
std::string lock_path;
int lock_fd = -1;
void release_lock() {
  if (lock_fd < 0) return;
  // Removed while still held: a run that opened it meanwhile finds, once it
  // holds it, that it is no longer the file at that path, and tries again.
  unlink(lock_path.c_str());
  close(lock_fd);
  lock_fd = -1;
}

// The mark of an output of rnapredict: its format, then the program's
// version, then one line per file it wrote beside it.
const char* const marker_name = ".rnapredict-output";
const char* const marker_head = "rnapredict output, format 1";

// summary.json's layout: 2 since every query has its list of chains (a
// query of one chain had its keys at the top before).
const int summary_format_version = 2;

// "" when dir is provably an earlier output of rnapredict: its mark is there
// and names every entry of dir, and every entry is a plain file. Else why not.
std::string why_not_ours(const std::string& dir) {
  const std::string mark = join_path(dir, marker_name);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(mark, ec);
  if (!fs::exists(st)) return std::string("it holds no ") + marker_name + ", the mark rnapredict leaves in its outputs";
  if (!fs::is_regular_file(st)) return std::string("its ") + marker_name + " is not a plain file";
  std::ifstream in(mark, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != marker_head)
    return std::string("its ") + marker_name + " is not one rnapredict writes (it begins with no \"" + marker_head + "\")";
  std::vector<std::string> listed;
  std::getline(in, line);  // the version
  while (std::getline(in, line)) listed.push_back(line);
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name == marker_name) continue;
    if (std::find(listed.begin(), listed.end(), name) == listed.end())
      return "it holds " + escape_name(name) + ", which rnapredict did not write";
    if (!fs::is_regular_file(e.symlink_status(ec)))
      return "its " + escape_name(name) + " is not a plain file";
  }
  if (ec) return "it cannot be read: " + ec.message();
  return "";
}

struct Writer {
  std::string path;
  FILE* f;
  explicit Writer(std::string p) : path(std::move(p)), f(fopen(path.c_str(), "w")) {
    if (!f) die("%s: cannot write %s: %s\n", program_name().c_str(), path.c_str(), strerror(errno));
  }
  // Where die throws (a batch), the stream of a failed output is not left open.
  ~Writer() {
    if (f) fclose(f);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  void close() {
    FILE* g = f;
    f = nullptr;
    if (ferror(g) | fclose(g)) die("%s: cannot write %s: %s\n", program_name().c_str(), path.c_str(), strerror(errno));
  }
};

std::string binding_text(const Query& q, const std::vector<int>& b) {
  std::string s;
  for (int ir : b) {
    if (!s.empty()) s += ' ';
    s += escape_name(residue_label(q, ir));
  }
  return s;
}

// The chain a chain's prediction is of (columns 21-22 without blanks), and
// as the short table and messages show it ("_" for a blank one).
const std::string& chain_of(const Prediction& p, const ChainPrediction& c) { return p.query_of(c).res[0].chain_name; }
std::string chain_shown(const Prediction& p, const ChainPrediction& c) {
  const std::string& name = chain_of(p, c);
  return name.empty() ? "_" : escape_name(name);
}

// The model file and PyMOL object of a model: "model_1_T.pdb", or
// "model_A_1_T.pdb" for chain A of a query of several.
std::string model_object(const Prediction& p, const ChainPrediction& c, size_t rank) {
  return "model_" + (p.several_chains() ? query_chain_tag(chain_of(p, c)) + "_" : std::string()) +
         std::to_string(rank);
}
// The assembly a hit is its chain's part of; null for the chain's own.
const Assembly* assembly_of(const Prediction& p, const Hit& h) {
  return h.assembly >= 0 && static_cast<size_t>(h.assembly) < p.assemblies.size()
             ? &p.assemblies[static_cast<size_t>(h.assembly)]
             : nullptr;
}
// "A on 2EZ6_A, B on 2EZ6_B".
std::string assembly_mapping(const Prediction& p, const Assembly& a) {
  std::string s;
  for (const AssemblyChain& c : a.chains)
    s += (s.empty() ? "" : ", ") + chain_shown(p, p.chains[static_cast<size_t>(c.chain)]) + " on " + escape_name(c.templ);
  return s;
}

// A model of an assembly holds all its chains: "model_A_1_2EZ6_assembly.pdb".
std::string model_file(const Prediction& p, const ChainPrediction& c, size_t i) {
  const Hit& h = c.scored[c.best[i]];
  if (const Assembly* a = assembly_of(p, h)) return model_object(p, c, i + 1) + "_" + safe_name(a->entry) + "_assembly.pdb";
  return model_object(p, c, i + 1) + "_" + safe_name(h.name) + ".pdb";
}

// The probability of each residue of a chain, as model 1 carries it.
std::vector<double> probabilities(const ChainPrediction& c) {
  std::vector<double> v;
  for (const ResidueCall& r : c.calls) v.push_back(r.probability);
  return v;
}

// The chains without a template, as the tables note them.
void note_chains_without_template(FILE* f, const Prediction& p) {
  if (!p.several_chains()) return;
  for (const ChainPrediction& c : p.chains)
    if (c.scored.empty())
      fprintf(f, "# chain %s: no template reaches TM-score %.3f\n", chain_shown(p, c).c_str(), tm_threshold);
}

std::string fmt(const char* f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

bool dir_is_empty(const std::string& dir) {
  std::error_code ec;
  return fs::directory_iterator(dir, ec) == fs::directory_iterator() && !ec;
}

}  // namespace

namespace {

// A mkdtemp template beside OUTDIR: ".NAME" then suffix.
std::string beside(const OutputDir& d, const char* suffix) {
  std::string name(1, '.');
  name += fs::path(d.path).filename().string();
  name += suffix;
  return join_path(d.parent, name);
}

void take_lock(const OutputDir& d) {
  const std::string path = beside(d, ".lock");
  for (int attempt = 0;; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      die("%s: cannot make the lock file %s beside %s: %s\n", program_name().c_str(), escape_name(path).c_str(),
          escape_name(d.path).c_str(), strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      close(fd);
      if (e == EWOULDBLOCK)
        die("%s: another rnapredict is writing %s (it holds %s); this run stops, give another -o OUTDIR "
            "or wait\n", program_name().c_str(), escape_name(d.path).c_str(), escape_name(path).c_str());
      die("%s: cannot lock %s: %s\n", program_name().c_str(), escape_name(path).c_str(), strerror(e));
    }
    struct stat held, now;
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      lock_path = path;
      lock_fd = fd;
      remove_on_signal(path);
      atexit(release_lock);
      return;
    }
    close(fd);  // the holder removed it as we opened it: a new one
    if (attempt == 100) die("%s: cannot lock %s: it keeps being replaced\n", program_name().c_str(), escape_name(path).c_str());
  }
}

}  // namespace

std::string why_not_an_output(const std::string& dir) { return why_not_ours(dir); }

OutputDir check_output_dir(const std::string& given, bool force) {
  OutputDir d;
  std::error_code ec;
  // The outputs replace OUTDIR as a whole; through a link, that is the
  // directory it points to, and the link stays.
  std::string outdir = given;
  if (fs::is_symlink(fs::symlink_status(given, ec))) {
    if (!fs::is_directory(given, ec))
      die("%s: %s is a symbolic link to no directory; give another -o OUTDIR\n", program_name().c_str(),
          escape_name(given).c_str());
    outdir = fs::canonical(given, ec).string();
    if (ec)
      die("%s: cannot follow the symbolic link %s: %s\n", program_name().c_str(), escape_name(given).c_str(),
          ec.message().c_str());
  }
  d.path = outdir;
  const fs::path outpath(outdir);
  d.parent = outpath.has_parent_path() ? outpath.parent_path().string() : ".";
  take_lock(d);
  d.exists = fs::exists(fs::symlink_status(outdir, ec));
  if (d.exists) {
    if (fs::is_symlink(fs::symlink_status(outdir, ec)) || !fs::is_directory(outdir, ec))
      die("%s: %s exists and is not a directory; give another -o OUTDIR\n", program_name().c_str(), escape_name(outdir).c_str());
    if (!force && !dir_is_empty(outdir))
      die("%s: %s exists and is not empty; give --force to replace it, or another -o OUTDIR\n", program_name().c_str(),
          escape_name(outdir).c_str());
    // --force removes the old directory: only a provable earlier output goes.
    if (force && !dir_is_empty(outdir)) {
      const std::string why = why_not_ours(outdir);
      if (!why.empty())
        die("%s: %s is not an earlier output of rnapredict: %s; --force replaces only those\n", program_name().c_str(),
            escape_name(outdir).c_str(), why.c_str());
    }
  }
  return d;
}

void make_scratch(OutputDir& d) {
  // Under the lock, any scratch directory beside OUTDIR is a killed run's;
  // so is a moved-aside old output once OUTDIR is in place again.
  const std::string dot = "." + fs::path(d.path).filename().string();
  std::error_code ec;
  const bool outdir_there = fs::exists(fs::symlink_status(d.path, ec));
  for (const fs::directory_entry& e : fs::directory_iterator(d.parent, ec)) {
    const std::string name = e.path().filename().string();
    const bool tmp = name.size() == dot.size() + 11 && name.compare(0, dot.size() + 5, dot + ".tmp.") == 0;
    const bool old = name.size() == dot.size() + 11 && name.compare(0, dot.size() + 5, dot + ".old.") == 0;
    std::error_code rm;
    if ((tmp || (old && outdir_there)) && fs::is_directory(fs::symlink_status(e.path(), rm))) fs::remove_all(e.path(), rm);
  }
  std::string scratch = beside(d, ".tmp.XXXXXX");
  if (!mkdtemp(scratch.data()))
    die("%s: cannot make a directory beside %s: %s\n", program_name().c_str(), escape_name(d.path).c_str(), strerror(errno));
  d.scratch = scratch_dir = scratch;
  remove_on_signal(scratch);
  atexit(remove_scratch);
}

void install_output(OutputDir& d) {
  const std::string& outdir = d.path;
  const std::string shown_path = escape_name(outdir);
  const char* shown = shown_path.c_str();
  // Not cut in two by a signal: OUTDIR is the old one or the new one.
  SignalHold hold;
  std::string old;
  if (d.exists) {
    // What was checked before the run must still hold.
    if (!dir_is_empty(outdir)) {
      const std::string why = why_not_ours(outdir);
      if (!why.empty())
        die("%s: %s changed during the run and is no longer an earlier output of rnapredict: %s; "
            "nothing replaced\n", program_name().c_str(), shown, why.c_str());
    }
    old = beside(d, ".old.XXXXXX");
    if (!mkdtemp(old.data())) die("%s: cannot make a directory beside %s: %s\n", program_name().c_str(), shown, strerror(errno));
    remove_on_signal(old);
    if (rename(outdir.c_str(), (old + "/d").c_str()) != 0)
      die("%s: cannot move the old %s aside: %s\n", program_name().c_str(), shown, strerror(errno));
  }
  if (rename(d.scratch.c_str(), outdir.c_str()) != 0) {
    const int e = errno;
    if (!old.empty()) rename((old + "/d").c_str(), outdir.c_str());
    die("%s: cannot move the outputs into %s: %s\n", program_name().c_str(), shown, strerror(e));
  }
  keep_on_signal(d.scratch);
  scratch_dir.clear();
  std::error_code ec;
  if (!old.empty()) {
    fs::remove_all(old, ec);
    keep_on_signal(old);
  }
  // mkdtemp made it private; OUTDIR gets the permissions of a new directory.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(outdir.c_str(), 0777 & ~mask);
}

void write_summary_tsv(const std::string& dir, const Prediction& p) {
  Writer w(join_path(dir, "summary.tsv"));
  const bool chains = p.several_chains();
  fprintf(w.f, "#%srank\ttemplate\ttm_score\trmsd\taligned_length\tseq_id\tenergy\tbinding_residues\tmodel%s\n",
          chains ? "chain\t" : "", chains ? "\tassembly" : "");
  for (const ChainPrediction& c : p.chains) {
    const Query& q = p.query_of(c);
    for (size_t i = 0; i < c.nbest; ++i) {
      const Hit& h = c.scored[c.best[i]];
      if (chains) fprintf(w.f, "%s\t", escape_name(chain_of(p, c)).c_str());
      fprintf(w.f, "%zu\t%s\t%s\t%s\t%s\t%s\t%.1f\t%s\t%s", c.best[i] + 1, escape_name(h.name).c_str(),
              h.aln.tmscore.c_str(), h.aln.rmsd.c_str(), h.aln.aligned.c_str(),
              h.aln.seqid.empty() ? "-" : h.aln.seqid.c_str(), h.energy, binding_text(q, h.binding).c_str(),
              model_file(p, c, i).c_str());
      if (chains) fprintf(w.f, "\t%s", assembly_of(p, h) ? assembly_of(p, h)->name.c_str() : "-");
      fputc('\n', w.f);
    }
  }
  note_chains_without_template(w.f, p);
  w.close();
}

void write_scored_tsv(const std::string& dir, const Prediction& p) {
  Writer w(join_path(dir, "scored.tsv"));
  const bool chains = p.several_chains();
  fprintf(w.f, "#%srank\ttemplate\ttm_score\trmsd\taligned_length\tseq_id\tenergy\tnbinding\tclash_pairs\tcontact_pairs%s\n",
          chains ? "chain\t" : "", chains ? "\tassembly" : "");
  for (const ChainPrediction& c : p.chains)
    for (size_t i = 0; i < c.scored.size(); ++i) {
      const Hit& h = c.scored[i];
      if (chains) fprintf(w.f, "%s\t", escape_name(chain_of(p, c)).c_str());
      fprintf(w.f, "%zu\t%s\t%s\t%s\t%s\t%s\t%.1f\t%zu\t%d\t%d", i + 1, escape_name(h.name).c_str(),
              h.aln.tmscore.c_str(), h.aln.rmsd.c_str(), h.aln.aligned.c_str(),
              h.aln.seqid.empty() ? "-" : h.aln.seqid.c_str(), h.energy, h.binding.size(), h.evidence.clash_pairs,
              h.evidence.contact_pairs);
      if (chains) fprintf(w.f, "\t%s", assembly_of(p, h) ? assembly_of(p, h)->name.c_str() : "-");
      fputc('\n', w.f);
    }
  note_chains_without_template(w.f, p);
  w.close();
}

namespace {

// residues.tsv of a predicted model with residues below the cut: every
// residue of the model in its own order, those left out with probability 0,
// no evidence, and marked.
void write_confidence_residues(FILE* f, const Prediction& p) {
  const ConfidenceCut& cut = *p.confidence;
  fprintf(f, "#chain\tnumber\tinsertion\tname\tprobability\tpredicted\ttemplate_consensus\tstructure_score\t"
          "weak_templates\tplddt\tlow_confidence\n");
  auto number = [](double v) { return std::isnan(v) ? std::string("NA") : fmt("%.3f", v); };
  // The call of each residue searched: its chain's, in the order split_chains keeps.
  std::vector<const ResidueCall*> call(static_cast<size_t>(p.query.mol->nres), nullptr);
  for (const ChainPrediction& c : p.chains) {
    size_t j = 0;
    for (size_t t = 0; t < call.size() && j < c.calls.size(); ++t)
      if (!c.part || p.query.res[t].chain_name == c.part->res[0].chain_name) call[t] = &c.calls[j++];
  }
  const Query& q = cut.whole;
  for (int ir = 0; ir < q.mol->nres; ++ir) {
    const std::string_view key = q.mol->reskey[ir].view();  // columns 18-27
    auto columns = [&key](size_t at, size_t n) {
      return escape_name(trim_blanks(at < key.size() ? key.substr(at, n) : std::string_view()));
    };
    const int t = cut.kept[static_cast<size_t>(ir)];
    const ResidueCall left_out{NAN, NAN, NAN, 0.0, false};
    const ResidueCall& r = t >= 0 && call[static_cast<size_t>(t)] ? *call[static_cast<size_t>(t)] : left_out;
    fprintf(f, "%s\t%s\t%s\t%s\t%.3f\t%d\t%s\t%s\t%s\t%.2f\t%d\n",
            escape_name(q.res[static_cast<size_t>(ir)].chain_name).c_str(), columns(5, 4).c_str(),
            columns(9, 1).c_str(), escape_name(q.mol->rnam[ir].view()).c_str(), r.probability, r.predicted ? 1 : 0,
            number(r.consensus).c_str(), number(r.structure).c_str(), number(r.weak).c_str(),
            cut.plddt[static_cast<size_t>(ir)], t < 0 ? 1 : 0);
  }
}

}  // namespace

void write_residues_tsv(const std::string& dir, const Prediction& p) {
  Writer w(join_path(dir, "residues.tsv"));
  if (p.confidence) {
    write_confidence_residues(w.f, p);
    w.close();
    return;
  }
  fprintf(w.f, "#chain\tnumber\tinsertion\tname\tprobability\tpredicted\ttemplate_consensus\tstructure_score\t"
          "weak_templates\n");
  auto number = [](double v) { return std::isnan(v) ? std::string("NA") : fmt("%.3f", v); };
  for (const ChainPrediction& c : p.chains) {
    const Query& q = p.query_of(c);
    for (int ir = 0; ir < q.mol->nres; ++ir) {
      const std::string_view key = q.mol->reskey[ir].view();  // columns 18-27
      auto columns = [&key](size_t at, size_t n) {
        return escape_name(trim_blanks(at < key.size() ? key.substr(at, n) : std::string_view()));
      };
      const ResidueCall& r = c.calls[static_cast<size_t>(ir)];
      fprintf(w.f, "%s\t%s\t%s\t%s\t%.3f\t%d\t%s\t%s\t%s\n",
              escape_name(q.res[static_cast<size_t>(ir)].chain_name).c_str(), columns(5, 4).c_str(),
              columns(9, 1).c_str(),
              escape_name(q.mol->rnam[ir].view()).c_str(), r.probability, r.predicted ? 1 : 0,
              number(r.consensus).c_str(), number(r.structure).c_str(), number(r.weak).c_str());
    }
  }
  w.close();
}

namespace {

// A model of an assembly: every chain it maps, moved by its one motion,
// beside the complex's RNA; in model 1 of a chain each chain's residues
// carry their own chain's probabilities.
void write_assembly_model(FILE* f, const PredictOptions& o, const Prediction& p, const ChainPrediction& c,
                          const Assembly& a, ModelInfo info) {
  Query part;
  assembly_query(p, a, part);
  std::vector<double> probability;
  if (info.probability) {
    // The residues of a chain keep the query's order in both.
    std::map<std::string, std::pair<const ChainPrediction*, size_t>> next;
    for (const ChainPrediction& other : p.chains)
      if (const Query& q = p.query_of(other); !q.res.empty()) next[q.res[0].chain_name] = {&other, 0};
    for (const QueryResidue& r : part.res) {
      auto& [chain, j] = next.at(r.chain_name);
      probability.push_back(j < chain->calls.size() ? chain->calls[j].probability : 0.0);
      ++j;
    }
    info.probability = &probability;
  }
  std::string mapped;
  for (const AssemblyChain& m : a.chains)
    mapped += (mapped.empty() ? "" : ", ") + chain_shown(p, p.chains[static_cast<size_t>(m.chain)]);
  info.assembly.push_back("ASSEMBLY " + a.name + ": QUERY CHAINS " + assembly_mapping(p, a) +
                          " OF ONE COMPLEX, MOVED BY ONE SUPERPOSITION OF ALL THEIR ALIGNED RESIDUES");
  std::string kept = "ASSEMBLY TM-SCORES UNDER IT (OWN):";
  for (const AssemblyChain& m : a.chains)
    kept += " " + chain_shown(p, p.chains[static_cast<size_t>(m.chain)]) + " " + fmt("%.3f", m.joint_tm) + " (" +
            fmt("%.3f", m.own_tm) + ")";
  info.assembly.push_back(kept);
  info.assembly.push_back("ASSEMBLY INTERFACE ENERGY " + fmt("%.1f", a.energy) + ", CLASHES " +
                          std::to_string(a.clash_pairs) + ", INTERFACE " + std::to_string(a.contact_pairs) +
                          " ATOM PAIRS, " + std::to_string(a.nbinding) + " QUERY RESIDUES OF CHAINS " + mapped);
  info.assembly.push_back("CHAIN " + chain_shown(p, c) + "'S LINES ABOVE ARE OF ITS OWN PART, AS ITS CHAIN RANKS IT");
  TempPdbFile copy;
  std::string why;
  const std::string rna = assembly_rna(o.libdir, a, copy, &why);
  if (rna.empty() || !write_model_file(part, rna, info, f, &why))
    die("%s: the assembly on %s: %s\n", program_name().c_str(), escape_name(a.entry).c_str(), escape_name(why).c_str());
}

}  // namespace

void write_models(const std::string& dir, const PredictOptions& o, const Prediction& p) {
  const std::string rnadir = join_path(o.libdir, "rna");
  for (const ChainPrediction& c : p.chains) {
    const std::vector<double> probability = probabilities(c);
    // A predicted model's models hold the whole chain, its residues below
    // the cut too (probability 0, as residues.tsv has them).
    std::unique_ptr<WholeChain> whole;
    std::vector<double> whole_probability;
    if (p.confidence && c.nbest > 0) {
      whole = std::make_unique<WholeChain>(whole_chain(*p.confidence, p.query_of(c)));
      for (int t : whole->searched)
        whole_probability.push_back(t >= 0 && static_cast<size_t>(t) < probability.size()
                                        ? probability[static_cast<size_t>(t)]
                                        : 0.0);
    }
    for (size_t i = 0; i < c.nbest; ++i) {
      std::string why;
      const Hit& h = c.scored[c.best[i]];
      Writer w(join_path(dir, model_file(p, c, i)));
      ModelInfo info{static_cast<int>(c.best[i] + 1), o.query, h.name, &h.aln, h.energy};
      info.clash_pairs = h.evidence.clash_pairs;
      info.contact_pairs = h.evidence.contact_pairs;
      info.nbinding = static_cast<int>(h.binding.size());
      if (h.relief_tried) info.relieved = &h;
      if (p.several_chains()) info.chain = chain_shown(p, c);
      if (i == 0) info.probability = &probability;
      info.read = &p.query.read;
      if (whole) {
        info.probability = i == 0 ? &whole_probability : nullptr;
        info.low_confidence = &whole->low;
        info.plddt_cut = p.confidence->cut;
      }
      if (const Assembly* a = assembly_of(p, h)) {
        write_assembly_model(w.f, o, p, c, *a, info);
      } else if (!write_model_file(whole ? whole->query : p.query_of(c), join_path(rnadir, h.name + ".pdb"), info, w.f,
                                   &why)) {
        die("%s: template %s: %s\n", program_name().c_str(), escape_name(h.name).c_str(), escape_name(why).c_str());
      }
      w.close();
    }
  }
}

namespace {

// One entry of a "best" or "scored" array of summary.json: the hit at place i
// of the ranking, and for "best" the written model it is (model >= 0).
void json_entry(FILE* f, const Prediction& p, const ChainPrediction& c, size_t i, int model, const char* indent) {
  const bool best = model >= 0;
  const Hit& h = c.scored[i];
  fprintf(f, "%s{\"rank\": %zu, \"template\": %s, \"tm_score\": %s, \"rmsd\": %s, \"aligned_length\": %s, ", indent,
          i + 1, json_string(h.name).c_str(), fmt("%.6g", h.aln.tm).c_str(),
          fmt("%.6g", strtod(h.aln.rmsd.c_str(), nullptr)).c_str(),
          fmt("%.0f", strtod(h.aln.aligned.c_str(), nullptr)).c_str());
  fprintf(f, "\"seq_id\": %s, \"energy\": %s, \"clash_pairs\": %d, \"contact_pairs\": %d",
          h.aln.seq_id >= 0.0 ? fmt("%.6g", h.aln.seq_id).c_str() : "null", fmt("%.1f", h.energy).c_str(),
          h.evidence.clash_pairs, h.evidence.contact_pairs);
  if (h.relief_tried) {
    const Relief& r = h.relief;
    if (!r.moved) {
      fprintf(f, ", \"relief\": null");
    } else {
      fprintf(f, ", \"relief\": {\"shift\": %s, \"turn\": %s, \"clash_pairs_before\": %d, \"energy_before\": %s, \"motion\": [",
              fmt("%.3f", r.shift).c_str(), fmt("%.3f", r.turn).c_str(), r.clash_pairs_before,
              fmt("%.1f", h.unrelieved_energy).c_str());
      for (int i = 0; i < 12; ++i) fprintf(f, "%s%s", i ? ", " : "", fmt("%.6f", r.motion[i / 4][i % 4]).c_str());
      fprintf(f, "]}");
    }
  }
  if (p.several_chains()) {
    const Assembly* a = assembly_of(p, h);
    fprintf(f, ", \"assembly\": %s", a ? json_string(a->name).c_str() : "null");
  }
  if (best) {
    fprintf(f, ", \"model\": %s, \"binding_residues\": [",
            json_string(model_file(p, c, static_cast<size_t>(model))).c_str());
    for (size_t k = 0; k < h.binding.size(); ++k)
      fprintf(f, "%s%s", k ? ", " : "", json_string(residue_label(p.query_of(c), h.binding[k])).c_str());
    fprintf(f, "]");
  } else {
    fprintf(f, ", \"nbinding\": %zu", h.binding.size());
  }
  fprintf(f, "}");
}

// The prefilter as the options set it: forced with K, by the query's length
// (each chain's "prefilter_used" and "prefilter_min_score" say whether it ran
// and at what cut-off), or off. A cut-off by the length is given as the one
// of long queries, with the length below which the lower one holds.
std::string prefilter_json(const PredictOptions& o) {
  if (o.exhaustive || o.prefilter == 0) return "null";
  const int k = o.prefilter > 0 ? o.prefilter : prefilter_default_k;
  std::string s = "{\"k\": " + std::to_string(k) + ", \"min_score\": " +
                  fmt("%.6g", o.prefilter_score >= 0 ? o.prefilter_score : prefilter_default_score);
  if (o.prefilter_score < 0)
    s += ", \"min_score_below\": {\"query_residues\": " + std::to_string(prefilter_long_length) +
         ", \"min_score\": " + fmt("%.6g", prefilter_short_score) + "}";
  if (o.prefilter < 0) s += ", \"min_query_residues\": " + std::to_string(prefilter_min_length);
  return s + "}";
}

// What summary.json says of one chain (of the whole query when it has one):
// its counts, its predicted residues and its templates, each key on a line
// of its own after indent.
void json_chain(FILE* f, const Prediction& p, const ChainPrediction& c, const char* indent) {
  const std::string entry = std::string(indent) + "  ";
  fprintf(f, "%s\"template_found\": %s,\n", indent, c.scored.empty() ? "false" : "true");
  fprintf(f,
          "%s\"templates\": {\"in_library\": %zu, \"excluded\": %zu, \"aligned\": %zu, \"failed\": %zu, "
          "\"above_max_seqid\": %zu, \"at_threshold\": %zu, \"scored\": %zu, \"too_short\": %zu, \"prefiltered\": %zu, "
          "\"derived_from_representative\": %zu},\n",
          indent, p.templates.size() + p.nexcluded, p.nexcluded, c.naligned, c.nfailed, c.nseqid, c.nthreshold,
          c.scored.size(), c.nshort, c.nprefiltered, c.nderived);
  fprintf(f, "%s\"prefilter_used\": %s,\n", indent, c.prefilter_k > 0 ? "true" : "false");
  if (c.prefilter_k > 0) fprintf(f, "%s\"prefilter_min_score\": %s,\n", indent, fmt("%.6g", c.prefilter_score).c_str());
  fprintf(f, "%s\"groups_used\": %s,\n", indent, c.grouped ? "true" : "false");
  if (c.query_length == 0)
    fprintf(f, "%s\"length_cut\": null,\n", indent);
  else
    fprintf(f, "%s\"length_cut\": {\"query_length\": %zu, \"min_template_length\": %zu},\n", indent, c.query_length,
            shortest_template_aligned(c.query_length, weak_tm));
  fprintf(f, "%s\"predicted_residues\": [", indent);
  bool first = true;
  for (size_t ir = 0; ir < c.calls.size(); ++ir)
    if (c.calls[ir].predicted) {
      fprintf(f, "%s%s", first ? "" : ", ", json_string(residue_label(p.query_of(c), static_cast<int>(ir))).c_str());
      first = false;
    }
  fprintf(f, "],\n%s\"best\": [", indent);
  for (size_t i = 0; i < c.nbest; ++i) {
    fprintf(f, "%s\n", i ? "," : "");
    json_entry(f, p, c, c.best[i], static_cast<int>(i), entry.c_str());
  }
  fprintf(f, "%s],\n%s\"scored\": [", c.nbest ? ("\n" + std::string(indent)).c_str() : "", indent);
  for (size_t i = 0; i < c.scored.size(); ++i) {
    fprintf(f, "%s\n", i ? "," : "");
    json_entry(f, p, c, i, -1, entry.c_str());
  }
  fprintf(f, "%s]", c.scored.empty() ? "" : ("\n" + std::string(indent)).c_str());
}

}  // namespace

std::string provenance_json(const PredictOptions& o) {
  auto absolute = [](const std::string& path) {
    std::error_code ec;
    const fs::path a = fs::absolute(path, ec);
    return json_string(ec ? path : a.lexically_normal().string());
  };
  char date[32];
  const time_t now = time(nullptr);
  struct tm utc;
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &utc));
  std::string s = "{\"program\": \"rnapredict\", \"version\": " + json_string(project_version()) +
                  ", \"commit\": " + json_string(project_commit()) + ", \"tmalign\": " +
                  json_string(tmalign_version()) + ",\n    \"torve_alpha\": " + fmt("%.17g", ALPHA) +
                  ", \"torve_beta\": " + fmt("%.17g", BETA) + ", \"date\": " + json_string(date) + ",\n";
  s += "    \"inputs\": {\"query\": " + (o.query == "-" ? json_string("-") : absolute(o.query)) +
       ", \"library\": " + absolute(o.libdir) + ", \"potential\": " + absolute(o.potential) +
       ", \"type_library\": " + absolute(datadir() + "aminorna.dat") +
       ", \"site_model\": " + absolute(o.site_model.empty() ? bundled_site_model() : o.site_model) +
       ", \"call_model\": " + absolute(o.call_model.empty() ? bundled_call_trees() : o.call_model) +
       (o.allow_mismatch ? ", \"allow_mismatch\": true" : "") + "},\n";
  // Only when a library's own models were used: without, every input above
  // is a bundled file or one given.
  if (!o.from_library.empty()) {
    s += "    \"library_models\": {\"folder\": " + absolute(o.library_models.folder) + ", \"used\": [";
    for (size_t k = 0; k < o.from_library.size(); ++k) s += (k ? ", " : "") + json_string(o.from_library[k]);
    s += "], \"trained_on\": {";
    for (size_t k = 0; k < o.library_models.trained_on.size(); ++k)
      s += (k ? ", " : "") + json_string(o.library_models.trained_on[k].first) + ": " +
           json_string(o.library_models.trained_on[k].second);
    s += "}},\n";
  }
  s += "    \"outdir\": " + absolute(o.outdir) + "}";
  return s;
}

void write_summary_json(const std::string& dir, const PredictOptions& o, const Prediction& p) {
  Writer w(join_path(dir, "summary.json"));
  FILE* f = w.f;
  fprintf(f, "{\n  \"format\": \"rnapredict-summary\",\n  \"format_version\": %d,\n", summary_format_version);
  fprintf(f, "  \"query\": %s,\n  \"library\": %s,\n  \"potential\": %s,\n  \"outdir\": %s,\n",
          json_string(o.query).c_str(), json_string(o.libdir).c_str(), json_string(o.potential).c_str(),
          json_string(o.outdir).c_str());
  fprintf(f, "  \"provenance\": %s,\n", provenance_json(o).c_str());
  fprintf(f, "  \"settings\": {\"top\": %d, \"tm_threshold\": %.3f, \"max_seqid\": %s, \"exclude\": [", o.top,
          tm_threshold, o.max_seqid >= 0.0 ? fmt("%.6g", o.max_seqid).c_str() : "null");
  for (size_t e = 0; e < o.excludes.size(); ++e) fprintf(f, "%s%s", e ? ", " : "", json_string(o.excludes[e]).c_str());
  fprintf(f, "], \"prefilter\": %s, \"exhaustive\": %s, \"rank\": %s},\n",
          prefilter_json(o).c_str(),
          o.exhaustive ? "true" : "false", json_string(rank_name(o.rank)).c_str());
  fprintf(f, "  \"query_residues\": %d,\n", p.query.mol->nres);
  // What of the query's file the models lack, and why.
  fprintf(f, "  \"query_read\": {\"first_of_several_models\": %s, \"left_out\": [",
          p.query.read.first_of_several_models ? "true" : "false");
  for (size_t k = 0; k < p.query.read.left_out.size(); ++k) {
    const QueryLeftOut& o = p.query.read.left_out[k];
    fprintf(f, "%s\n    {\"what\": %s, \"records\": %zu, \"examples\": [", k ? "," : "", json_string(o.what).c_str(),
            o.records);
    for (size_t i = 0; i < o.examples.size(); ++i) fprintf(f, "%s%s", i ? ", " : "", json_string(o.examples[i]).c_str());
    fprintf(f, "], \"why\": %s}", json_string(o.why).c_str());
  }
  fprintf(f, "%s]},\n", p.query.read.left_out.empty() ? "" : "\n  ");
  // Only for a predicted model, so that the summary of any other query is
  // as it was: a key a reader of this version may lack.
  if (p.confidence) {
    const ConfidenceCut& cut = *p.confidence;
    std::string by;
    if (o.predicted_model) by = "\"--predicted-model\"";
    if (cut.whole.read.model_quality) by += std::string(by.empty() ? "" : ", ") + "\"_ma_qa_metric\"";
    const size_t low = static_cast<size_t>(std::count(cut.kept.begin(), cut.kept.end(), -1));
    fprintf(f, "  \"predicted_model\": {\"recognised_by\": [%s], \"plddt_cut\": %s, \"residues\": %d, "
            "\"low_confidence\": %zu},\n", by.c_str(), fmt("%.6g", cut.cut).c_str(), cut.whole.mol->nres, low);
  }
  // One shape whatever the query: a list of its chains, of one for a query
  // of one chain.
  fprintf(f, "  \"chains\": [");
  for (size_t k = 0; k < p.chains.size(); ++k) {
    const ChainPrediction& c = p.chains[k];
    fprintf(f, "%s\n    {\"chain\": %s,\n      \"query_residues\": %d,\n", k ? "," : "",
            json_string(chain_of(p, c)).c_str(), p.query_of(c).mol->nres);
    json_chain(f, p, c, "      ");
    fprintf(f, "}");
  }
  fprintf(f, "\n  ]");
  // A query of several chains: the assemblies its chains fit, best first.
  if (p.several_chains()) {
    fprintf(f, ",\n  \"assemblies\": [");
    for (size_t k = 0; k < p.assemblies.size(); ++k) {
      const Assembly& a = p.assemblies[k];
      fprintf(f, "%s\n    {\"name\": %s, \"rank\": %zu, \"complex\": %s, \"score\": %s, \"energy\": %s, "
              "\"clash_pairs\": %d, \"contact_pairs\": %d, \"nbinding\": %d, \"motion\": [",
              k ? "," : "", json_string(a.name).c_str(), k + 1, json_string(a.entry).c_str(),
              fmt("%.6g", a.score).c_str(), fmt("%.1f", a.energy).c_str(), a.clash_pairs, a.contact_pairs, a.nbinding);
      for (int i = 0; i < 12; ++i) fprintf(f, "%s%s", i ? ", " : "", fmt("%.6f", a.motion.m[i / 4][i % 4]).c_str());
      fprintf(f, "], \"chains\": [");
      for (size_t i = 0; i < a.chains.size(); ++i) {
        const AssemblyChain& m = a.chains[i];
        fprintf(f, "%s{\"chain\": %s, \"template\": %s, \"tm_score\": %s, \"tm_score_in_assembly\": %s}",
                i ? ", " : "", json_string(chain_of(p, p.chains[static_cast<size_t>(m.chain)])).c_str(),
                json_string(m.templ).c_str(), fmt("%.4f", m.own_tm).c_str(), fmt("%.4f", m.joint_tm).c_str());
      }
      fprintf(f, "]}");
    }
    fprintf(f, "%s]", p.assemblies.empty() ? "" : "\n  ");
  }
  fprintf(f, "\n}\n");
  w.close();
}

void write_view_pml(const std::string& dir, const PredictOptions& o, const Prediction& p) {
  std::vector<ViewModel> models;
  for (const ChainPrediction& c : p.chains) {
    const Query& q = p.query_of(c);
    auto residue = [&q](int ir) {
      const QueryResidue& r = q.res[static_cast<size_t>(ir)];
      return ViewResidue{r.chain_name, r.number, residue_label(q, ir)};
    };
    for (size_t i = 0; i < c.nbest; ++i) {
      const Hit& h = c.scored[c.best[i]];
      const Assembly* a = assembly_of(p, h);
      ViewModel m{model_file(p, c, i), a ? "the assembly " + a->name + " (" + assembly_mapping(p, *a) + ")" : h.name,
                  h.energy, {}, model_object(p, c, i + 1), i == 0 ? "" : model_object(p, c, 1), i == 0, {}};
      for (int ir : h.binding) m.binding.push_back(residue(ir));
      if (m.by_probability) {
        std::vector<bool> predicted;
        for (const ResidueCall& r : c.calls) predicted.push_back(r.predicted);
        for (size_t ir : most_probable(probabilities(c), predicted)) m.predicted.push_back(residue(static_cast<int>(ir)));
      }
      models.push_back(std::move(m));
    }
  }
  if (models.empty()) return;
  std::error_code ec;
  const fs::path outdir = fs::absolute(o.outdir, ec);
  Writer w(join_path(dir, "view.pml"));
  fputs(view_script(models, ec ? o.outdir : outdir.lexically_normal().string(), static_cast<size_t>(o.view_labels),
                    p.confidence ? p.confidence->cut : 0.0)
            .c_str(),
        w.f);
  w.close();
}

namespace {

// The scored templates of a chain as the plot shows them, in rank order.
std::vector<PlotModel> plot_models(const Prediction& p, const ChainPrediction& c) {
  const RankWeights& weights = p.call_trees.consensus().weights;
  const int nquery = p.query_of(c).mol->nres;
  std::vector<PlotModel> models;
  for (const Hit& h : c.scored)
    models.push_back({h.aln.tm, h.energy, combined_rank_score(h), h.binding.size(),
                      score_parts(h.evidence, nquery, weights)});
  return models;
}

// scores.gp of one chain (all of scored.tsv for a query of one chain);
// returns the stem of its files: "scores", or "scores_A" for chain A of
// several.
std::string write_plot_script(const std::string& dir, const PredictOptions& o, const Prediction& p,
                              const ChainPrediction& c) {
  const std::vector<PlotModel> models = plot_models(p, c);
  const std::string stem = p.several_chains() ? "scores_" + query_chain_tag(chain_of(p, c)) : "scores";
  Writer g(join_path(dir, stem + ".gp"));
  fputs(scores_plot_script(plan_scores_picture(models, c.best, o.rank), models, p.several_chains()).c_str(), g.f);
  g.close();
  return stem;
}

// A name as the plot's rows show it: as scored.tsv has it, cut to a width
// that leaves the bars their room (not inside a UTF-8 character).
std::string plot_name(const std::string& name) {
  std::string s = escape_name(name);
  const size_t most = 18;
  if (s.size() <= most) return s;
  size_t cut = most - 1;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "~";
}

// scores.png (or the chain's) drawn by gnuplot from its script.
void draw_plot(const std::string& dir, const Prediction& p, const ChainPrediction& c, const std::string& stem) {
  std::string names;
  for (size_t i = 0; i < std::min(c.best.size(), max_shown_ranks); ++i) {
    if (i) names += '\n';
    const Hit& h = c.scored[c.best[i]];
    const Assembly* a = assembly_of(p, h);
    names += plot_name(a ? a->entry + " assembly" : h.name);
  }
  std::vector<std::string> args = {"gnuplot", "-c", join_path(dir, stem + ".gp"), join_path(dir, stem + ".png"), names};
  if (p.several_chains()) args.push_back(escape_name(chain_of(p, c)));  // as scored.tsv's first column has it
  const ProcResult r = run_program(args);
  if (r.started && r.status == 0) return;
  std::string msg = r.error;
  if (r.started) {  // gnuplot quotes the line before its reason
    msg = r.err;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    msg = msg.substr(msg.rfind('\n') + 1);
  }
  fprintf(stderr, "%s: gnuplot failed, %s.png not drawn%s%s\n", program_name().c_str(), stem.c_str(), msg.empty() ? "" : ": ",
          msg.c_str());
  std::error_code ec;
  fs::remove(join_path(dir, stem + ".png"), ec);
}

}  // namespace

void draw_scores_plot(const std::string& dir, const PredictOptions& o, const Prediction& p) {
  std::vector<std::pair<const ChainPrediction*, std::string>> plots;
  for (const ChainPrediction& c : p.chains)
    if (c.nbest > 0) plots.emplace_back(&c, write_plot_script(dir, o, p, c));
  if (plots.empty()) return;
  if (find_in_path("gnuplot").empty()) {
    std::string pictures;
    for (size_t k = 0; k < plots.size(); ++k) pictures += (k ? ", " : "") + plots[k].second + ".png";
    fprintf(stderr, "%s: gnuplot not found; %s not drawn (install the Debian package gnuplot-nox)\n", program_name().c_str(),
            pictures.c_str());
    return;
  }
  for (const auto& [c, stem] : plots) draw_plot(dir, p, *c, stem);
}

void write_marker(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  if (ec) die("%s: cannot read %s: %s\n", program_name().c_str(), escape_name(dir).c_str(), ec.message().c_str());
  std::sort(names.begin(), names.end());
  Writer w(join_path(dir, marker_name));
  fprintf(w.f, "%s\nrnapredict %s, commit %s\n", marker_head, project_version(), project_commit());
  for (const std::string& n : names) fprintf(w.f, "%s\n", n.c_str());
  w.close();
}

void write_outputs(const std::string& dir, const PredictOptions& o, const Prediction& p) {
  write_summary_tsv(dir, p);
  write_scored_tsv(dir, p);
  write_residues_tsv(dir, p);
  write_models(dir, o, p);
  write_summary_json(dir, o, p);
  write_view_pml(dir, o, p);
  draw_scores_plot(dir, o, p);
  write_marker(dir);  // last: it names what the others wrote
}

namespace {

// What left a chain without a template: "12 aligned, 3 above --max-seqid 0.3, 1 failed".
std::string unmatched_counts(const PredictOptions& o, const ChainPrediction& c) {
  std::string s = std::to_string(c.naligned) + " aligned";
  if (o.max_seqid >= 0.0) s += ", " + std::to_string(c.nseqid) + " above --max-seqid " + fmt("%g", o.max_seqid);
  if (c.nfailed > 0) s += ", " + std::to_string(c.nfailed) + " failed";
  return s;
}

void print_row(const char* chain, size_t rank, const Query& q, const Hit& h) {
  if (chain) printf("%-5s  ", chain);
  printf("%4zu  %-16s  %8.3f  %6s  %7s  %8.1f  %s\n", rank, escape_name(h.name).c_str(), h.aln.tm, h.aln.rmsd.c_str(),
         h.aln.aligned.c_str(), h.energy, binding_text(q, h.binding).c_str());
}

}  // namespace

void print_table(const PredictOptions& o, const Prediction& p) {
  if (!p.several_chains()) {
    const ChainPrediction& c = p.chains[0];
    if (c.scored.empty()) {
      printf("No template of %s reaches TM-score %.3f against %s (%s): no model.\n", escape_name(o.libdir).c_str(),
             tm_threshold, escape_name(o.query).c_str(), unmatched_counts(o, c).c_str());
      return;
    }
    printf("%-4s  %-16s  %8s  %6s  %7s  %8s  %s\n", "rank", "template", "TM-score", "RMSD", "aligned", "energy",
           "binding residues");
    for (size_t i = 0; i < c.nbest; ++i) print_row(nullptr, c.best[i] + 1, p.query, c.scored[c.best[i]]);
    printf("%zu of %zu templates scored (TM-score >= %.3f); outputs in %s/\n", c.scored.size(),
           p.templates.size() - c.nprefiltered, tm_threshold, escape_name(o.outdir).c_str());
    return;
  }
  // A query of several chains: a row per model of each chain, a row for a
  // chain without one.
  printf("%-5s  %-4s  %-16s  %8s  %6s  %7s  %8s  %s\n", "chain", "rank", "template", "TM-score", "RMSD", "aligned",
         "energy", "binding residues");
  std::string counts;
  for (const ChainPrediction& c : p.chains) {
    const std::string chain = chain_shown(p, c);
    if (c.scored.empty())
      printf("%-5s  %4s  no template reaches TM-score %.3f (%s): no model\n", chain.c_str(), "-", tm_threshold,
             unmatched_counts(o, c).c_str());
    for (size_t i = 0; i < c.nbest; ++i)
      print_row(chain.c_str(), c.best[i] + 1, p.query_of(c), c.scored[c.best[i]]);
    counts += (counts.empty() ? "" : ", ") + std::to_string(c.scored.size()) + " of " +
              std::to_string(p.templates.size() - c.nprefiltered) + " for chain " + chain;
  }
  printf("Templates scored (TM-score >= %.3f): %s; outputs in %s/\n", tm_threshold, counts.c_str(),
         escape_name(o.outdir).c_str());
}
