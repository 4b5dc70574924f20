#include "predict/predict.h"
#include "predict/confidence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/text.h"
#include "scoring/driver.h"
#include "scoring/potential.h"
#include "search/descriptor_file.h"
#include "app/program.h"
#include "app/interrupt.h"
#include "library/library.h"
#include "library/index.h"
#include "app/progress.h"
#include "sites/call.h"
#include "search/redundancy.h"
#include "app/spawn.h"
#include "types/restype.h"
#include "common/path.h"
#include "common/escape.h"
#include "formats/residue_names.h"
#include "formats/conformers.h"
#include "formats/potential_file.h"
#include "formats/structure_file.h"

namespace fs = std::filesystem;

namespace {

// The reader's messages about template RNA files, each kind once.
void report_reader_messages(const std::string& text) {
  std::vector<std::string> seen;
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++n;
    if (std::find(seen.begin(), seen.end(), line) == seen.end()) seen.push_back(line);
  }
  if (n == 0) return;
  std::string list;
  for (size_t i = 0; i < seen.size() && i < 8; ++i) list += (i ? "; " : "") + seen[i];
  fprintf(stderr,
          "%s: reading the templates' RNA, %zu atoms or residues the type library lacks were left out, as "
          "rnascore leaves them (%s%s)\n",
          program_name().c_str(), n, list.c_str(), seen.size() > 8 ? "; ..." : "");
}

// A stage of the search as the progress line names it: per chain for a
// query of several.
std::string stage_label(const char* what, const Query& q) {
  if (!q.multichain || q.res.empty()) return what;
  const std::string& chain = q.res[0].chain_name;
  return std::string(what) + " chain " + escape_name(chain.empty() ? "_" : chain);
}

}  // namespace

std::string load_query(const std::string& path, Query& q, bool one_conformer) {
  q.path = q.align_path = q.name = path;
  q.copy.reset();
  struct stat st;
  if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "the query " + path + " is a directory, not a PDB file";
  const StructureText file = load_structure(path);
  if (!file) return "cannot read the query " + path + ": " + file.error;
  // The scorer reads the first model only; so does TMalign from the copy,
  // and the conformers kept, so that both see the same atoms.
  int nconformers = 0;
  const std::string kept = one_conformer ? one_conformer_text(first_model(file.text), &nconformers) : std::string();
  const std::string_view text = one_conformer ? std::string_view(kept) : first_model(file.text);
  q.read = QueryRead{};
  q.read.first_of_several_models = file.later_models;
  q.read.model_quality = file.model_quality;
  const std::string bad = unalignable_coordinates(text);
  if (!bad.empty()) return "the query " + path + " has " + bad + "; TMalign cannot align it";
  // A pipe (/dev/stdin, <(zcat q.pdb.gz)) is read once, here; TMalign gets a copy.
  const bool regular = path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (file.format != StructureFormat::pdb || file.compressed || file.later_models || file.lone_cr || !regular ||
      nconformers > 0) {
    q.copy = std::make_unique<TempPdbFile>();
    std::string why;
    if (!q.copy->create(text, file_stem(path), &why)) return why;
    q.align_path = q.copy->path();
    remove_on_signal(q.align_path);
  }
  q.mol = std::make_unique<Molecule>();
  ReadOptions opts;
  opts.typed = [&q](int ir, int ia, const PdbLine& line) {
    if (q.extras.size() <= static_cast<size_t>(ir)) q.extras.resize(static_cast<size_t>(ir) + 1);
    q.extras[static_cast<size_t>(ir)][static_cast<size_t>(ia)] = record_extras(std::string_view(line.c, line.len));
  };
  q.extras.clear();
  ReaderMessages said;
  opts.messages = said.sink();
  // What the record leaves out, by kind, for the model files to say.
  QueryLeftOut kinds[] = {
      {"HETATM records", "ligands, waters and modified residues such as MSE, which the scorer does not read", 0, {}},
      {"records of residues the type library lacks", "the scorer reads its residue types only", 0, {}},
      {"atoms their residue types lack", "such as the SE of a selenomethionine written as MET", 0, {}},
      {"hydrogens, OXT, OP3 and records without three coordinates", "the scorer reads the heavy atoms of its types",
       0, {}},
      {"records of alternate conformers", "of each atom the conformer of the highest occupancy is kept", 0, {}},
  };
  auto note = [&kinds](int k, std::string example) {
    QueryLeftOut& o = kinds[k];
    ++o.records;
    if (o.examples.size() < 6 && std::find(o.examples.begin(), o.examples.end(), example) == o.examples.end())
      o.examples.push_back(std::move(example));
  };
  size_t nrecords = 0, ntyped = 0;
  for_each_line(text, [&nrecords](std::string_view l) { nrecords += starts_with(l, "ATOM  ") || starts_with(l, "HETATM"); });
  opts.untyped = [&note](const UntypedLine& u) {
    const std::string_view l(u.line.c, u.line.len);
    const std::string name(l.size() > 17 ? trim_blanks(l.substr(17, 3)) : std::string_view());
    if (u.kind == UntypedLine::hetatm) note(0, name);
    else if (u.kind == UntypedLine::unknown_residue) note(1, name);
    else note(2, name + " " + std::string(u.atom));
  };
  const auto typed = opts.typed;
  opts.typed = [&typed, &ntyped](int ir, int ia, const PdbLine& line) {
    ++ntyped;
    typed(ir, ia, line);
  };
  int ndna = 0;
  opts.errors_returned = true;
  if (const ReadOutcome r = q.mol->rdpdb(current_nucleotide_names(text, &ndna), opts); !r.error.empty())
    return "cannot read the query " + path + ": " + r.error;
  const size_t untyped = kinds[0].records + kinds[1].records + kinds[2].records;
  if (nrecords > ntyped + untyped) kinds[3].records = nrecords - ntyped - untyped;
  kinds[4].records = static_cast<size_t>(nconformers);
  for (QueryLeftOut& k : kinds)
    if (k.records > 0) q.read.left_out.push_back(std::move(k));
  if (ndna > 0)
    fprintf(stderr, "%s: %s: %d DNA residues left out\n", program_name().c_str(), escape_name(path).c_str(), ndna);
  said.report(path);
  q.extras.resize(static_cast<size_t>(q.mol->nres));
  Molecule& m = *q.mol;
  if (m.determineRNA() > 0) return "the query " + path + " holds nucleotide residues; give the protein alone";
  if (m.nres == 0) return "no protein residue in the query " + path + " (ATOM records of amino acids)";

  q.res.assign(m.nres, QueryResidue{});
  for (int ir = 0; ir < m.nres; ++ir) {
    const std::string_view key = m.reskey[ir].view();  // columns 18-27
    q.res[ir].code = one_letter(m.rnam[ir].view());
    q.res[ir].chain = key[4];
    q.res[ir].number = trim_blanks(key.substr(5));
    q.res[ir].chain_name = key.size() > 3 ? trim_blanks(key.substr(3, 2)) : std::string_view();
  }
  for (int ir = 1; ir < m.nres; ++ir)
    if (q.res[ir].chain_name != q.res[0].chain_name) q.multichain = true;
  return "";
}

