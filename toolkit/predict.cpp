#include "toolkit/predict.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/text.h"
#include "scoring/driver.h"
#include "scoring/potential.h"
#include "toolkit/descriptor_file.h"
#include "toolkit/program.h"
#include "toolkit/interrupt.h"
#include "toolkit/library.h"
#include "toolkit/spawn.h"
#include "types/restype.h"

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

}  // namespace

std::string load_query(const std::string& path, Query& q) {
  q.path = q.align_path = path;
  q.copy.reset();
  struct stat st;
  if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "the query " + path + " is a directory, not a PDB file";
  const StructureText file = load_structure(path);
  if (!file) return "cannot read the query " + path + ": " + file.error;
  // The scorer reads the first model only; so does TMalign from the copy.
  const std::string_view text = first_model(file.text);
  const std::string bad = nonfinite_coordinates(text);
  if (!bad.empty())
    return "the query " + path + " has a coordinate that is not a finite number (" + bad +
           "); TMalign cannot align it";
  if (file.format != StructureFormat::pdb || file.compressed || file.later_models || path == "-") {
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
  q.mol->rdpdb(text, opts);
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
  }
  for (int ir = 1; ir < m.nres; ++ir)
    if (q.res[ir].chain != q.res[0].chain) q.multichain = true;
  return "";
}

void read_query(const std::string& path, Query& q) {
  const std::string why = load_query(path, q);
  if (!why.empty()) die("%s: %s\n", program_name().c_str(), escape_name(why).c_str());
}

std::string residue_label(const Query& q, int ir) {
  const QueryResidue& r = q.res[ir];
  std::string s;
  if (q.multichain) {
    s += r.chain == ' ' ? '_' : r.chain;
    s += ':';
  }
  s += r.code;
  s += r.number;
  return s;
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

std::vector<std::string> prefilter_templates(const Query& q, const std::string& libdir,
                                             const std::vector<std::string>& templates, int k, double min_score,
                                             int nthreads, size_t* nleft_out) {
  const TemplateDescriptors desc = load_descriptors(libdir, templates, nthreads);
  if (desc.rebuilt)
    fprintf(stderr, "%s: %s%s is missing or stale; the descriptors were computed from the protein files (rnalib "
            "rewrites it)\n", program_name().c_str(), escape_name(libdir).c_str(),
            ("/" + std::string(descriptor_file_name)).c_str());
  const auto ranked = rank_templates(PrefilterQuery(describe_chain(read_ca_trace(q.align_path)), desc.weights),
                                     desc.chains, prefilter_first_stage, nthreads);
  std::vector<bool> keep(templates.size(), false);
  for (size_t r = 0; r < ranked.size(); ++r)
    if (r < static_cast<size_t>(k) || ranked[r].score >= min_score) keep[ranked[r].index] = true;
  std::vector<std::string> out;
  for (size_t i = 0; i < templates.size(); ++i)
    if (keep[i]) out.push_back(templates[i]);
  *nleft_out = templates.size() - out.size();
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
    if (!too_short_for_threshold(query, tmalign_length(join_path(protdir, t + ".pdb")).upper)) kept.push_back(t);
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
  const Aligner align = [&](const AlignTask& t, const std::string& matrix) {
    const size_t i = static_cast<size_t>(&t - tasks.data());
    AlignOutcome o;
    o.ok = run_tmalign(t.query_path, t.template_path, matrix, results[i], &o.message, timeout);
    ok[i] = o.ok;
    return o;
  };
  const bool tty = isatty(STDERR_FILENO);
  size_t failed = 0;
  align_all(
      tasks, nthreads, align,
      [&](const AlignTask& t, const AlignOutcome& o) {
        if (!o.ok) {
          if (tty) fputs("\r\033[K", stderr);
          if (++failed <= 5)
            fprintf(stderr, "%s: %s against %s: %s; left out\n", program_name().c_str(),
                    escape_name(t.query_path).c_str(), escape_name(t.template_path).c_str(),
                    escape_name(o.message).c_str());
        }
        return true;
      },
      [&](size_t n) {
        if (tty) fprintf(stderr, "\r%s: %zu/%zu alignments", program_name().c_str(), n, tasks.size());
      });
  if (tty && !tasks.empty()) fputs("\r\033[K", stderr);
  if (failed > 0)
    fprintf(stderr, "%s: %zu of %zu alignments failed%s\n", program_name().c_str(), failed, tasks.size(),
            failed > 5 ? " (the first 5 above)" : "");
  if (nfailed) *nfailed = failed;
  std::vector<Hit> hits;
  for (size_t i = 0; i < tasks.size(); ++i)
    if (ok[i]) hits.push_back({templates[i], std::move(results[i]), 0.0, {}});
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

std::vector<int> model_binding(Molecule& model, int nquery) {
  model.determineRNA();
  ContactGrid grid;
  for (int ir = 0; ir < model.nres; ++ir) {
    if (!model.isRNA[ir]) continue;
    for (int ia = 0; ia < model.natm[ir]; ++ia)
      if (model.isxyz[ir][ia]) grid.add(model.xyz[ir][ia]);
  }
  std::vector<int> out;
  for (int ir = 0; ir < nquery && ir < model.nres; ++ir) {
    if (model.isRNA[ir]) continue;
    bool bound = false;
    for (int ia = 0; ia < model.natm[ir] && !bound; ++ia)
      bound = model.isxyz[ir][ia] && grid.touches(model.xyz[ir][ia]);
    if (bound) out.push_back(ir);
  }
  return out;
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

std::vector<Hit> score_hits(const Query& q, const std::string& libdir, std::vector<Hit> hits, bool by_tm) {
  const std::string rnadir = join_path(libdir, "rna");
  std::vector<Hit> scored;
  std::vector<std::string> dropped;
  std::string messages;
  const MessageSink collect = [&messages](std::string_view m) { messages += m; };
  for (Hit& h : hits) {
    std::string why;
    std::unique_ptr<Molecule> m = build_model(q, join_path(rnadir, h.name + ".pdb"), h.aln, &why, collect);
    if (!m) {
      dropped.push_back(program_name() + ": template " + escape_name(h.name) + ": " + escape_name(why) + "; left out\n");
      continue;
    }
    h.energy = m->score();
    h.binding = model_binding(*m, q.mol->nres);
    scored.push_back(std::move(h));
  }
  report_reader_messages(messages);
  for (const std::string& d : dropped) fputs(d.c_str(), stderr);
  std::sort(scored.begin(), scored.end(), [by_tm](const Hit& a, const Hit& b) {
    if (by_tm) {
      if (a.aln.tm != b.aln.tm) return a.aln.tm > b.aln.tm;
      if (a.energy != b.energy) return a.energy < b.energy;
    } else {
      if (a.energy != b.energy) return a.energy < b.energy;
      if (a.aln.tm != b.aln.tm) return a.aln.tm > b.aln.tm;
    }
    return a.name < b.name;
  });
  return scored;
}

namespace {

// The length of the UTF-8 sequence at p (1 to 4), or 0 when the bytes there
// are not one: overlong forms, surrogates and code points above U+10FFFF
// are not.
size_t utf8_length(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) len = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (p[k] < 0x80 || p[k] > 0xbf) return 0;
  return len;
}

// Copies s with its valid UTF-8 sequences whole, and hands every other byte
// to escape with whether it stands alone as ASCII.
template <class F>
void escape_bytes(std::string_view s, std::string& out, F escape) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t len = utf8_length(p + i, s.size() - i);
    if (len > 1) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    escape(p[i++], len == 1, out);
  }
}

void append_hex(std::string& out, const char* format, unsigned char c) {
  char buf[8];
  snprintf(buf, sizeof buf, format, c);
  out += buf;
}

}  // namespace

