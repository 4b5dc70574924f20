#include "training/call/saved_hits.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "app/program.h"
#include "types/restype.h"
#include "common/text.h"

namespace loo_sites {

std::string hits_header(bool whole_group) {
  return std::string("#loo_sites-hits 4 leave-out ") + (whole_group ? "group" : "homologs");
}

std::string list_text(const std::vector<int>& v) {
  if (v.empty()) return "-";
  std::string s;
  for (int x : v) {
    if (!s.empty()) s += ',';
    s += std::to_string(x);
  }
  return s;
}

std::vector<int> parse_list(const std::string& s) {
  std::vector<int> v;
  if (s == "-") return v;
  for (const std::string& x : split_at(s, ',')) v.push_back(atoi(x.c_str()));
  return v;
}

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

namespace {

HitRow parse_hit(const std::vector<std::string>& f) {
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
  return h;
}

}  // namespace

bool parse_query(const std::string& text, const Setup& s, QueryRow& q, std::string* why) {
  std::istringstream in(text);
  bool after_hit = false;  // a P line belongs to the H or W line before it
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
      q.hits.push_back(parse_hit(f));
      after_hit = true;
    } else if (f[0] == "W" && f.size() == 5) {
      q.weak.push_back({strtod(f[2].c_str(), nullptr), strtod(f[3].c_str(), nullptr), parse_list(f[4])});
      q.weak_templates.push_back(f[1]);
      after_hit = true;
    } else if (f[0] == "P" && f.size() == 2 && after_hit) {
      after_hit = false;
    } else if (f[0] == "L" && f.size() == 2 && !q.hits.empty()) {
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

std::vector<std::string> read_saved_hits(const std::string& path, bool whole_group) {
  const std::string text = read_text(path);
  if (text.empty()) die("%s: cannot read %s\n", program_name().c_str(), path.c_str());
  const std::string header = hits_header(whole_group);
  if (text.compare(0, text.find('\n'), header) != 0)
    die("%s: %s is not evidence of this version and --leave-out (%s); write it again with --save-hits\n", program_name().c_str(),
        path.c_str(), header.c_str());
  std::vector<std::string> texts;
  size_t at = text.find('\n') + 1;
  while (at < text.size()) {
    const size_t end = std::min(text.find("\n#", at), text.size());
    texts.push_back(text.substr(text.find('\n', at) + 1, end - text.find('\n', at)));
    at = end + 1;
  }
  return texts;
}

void write_saved_hits(const std::string& path, bool whole_group, const std::vector<std::string>& texts) {
  // Written beside and moved into place, so that a failed write leaves no
  // half file that --load-hits would take for the whole evidence.
  const std::string part = path + ".part";
  FILE* f = fopen(part.c_str(), "w");
  if (!f) die("%s: cannot write %s\n", program_name().c_str(), part.c_str());
  fprintf(f, "%s\n", hits_header(whole_group).c_str());
  for (size_t i = 0; i < texts.size(); ++i) fprintf(f, "#%zu\n%s", i, texts[i].c_str());
  const bool failed = ferror(f) != 0;
  if (fclose(f) != 0 || failed || rename(part.c_str(), path.c_str()) != 0) {
    remove(part.c_str());
    die("%s: cannot write %s\n", program_name().c_str(), path.c_str());
  }
}

std::vector<QueryRow> parse_queries(const std::vector<std::string>& texts, const Setup& s) {
  std::vector<QueryRow> qs;
  for (const std::string& t : texts) {
    QueryRow q;
    std::string why;
    if (!parse_query(t, s, q, &why)) {
      fprintf(stderr, "%s: a query left out: %s\n", program_name().c_str(), why.c_str());
      continue;
    }
    qs.push_back(std::move(q));
  }
  return qs;
}

}  // namespace loo_sites