void read_query(const std::string& path, Query& q) {
  const std::string why = load_query(path, q, true);
  if (!why.empty()) die("%s: %s\n", program_name().c_str(), escape_name(why).c_str());
  if (q.read.first_of_several_models)
    fprintf(stderr, "%s: %s holds several models; the first is used\n", program_name().c_str(),
            escape_name(path).c_str());
}

std::string residue_label(const Query& q, int ir) {
  const QueryResidue& r = q.res[ir];
  std::string s;
  if (q.multichain) {
    s += r.chain_name.empty() ? "_" : r.chain_name;
    s += ':';
  }
  s += r.code;
  s += r.number;
  return s;
}

namespace {

// Columns 21-22 of a record without blanks.
std::string_view record_chain(std::string_view line) {
  if (line.size() <= 20) return {};
  return trim_blanks(line.substr(20, 2));
}

}  // namespace

std::string query_chain_tag(const std::string& chain) {
  if (chain.empty()) return "_";
  std::string out;
  for (unsigned char c : chain) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "x%02x", c);
      out += buf;
    }
  }
  return out;
}

void append_residue(const Query& whole, int ir, Query& part) {
  const Molecule& m = *whole.mol;
  Molecule& pm = *part.mol;
  const int j = pm.nres++;
  pm.rtype[j] = m.rtype[ir];
  pm.rnam[j] = m.rnam[ir];
  pm.resid[j] = m.resid[ir];
  pm.reskey[j] = m.reskey[ir];
  pm.natm[j] = m.natm[ir];
  memcpy(pm.ikind[j], m.ikind[ir], sizeof m.ikind[0]);
  memcpy(pm.xyz[j], m.xyz[ir], sizeof m.xyz[0]);
  memcpy(pm.isxyz[j], m.isxyz[ir], sizeof m.isxyz[0]);
  memcpy(pm.atnam[j], m.atnam[ir], sizeof m.atnam[0]);
  pm.chain += static_cast<size_t>(ir) < m.chain.size() ? m.chain[static_cast<size_t>(ir)] : ' ';
  part.res.push_back(whole.res[static_cast<size_t>(ir)]);
  part.extras.push_back(whole.extras[static_cast<size_t>(ir)]);
}

std::string split_chains(const Query& whole, std::vector<Query>& parts) {
  parts.clear();
  if (!whole.mol || !whole.multichain) return "";
  const Molecule& m = *whole.mol;
  std::vector<std::string> chains;
  for (const QueryResidue& r : whole.res)
    if (std::find(chains.begin(), chains.end(), r.chain_name) == chains.end()) chains.push_back(r.chain_name);
  // The records TMalign reads of each chain: those of the file it reads for
  // the whole, which is the first model.
  const StructureText file = load_structure(whole.align_path);
  if (!file) return "cannot read the query " + whole.path + " again: " + file.error;
  std::vector<std::string> texts(chains.size());
  for_each_line(first_model(file.text), [&](std::string_view line) {
    if (!starts_with(line, "ATOM  ") && !starts_with(line, "HETATM")) return;
    const auto at = std::find(chains.begin(), chains.end(), record_chain(line));
    if (at == chains.end()) return;
    std::string& t = texts[static_cast<size_t>(at - chains.begin())];
    t.append(line);
    t += '\n';
  });
  for (size_t k = 0; k < chains.size(); ++k) {
    Query part;
    part.path = whole.path;
    part.name = whole.path + " chain " + (chains[k].empty() ? "_" : chains[k]);
    part.multichain = true;
    part.copy = std::make_unique<TempPdbFile>();
    std::string why;
    if (!part.copy->create(texts[k] + "END\n", file_stem(whole.path) + "_" + query_chain_tag(chains[k]), &why)) return why;
    part.align_path = part.copy->path();
    remove_on_signal(part.align_path);
    part.mol = std::make_unique<Molecule>();
    for (int ir = 0; ir < m.nres; ++ir) {
      if (whole.res[static_cast<size_t>(ir)].chain_name != chains[k]) continue;
      append_residue(whole, ir, part);
    }
    parts.push_back(std::move(part));
  }
  return "";
}