std::string json_string(const std::string& s) {
  std::string out = "\"";
  escape_bytes(s, out, [](unsigned char c, bool ascii, std::string& o) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\b': o += "\\b"; break;
      case '\f': o += "\\f"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        // A byte that is no UTF-8 stands for the character of its value.
        if (c < 0x20 || c == 0x7f || !ascii) append_hex(o, "\\u%04x", c);
        else o += static_cast<char>(c);
    }
  });
  return out + "\"";
}

std::string escape_name(std::string_view s) {
  std::string out;
  escape_bytes(s, out, [](unsigned char c, bool ascii, std::string& o) {
    switch (c) {
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f || !ascii) append_hex(o, "\\x%02x", c);
        else o += static_cast<char>(c);
    }
  });
  return out;
}

Prediction open_library(const PredictOptions& o) {
  flush_to_zero();
  load_prtypes();
  Prediction p;
  p.templates = library_templates(o.libdir, o.excludes, &p.nexcluded);
  if (access(o.potential.c_str(), R_OK) != 0)
    die("rnapredict: cannot read the potential %s: %s\n", escape_name(o.potential).c_str(), strerror(errno));
  return p;
}

void load_inputs(const PredictOptions& o, Prediction& p) {
  read_query(o.query, p.query);
  if (find_in_path("TMalign").empty())
    die("rnapredict: TMalign not found; install the Debian package tm-align (apt-get install tm-align)\n");
  initEobs(o.potential);
}

void run_prediction(const PredictOptions& o, Prediction& p) {
  if (o.prefilter > 0 && !o.exhaustive)
    p.templates = prefilter_templates(p.query, o.libdir, p.templates, o.prefilter, o.prefilter_score, o.nthreads,
                                      &p.nprefiltered);
  fprintf(stderr, "rnapredict: aligning %s onto %zu templates of %s (%zu left out by --exclude)\n",
          escape_name(o.query).c_str(), p.templates.size(), escape_name(o.libdir).c_str(), p.nexcluded);
  std::vector<Hit> hits = align_query(p.query, o.libdir, p.templates, o.nthreads, &p.nfailed,
                                      o.exhaustive ? nullptr : &p.nshort, o.tmalign_timeout);
  if (p.nshort > 0)
    fprintf(stderr,
            "rnapredict: %zu templates not aligned: fewer than %.3f times the query's residues, they cannot reach the "
            "threshold (--exhaustive aligns them)\n",
            p.nshort, tm_threshold);
  if (p.nfailed > 0 && p.nfailed == p.templates.size() - p.nshort)
    die("rnapredict: every one of the %zu alignments failed (the reasons above); no prediction, nothing written\n",
        p.nfailed);
  p.naligned = hits.size();
  if (o.max_seqid >= 0.0) hits = filter_seqid(std::move(hits), o.max_seqid, &p.nseqid);
  hits = at_threshold(std::move(hits));
  p.nthreshold = hits.size();
  p.scored = score_hits(p.query, o.libdir, std::move(hits));
  p.nbest = std::min(p.scored.size(), static_cast<size_t>(o.top));
}