std::vector<std::string> library_templates(const std::string& libdir, const std::vector<std::string>& excludes,
                                           size_t* nexcluded) {
  const std::string protdir = join_path(libdir, "protein");
  const std::string rnadir = join_path(libdir, "rna");
  std::error_code ec;
  if (!fs::is_directory(protdir, ec) || !fs::is_directory(rnadir, ec))
    die("%s: no template library at %s (it needs protein/ and rna/; rnalib builds one)\n", program_name().c_str(), libdir.c_str());
  std::vector<std::string> names;
  std::vector<bool> used(excludes.size(), false);
  size_t n = 0;
  for (const std::string& file : list_pdb_files(protdir)) {
    const std::string name = file.substr(0, file.size() - 4);
    bool out = false;
    for (size_t e = 0; e < excludes.size(); ++e)
      if (name.compare(0, excludes[e].size(), excludes[e]) == 0) used[e] = out = true;
    if (out) ++n;
    else names.push_back(name);
  }
  for (size_t e = 0; e < excludes.size(); ++e)
    if (!used[e])
      fprintf(stderr, "%s: --exclude %s matches no template\n", program_name().c_str(), escape_name(excludes[e]).c_str());
  if (nexcluded) *nexcluded = n;
  if (names.empty() && n == 0) die("%s: no template in %s (rnalib builds a library)\n", program_name().c_str(), protdir.c_str());
  return names;
}

int prefilter_min_residues(size_t query_residues) {
  return static_cast<int>(std::min<size_t>(shortest_template_aligned(query_residues, weak_tm), INT_MAX));
}

int prefilter_count(int prefilter, bool exhaustive, size_t query_residues) {
  if (exhaustive || prefilter == 0) return 0;
  if (prefilter > 0) return prefilter;
  return query_residues >= prefilter_min_length ? prefilter_default_k : 0;
}

double prefilter_cut(double score, size_t query_residues) {
  if (score >= 0.0) return score;
  return query_residues >= prefilter_long_length ? prefilter_default_score : prefilter_short_score;
}

PrefilterChoice prefilter_choice(int prefilter, double score, bool exhaustive, const Query& q) {
  const size_t residues = prefilter < 0 || score < 0 ? read_ca_trace(q.align_path).size() : 0;
  PrefilterChoice c;
  c.k = prefilter_count(prefilter, exhaustive, residues);
  if (c.k > 0) c.cut = prefilter_cut(score, residues);
  return c;
}

std::vector<std::string> prefilter_templates(const Query& q, const std::string& libdir,
                                             const std::vector<std::string>& templates, int k, double min_score,
                                             int nthreads, size_t* nleft_out) {
  Progress& progress = terminal_progress();
  const std::string stage = stage_label("prefilter", q);
  progress.begin({stage + ": ranking " + std::to_string(templates.size()) + " templates", 0, false});
  const TemplateDescriptors desc = load_descriptors(libdir, templates, nthreads);
  if (desc.rebuilt)
    progress.message(program_name() + ": " + escape_name(libdir) + "/" + descriptor_file_name +
                     " is missing or stale; the descriptors were computed from the protein files (rnalib rewrites "
                     "it)\n");
  const CaTrace trace = read_ca_trace(q.align_path);
  const auto ranked = rank_templates(PrefilterQuery(describe_chain(trace), desc.weights), desc.chains,
                                     prefilter_first_stage, nthreads, refine_around(min_score, k),
                                     prefilter_min_residues(trace.size()), prefilter_quick_stage,
                                     prefilter_quick_keep_for(trace.size()));
  std::vector<bool> keep(templates.size(), false);
  for (size_t r = 0; r < ranked.size(); ++r)
    if (r < static_cast<size_t>(k) || ranked[r].score >= min_score) keep[ranked[r].index] = true;
  std::vector<std::string> out;
  for (size_t i = 0; i < templates.size(); ++i)
    if (keep[i]) out.push_back(templates[i]);
  *nleft_out = templates.size() - out.size();
  progress.end(stage + ": " + std::to_string(ranked.size()) + " ranked, " + std::to_string(out.size()) + " kept");
  fprintf(stderr, "%s: the prefilter keeps %zu of %zu templates\n", program_name().c_str(), out.size(), templates.size());
  return out;
}

std::vector<std::string> long_enough_templates(const Query& q, const std::string& libdir,
                                               const std::vector<std::string>& templates, size_t* nshort) {
  if (!nshort) return templates;
  const size_t query = tmalign_length(q.align_path).lower;
  const std::string protdir = join_path(libdir, "protein");
  std::vector<std::string> kept;
  for (const std::string& t : templates)
    if (!too_short_for(query, tmalign_length(join_path(protdir, t + ".pdb")).upper, weak_tm)) kept.push_back(t);
  *nshort = templates.size() - kept.size();
  return kept;
}

std::vector<Hit> align_query(const Query& q, const std::string& libdir, const std::vector<std::string>& all_templates,
                             int nthreads, size_t* nfailed, size_t* nshort, double timeout) {
  const std::vector<std::string> templates = long_enough_templates(q, libdir, all_templates, nshort);
  const std::string protdir = join_path(libdir, "protein");
  std::vector<AlignTask> tasks;
  for (const std::string& t : templates) tasks.push_back({q.path, q.align_path, t, join_path(protdir, t + ".pdb")});
  std::vector<TMalignResult> results(tasks.size());
  std::vector<char> ok(tasks.size(), 0);
  Progress& progress = terminal_progress();
  const Aligner align = [&](const AlignTask& t, const std::string& matrix) {
    const size_t i = static_cast<size_t>(&t - tasks.data());
    AlignOutcome o;
    o.ok = run_tmalign(t.query_path, t.template_path, matrix, results[i], &o.message, timeout);
    ok[i] = o.ok;
    progress.advance(!o.ok);
    return o;
  };
  if (!tasks.empty()) progress.begin({stage_label("aligning", q), tasks.size(), true, true, true});
  size_t failed = 0;
  align_all(tasks, nthreads, align, [&](const AlignTask& t, const AlignOutcome& o) {
    if (!o.ok && ++failed <= 5)
      progress.message(program_name() + ": " + escape_name(q.name) + " against " + escape_name(t.template_path) + ": " +
                       escape_name(o.message) + "; left out\n");
    return true;
  });
  progress.end();
  if (failed > 0)
    fprintf(stderr, "%s: %zu of %zu alignments failed%s\n", program_name().c_str(), failed, tasks.size(),
            failed > 5 ? " (the first 5 above)" : "");
  if (nfailed) *nfailed = failed;
  std::vector<Hit> hits;
  for (size_t i = 0; i < tasks.size(); ++i)
    if (ok[i]) hits.push_back({templates[i], std::move(results[i]), 0.0, {}, {}, 0.0, {}});
  return hits;
}

std::unique_ptr<Molecule> build_model(const Query& q, const std::string& rna_path, const TMalignResult& aln,
                                      std::string* why, const MessageSink& messages,
                                      const std::function<void(int res, int slot, const PdbLine& line)>& typed) {
  const Molecule& from = *q.mol;
  auto m = std::make_unique<Molecule>();
  // The query as read once, so that its reader's messages come once; the
  // record is then what reading the file again would give.
  const size_t n = static_cast<size_t>(from.nres);
  memcpy(m->rtype, from.rtype, n * sizeof from.rtype[0]);
  memcpy(m->rnam, from.rnam, n * sizeof from.rnam[0]);
  memcpy(m->resid, from.resid, n * sizeof from.resid[0]);
  memcpy(m->reskey, from.reskey, n * sizeof from.reskey[0]);
  memcpy(m->natm, from.natm, n * sizeof from.natm[0]);
  memcpy(m->ikind, from.ikind, n * sizeof from.ikind[0]);
  memcpy(m->xyz, from.xyz, n * sizeof from.xyz[0]);
  memcpy(m->isxyz, from.isxyz, n * sizeof from.isxyz[0]);
  memcpy(m->atnam, from.atnam, n * sizeof from.atnam[0]);
  m->nres = from.nres;
  m->chain = from.chain;
  FILE* f = fopen(rna_path.c_str(), "r");
  if (!f) {
    if (why) *why = std::string("cannot read ") + rna_path + ": " + strerror(errno);
    return nullptr;
  }
  ReadOptions opts;
  opts.messages = messages;
  opts.typed = typed;
  m->rdpdb(f, opts);
  fclose(f);
  if (m->determineRNA() == 0) {
    if (why) *why = "no nucleotide residue in " + rna_path;
    return nullptr;
  }
  double t[3][4];
  memcpy(t, aln.m, sizeof t);
  m->rotPDB(t);
  return m;
}


std::vector<Hit> filter_seqid(std::vector<Hit> hits, double max_seqid, size_t* nleft_out) {
  std::vector<Hit> kept;
  size_t n = 0;
  for (Hit& h : hits) {
    if (h.aln.seq_id < 0.0) {
      fprintf(stderr, "%s: TMalign gave no sequence identity against %s; left out (--max-seqid)\n",
              program_name().c_str(), escape_name(h.name).c_str());
      ++n;
    } else if (h.aln.seq_id > max_seqid) {
      ++n;
    } else {
      kept.push_back(std::move(h));
    }
  }
  if (nleft_out) *nleft_out = n;
  return kept;
}

std::vector<Hit> at_threshold(std::vector<Hit> hits) {
  std::vector<Hit> kept;
  for (Hit& h : hits)
    if (h.aln.tm >= tm_threshold) kept.push_back(std::move(h));
  return kept;
}

namespace {

std::string read_file_text(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

// The templates' own binding residues, to carry over by the alignment: from
// the library's index, and from their own files for those it does not list
// (an index missing, emptied or older than the templates), said once.
std::vector<std::string> hit_names(const std::vector<Hit>& hits) {
  std::vector<std::string> names;
  for (const Hit& h : hits) names.push_back(h.name);
  return names;
}

std::map<std::string, std::set<std::string>> binding_by_template(const std::string& libdir,
                                                                 const std::vector<std::string>& names) {
  std::map<std::string, std::set<std::string>> binding_of;
  const std::string index = join_path(libdir, "index.tsv");
  struct stat st;
  const bool have_index = lstat(index.c_str(), &st) == 0;
  if (have_index)
    for (IndexRow& r : read_library_index(libdir)) binding_of[r.name] = std::move(r.binding);
  std::vector<std::string> unlisted;
  for (const std::string& n : names) {
    if (binding_of.count(n)) continue;
    std::string why;
    std::set<std::string> b;
    if (!template_binding(join_path(join_path(libdir, "protein"), n + ".pdb"), join_path(join_path(libdir, "rna"), n + ".pdb"),
                          b, &why))
      continue;  // such a template is reported where it is scored
    binding_of[n] = std::move(b);
    unlisted.push_back(n);
  }
  static bool said = false;
  if (!unlisted.empty() && !said) {
    said = true;
    fprintf(stderr,
            "%s: %s %s; the binding residues of the templates it does not list are found from their files, as rnalib "
            "finds them (rnalib writes the index when the library is built again)\n",
            program_name().c_str(), escape_name(index).c_str(),
            !have_index                          ? "is missing"
            : binding_of.size() == unlisted.size() ? "lists no template"
                                                   : ("does not list " + escape_name(unlisted[0])).c_str());
  }
  return binding_of;
}

}  // namespace

std::vector<WeakEvidence> weak_evidence(const Query& q, const std::string& libdir, const std::vector<Hit>& hits) {
  std::vector<const Hit*> weak;
  for (const Hit& h : hits)
    if (h.aln.tm >= weak_tm && h.aln.tm < tm_threshold && h.derived_from.empty() && !h.aln.alignment[0].empty())
      weak.push_back(&h);
  std::vector<WeakEvidence> out;
  if (weak.empty()) return out;
  std::vector<std::string> names;
  for (const Hit* h : weak) names.push_back(h->name);
  const std::map<std::string, std::set<std::string>> binding_of = binding_by_template(libdir, names);
  const TransferChain as_query = query_chain(read_file_text(q.align_path), *q.mol);
  for (const Hit* h : weak) {
    const auto b = binding_of.find(h->name);
    if (b == binding_of.end()) continue;
    const TransferChain templ =
        template_chain(read_file_text(join_path(join_path(libdir, "protein"), h->name + ".pdb")), b->second);
    out.push_back({h->aln.tm, strtod(h->aln.tmscore2.c_str(), nullptr),
                   hit_transfer(as_query, templ, h->aln.alignment, false, nullptr)});
  }
  return out;
}

std::vector<Hit> score_hits(const Query& q, const std::string& libdir, std::vector<Hit> hits, bool by_tm,
                            const std::vector<double>& structure, const ScoringHooks& hooks,
                            const ReliefLimits* relief) {
  const std::string rnadir = join_path(libdir, "rna");
  std::vector<Hit> scored;
  std::vector<std::string> dropped;
  std::string messages;
  const MessageSink collect =
      hooks.messages ? hooks.messages : MessageSink([&messages](std::string_view m) { messages += m; });
  const std::map<std::string, std::set<std::string>> binding_of =
      hits.empty() ? std::map<std::string, std::set<std::string>>{} : binding_by_template(libdir, hit_names(hits));
  const TransferChain as_query = query_chain(read_file_text(q.align_path), *q.mol);
  Progress& progress = terminal_progress();
  if (!hits.empty()) progress.begin({stage_label("scoring", q), hits.size()});
  for (Hit& h : hits) {
    std::string why;
    std::unique_ptr<Molecule> m = build_model(q, join_path(rnadir, h.name + ".pdb"), h.aln, &why, collect);
    if (!m) {
      dropped.push_back(program_name() + ": template " + escape_name(h.name) + ": " + escape_name(why) + "; left out\n");
      progress.advance();
      continue;
    }
    if (relief) {
      h.relief_tried = true;
      h.unrelieved_energy = m->score();
      h.relief = relieve(*m, q.mol->nres, *relief);
      if (h.relief.moved) {
        compose_relief(h.aln, h.relief);
        m = build_model(q, join_path(rnadir, h.name + ".pdb"), h.aln, &why, [](std::string_view) {});
        if (!m) die("%s: template %s: %s\n", program_name().c_str(), escape_name(h.name).c_str(),
                    escape_name(why).c_str());
      }
    }
    h.evidence = model_evidence(*m, q.mol->nres, h.aln.tm);
    h.energy = h.evidence.energy;
    h.binding = h.evidence.contact;
    const auto b = binding_of.find(h.name);
    if (b != binding_of.end() && !h.aln.alignment[0].empty()) {
      const TransferChain templ =
          template_chain(read_file_text(join_path(join_path(libdir, "protein"), h.name + ".pdb")), b->second);
      h.evidence.transfer = hit_transfer(as_query, templ, h.aln.alignment, false, nullptr);
    }
    if (structure.size() == static_cast<size_t>(q.mol->nres)) {
      h.evidence.structure_lift = structure_lift(h.evidence.contact, structure);
      h.evidence.transfer_lift = structure_lift(h.evidence.transfer, structure);
    }
    if (hooks.model) hooks.model(h, *m);
    scored.push_back(std::move(h));
    progress.advance();
  }
  progress.end();
  report_reader_messages(messages);
  for (const std::string& d : dropped) fputs(d.c_str(), stderr);
  rank_hits(scored, by_tm ? Rank::tm : Rank::energy);
  return scored;
}

std::vector<size_t> pick_models(const std::vector<Hit>& ranked, const std::map<std::string, std::string>& group_of,
                                size_t top) {
  std::vector<size_t> picked;
  std::vector<char> taken(ranked.size(), 0);
  std::set<std::string> groups;
  for (size_t i = 0; i < ranked.size() && picked.size() < top; ++i) {
    const auto g = group_of.find(ranked[i].name);
    if (!groups.insert(g == group_of.end() ? ranked[i].name : g->second).second) continue;
    picked.push_back(i);
    taken[i] = 1;
  }
  for (size_t i = 0; i < ranked.size() && picked.size() < top; ++i)
    if (!taken[i]) picked.push_back(i);
  std::sort(picked.begin(), picked.end());
  return picked;
}

void rank_clashing_last(std::vector<Hit>& ranked, int limit) {
  std::stable_partition(ranked.begin(), ranked.end(),
                        [limit](const Hit& h) { return h.evidence.clash_pairs <= limit; });
}

bool parse_rank(const std::string& text, Rank* rank) {
  for (Rank r : {Rank::energy, Rank::tm, Rank::combined})
    if (text == rank_name(r)) {
      *rank = r;
      return true;
    }
  return false;
}

const char* rank_name(Rank rank) {
  switch (rank) {
    case Rank::tm: return "tm";
    case Rank::combined: return "combined";
    case Rank::energy: break;
  }
  return "energy";
}

void rank_hits(std::vector<Hit>& hits, Rank rank) {
  std::vector<RankKey> keys(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    const Hit& h = hits[i];
    const double score = rank == Rank::combined ? combined_rank_score(h) : rank == Rank::tm ? h.aln.tm : -h.energy;
    keys[i] = {score, h.aln.tm, h.energy, h.name};
  }
  std::vector<Hit> sorted;
  sorted.reserve(hits.size());
  for (int i : rank_order(keys)) sorted.push_back(std::move(hits[i]));
  hits = std::move(sorted);
}


std::vector<Hit> align_by_groups(const Query& q, const std::string& libdir, const std::vector<std::string>& templates,
                                 int nthreads, size_t* nfailed, size_t* nshort, double timeout, size_t* nderived,
                                 bool* grouped) {
  *nderived = 0;
  std::map<std::string, GroupMember> groups;
  std::string why;
  const bool usable = load_groups(libdir, templates, groups, &why);
  if (grouped) *grouped = usable;
  if (!usable) {
    fprintf(stderr, "%s: %s is %s%s; every template is aligned (rnalib rewrites it)\n", program_name().c_str(),
            escape_name(join_path(libdir, groups_file_name)).c_str(), why == "missing" ? "" : "stale: ",
            escape_name(why).c_str());
    return align_query(q, libdir, templates, nthreads, nfailed, nshort, timeout);
  }
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < templates.size(); ++i) position[templates[i]] = i;
  std::vector<std::string> first, copies;
  for (const std::string& t : templates) {
    const GroupMember& g = groups.at(t);
    (g.is_copy() && position.count(g.representative) ? copies : first).push_back(t);
  }
  size_t failed[2] = {0, 0}, nshort_of[2] = {0, 0};
  std::vector<Hit> hits = align_query(q, libdir, first, nthreads, &failed[0], nshort ? &nshort_of[0] : nullptr, timeout);
  std::map<std::string, const Hit*> of_rep;
  for (const Hit& h : hits) of_rep[h.name] = &h;
  std::vector<std::string> again;
  std::vector<Hit> derived;
  for (const std::string& t : copies) {
    const GroupMember& g = groups.at(t);
    const auto it = of_rep.find(g.representative);
    if (it == of_rep.end() || it->second->aln.tm >= tm_threshold - derive_margin) {
      again.push_back(t);
      continue;
    }
    Hit h{t, derive_alignment(it->second->aln, g), 0.0, {}, {}, 0.0, g.representative};
    derived.push_back(std::move(h));
  }
  *nderived = derived.size();
  if (!derived.empty())
    fprintf(stderr,
            "%s: %zu templates not aligned: near-identical copies of a template whose TM-score is below %.3f; their "
            "records are derived from it (%s; --exhaustive aligns them)\n",
            program_name().c_str(), derived.size(), tm_threshold - derive_margin, groups_file_name);
  std::vector<Hit> more = align_query(q, libdir, again, nthreads, &failed[1], nshort ? &nshort_of[1] : nullptr, timeout);
  for (Hit& h : more) hits.push_back(std::move(h));
  for (Hit& h : derived) hits.push_back(std::move(h));
  std::stable_sort(hits.begin(), hits.end(),
                   [&](const Hit& a, const Hit& b) { return position.at(a.name) < position.at(b.name); });
  if (nfailed) *nfailed = failed[0] + failed[1];
  if (nshort) *nshort = nshort_of[0] + nshort_of[1];
  return hits;
}

std::vector<ResidueCall> call_residues(const Query& q, const std::vector<Hit>& ranked,
                                       const std::vector<double>& structure, const std::vector<WeakEvidence>& weak,
                                       const SiteTrees& model, const SiteFeatures* features) {
  std::vector<HitEvidence> hits;
  hits.reserve(ranked.size());
  for (const Hit& h : ranked) hits.push_back(h.evidence);
  return call_chain(q.mol.get(), hits, structure, weak, model, features);
}

Prediction open_library(const PredictOptions& o) {
  flush_to_zero();
  load_prtypes();
  Prediction p;
  p.templates = library_templates(o.libdir, o.excludes, &p.nexcluded);
  // Before the loader, whose messages for a wrong file name neither the
  // program nor the file.
  const std::string shape = potential_shape_error(o.potential);
  if (!shape.empty()) die("%s: %s\n", program_name().c_str(), shape.c_str());
  return p;
}

bool read_library_models(const std::string& libdir, LibraryModels& m, std::string* why) {
  m = LibraryModels();
  const std::string folder = join_path(libdir, models_folder);
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return true;
  m.folder = folder;
  m.potential = join_path(folder, "potential.txt");
  m.site_model = join_path(folder, "rnasite.model");
  m.call_model = join_path(folder, "rnasite-call.model");
  const std::string note = join_path(folder, models_note);
  for (const std::string& f : {m.potential, m.site_model, m.call_model, note})
    if (!std::filesystem::is_regular_file(f, ec)) {
      *why = folder + " holds a library's own models, but not " + std::filesystem::path(f).filename().string() +
             "; fit them again with rnatrain " + libdir + ", or remove the folder to use the bundled ones";
      return false;
    }
  std::ifstream in(note, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != models_note_head) {
    *why = note + ": not the note of rnatrain's models (\"" + models_note_head + "\" first)";
    return false;
  }
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) {
      *why = note + ": a line that is not a field and its value";
      return false;
    }
    m.trained_on.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  if (in.bad()) {
    *why = note + ": cannot be read";
    return false;
  }
  return true;
}

void load_inputs(const PredictOptions& o, Prediction& p) {
  read_query(o.query, p.query);
  apply_confidence_cut(o, p);
  load_shared_inputs(o, p);
}

void load_shared_inputs(const PredictOptions& o, Prediction& p) {
  if (find_in_path("TMalign").empty())
    die("%s: TMalign not found; install the Debian package tm-align (apt-get install tm-align)\n", program_name().c_str());
  initEobs(o.potential);
  std::string why;
  const std::string site_model = o.site_model.empty() ? bundled_site_model() : o.site_model;
  if (!read_site_model(site_model, p.site_model, &why)) die("%s: %s\n", program_name().c_str(), escape_name(why).c_str());
  const std::string call_model = o.call_model.empty() ? bundled_call_trees() : o.call_model;
  if (!read_site_trees(call_model, p.call_trees, &why) || !check_call_trees(p.call_trees, call_model, &why) ||
      (!o.allow_mismatch && !check_fitted_with(p.call_trees, call_model, o.potential, site_model, &why)))
    die("%s: %s\n", program_name().c_str(), escape_name(why).c_str());
}

void run_prediction(const PredictOptions& o, Prediction& p) {
  std::vector<Query> parts;
  const std::string why = split_chains(p.query, parts);
  if (!why.empty()) die("%s: %s\n", program_name().c_str(), escape_name(why).c_str());
  p.chains.clear();
  if (parts.empty()) p.chains.emplace_back();
  for (Query& part : parts) {
    p.chains.emplace_back();
    p.chains.back().part = std::make_unique<Query>(std::move(part));
  }
  if (p.several_chains()) {
    std::string list;
    for (size_t k = 0; k < p.chains.size(); ++k) {
      const Query& q = p.query_of(p.chains[k]);
      const std::string& chain = q.res[0].chain_name;
      list += (k == 0 ? "" : k + 1 == p.chains.size() ? " and " : ", ") + (chain.empty() ? "_" : chain) + " (" +
              std::to_string(q.mol->nres) + " residues)";
    }
    fprintf(stderr, "%s: %s holds %zu protein chains, %s; each is aligned and scored as a query of its own, "
            "and modelled whole where a template complex fits\n", program_name().c_str(), escape_name(o.query).c_str(), p.chains.size(), escape_name(list).c_str());
  }

  // Every chain is aligned before any is scored: when every alignment
  // failed nothing is written.
  std::vector<std::vector<Hit>> hits(p.chains.size());
  size_t failed = 0, attempted = 0;
  for (size_t k = 0; k < p.chains.size(); ++k) {
    ChainPrediction& c = p.chains[k];
    const Query& q = p.query_of(c);
    std::vector<std::string> templates = p.templates;
    const PrefilterChoice prefilter = prefilter_choice(o.prefilter, o.prefilter_score, o.exhaustive, q);
    c.prefilter_k = prefilter.k;
    c.prefilter_score = prefilter.cut;
    if (prefilter.k > 0)
      templates = prefilter_templates(q, o.libdir, templates, prefilter.k, prefilter.cut, o.nthreads, &c.nprefiltered);
    fprintf(stderr, "%s: aligning %s onto %zu templates of %s (%zu left out by --exclude)\n", program_name().c_str(),
            escape_name(q.name).c_str(), templates.size(), escape_name(o.libdir).c_str(), p.nexcluded);
    // --exhaustive aligns every template; otherwise a copy of a template far
    // below the threshold takes its representative's record.
    hits[k] = o.exhaustive ? align_query(q, o.libdir, templates, o.nthreads, &c.nfailed, nullptr, o.tmalign_timeout)
                           : align_by_groups(q, o.libdir, templates, o.nthreads, &c.nfailed, &c.nshort,
                                             o.tmalign_timeout, &c.nderived, &c.grouped);
    if (!o.exhaustive) c.query_length = tmalign_length(q.align_path).lower;
    if (c.nshort > 0)
      fprintf(stderr,
              "%s: %zu templates not aligned: fewer than %.3f times the query's residues, they cannot reach "
              "TM-score %.3f, where templates below the threshold start to count (--exhaustive aligns them)\n", program_name().c_str(),
              c.nshort, weak_tm, weak_tm);
    c.naligned = hits[k].size() - c.nderived;
    failed += c.nfailed;
    attempted += c.nfailed + c.naligned;
  }
  if (failed > 0 && failed == attempted)
    die("%s: every one of the %zu alignments failed (the reasons above); no prediction, nothing written\n", program_name().c_str(),
        failed);

  // The written models come from distinct groups whether or not the groups
  // spared alignments (--exhaustive); without a usable groups.tsv every
  // template is a group of its own, as align_by_groups has said.
  std::map<std::string, std::string> group_of;
  {
    std::map<std::string, GroupMember> members;
    std::string why_not;
    if (load_groups(o.libdir, p.templates, members, &why_not))
      for (const auto& [name, g] : members) group_of[name] = g.representative;
  }

  for (size_t k = 0; k < p.chains.size(); ++k)
    if (o.max_seqid >= 0.0) hits[k] = filter_seqid(std::move(hits[k]), o.max_seqid, &p.chains[k].nseqid);
  // A query of several chains is also modelled whole, on template complexes
  // whose arrangement its chains' own alignments agree with.
  p.assemblies.clear();
  if (p.several_chains()) p.assemblies = query_assemblies(p, o.libdir, hits);

  for (size_t k = 0; k < p.chains.size(); ++k) {
    ChainPrediction& c = p.chains[k];
    const Query& q = p.query_of(c);
    std::vector<Hit> h = hits[k];
    c.weak = weak_evidence(q, o.libdir, h);
    h = at_threshold(std::move(h));
    c.nthreshold = h.size();
    // A chain of several with its partners beside it, as the predictor was
    // trained: what they bury is no free surface.
    const SiteFeatures features = p.several_chains() ? site_features(site_chain(*q.mol), partner_chains(p, k))
                                                     : site_features(site_chain(*q.mol));
    const std::vector<double> structure = probabilities(p.site_model, features);
    const ReliefLimits limits;
    c.scored = score_hits(q, o.libdir, std::move(h), false, structure, {}, o.relief ? &limits : nullptr);
    // Templates that reached the threshold and were lost are a failure, not "no template".
    if (c.scored.empty() && c.nthreshold > 0)
      die("%s: %zu templates reach TM-score %.3f against %s, but none of them could be scored (the reasons "
          "above); no prediction, nothing written\n",
          program_name().c_str(), c.nthreshold, tm_threshold, escape_name(q.name).c_str());
    // Before the chain's own: on a tie the model that agrees with the partners leads.
    std::vector<Hit> parts = assembly_hits(p, k, hits[k], o.libdir, structure);
    c.scored.insert(c.scored.begin(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    const RankWeights ranking = p.call_trees.consensus().weights;
    for (Hit& s : c.scored) s.combined = combined_rank_score(s.evidence, q.mol->nres, ranking);
    rank_hits(c.scored, o.rank);
    if (o.relief) rank_clashing_last(c.scored, relief_clash_limit);
    c.best = pick_models(c.scored, group_of, static_cast<size_t>(std::max(o.top, 0)));
    c.nbest = c.best.size();
    c.calls = call_residues(q, c.scored, structure, c.weak, p.call_trees, &features);
    if (c.scored.empty())
      fprintf(stderr, "%s: no template reaches TM-score %.3f against %s; %s\n", program_name().c_str(), tm_threshold,
              escape_name(q.name).c_str(),
              structure.empty() ? "no model, and every residue of residues.tsv has probability 0 (no structure "
                                  "predictor loaded)"
                                : "no model; residues.tsv calls its residues from the structure alone");
  }
  rank_assemblies(p, o.libdir);
}
