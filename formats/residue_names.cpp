#include "formats/residue_names.h"

#include <algorithm>
#include <cstdio>

#include "app/program.h"
#include "common/escape.h"
#include "common/text.h"

char one_letter(std::string_view name) {
  static const char* const names[20] = {"ALA", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE", "LYS", "LEU",
                                        "MET", "ASN", "PRO", "GLN", "ARG", "SER", "THR", "VAL", "TRP", "TYR"};
  if (name == "HSD" || name == "HSE") name = "HIS";
  for (int i = 0; i < 20; ++i)
    if (name == names[i]) return "ACDEFGHIKLMNPQRSTVWY"[i];
  return 'X';
}

bool is_dna_name(std::string_view name) {
  return name == "DA" || name == "DC" || name == "DG" || name == "DT" || name == "T";
}

namespace {

bool is_record(std::string_view line) { return starts_with(line, "ATOM  ") || starts_with(line, "HETATM"); }

std::string_view resname_of(std::string_view record) {
  return record.size() > 17 ? trim_blanks(record.substr(17, 3)) : std::string_view();
}

std::string_view chain_of(std::string_view record) {
  return record.size() > 20 ? record.substr(20, std::min<size_t>(2, record.size() - 20)) : std::string_view();
}

bool one_letter_nucleotide(std::string_view name) {
  return name == "A" || name == "C" || name == "G" || name == "U" || name == "T";
}

}  // namespace

void DnaChains::add(std::string_view record) {
  if (!is_record(record)) return;
  const std::string_view name = resname_of(record);
  if (!one_letter_nucleotide(name)) return;
  const std::string_view chain = chain_of(record);
  auto it = chains_.find(chain);
  if (it == chains_.end()) it = chains_.emplace(std::string(chain), Seen{}).first;
  Seen& s = it->second;
  if (name == "T") s.t = true;
  const std::string_view atom = record.size() > 12 ? trim_blanks(record.substr(12, std::min<size_t>(4, record.size() - 12)))
                                                   : std::string_view();
  if (atom == "C2'" || atom == "C2*") s.c2 = true;
  if (atom == "O2'" || atom == "O2*") s.o2 = true;
  if (atom.find('*') != std::string_view::npos) s.old_names = true;
}

bool DnaChains::dna(std::string_view record) const {
  const std::string_view name = resname_of(record);
  if (is_dna_name(name)) return true;
  if (name != "A" && name != "C" && name != "G") return false;
  const auto it = chains_.find(chain_of(record));
  return it != chains_.end() && (it->second.t || (it->second.old_names && it->second.c2 && !it->second.o2));
}

std::string current_nucleotide_names(std::string_view text, int* ndna) {
  if (ndna) *ndna = 0;
  DnaChains chains;
  bool old_style = false;
  for_each_line(text, [&](std::string_view line) {
    chains.add(line);
    if (is_record(line) && one_letter_nucleotide(resname_of(line)) && line.size() > 12 &&
        line.substr(12, std::min<size_t>(4, line.size() - 12)).find('*') != std::string_view::npos)
      old_style = true;
  });
  std::string out;
  out.reserve(text.size());
  std::string last_key;
  size_t at = 0;
  bool changed = false;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string line(text.substr(at, end - at));
    at = end;
    const std::string_view view = chomp(line);
    if (is_record(view) && view.size() >= 20) {
      const std::string_view name = resname_of(view);
      if (name.size() == 1 && one_letter_nucleotide(name)) {
        if (chains.dna(view)) {
          const std::string key(view.substr(17, std::min<size_t>(10, view.size() - 17)));
          if (ndna && key != last_key) ++*ndna;
          last_key = key;
          line.replace(17, 3, std::string(" D") + name[0]);
          changed = true;
        }
        if (old_style)
          for (size_t k = 12; k < 16 && k < line.size(); ++k)
            if (line[k] == '*') {
              line[k] = '\'';
              changed = true;
            }
      }
    }
    out += line;
  }
  if (!changed) return std::string(text);
  return out;
}

MessageSink ReaderMessages::sink() {
  return [this](std::string_view message) {
    for_each_line(message, [this](std::string_view line) {
      if (line.empty()) return;
      const size_t colon = line.find(": ");
      const std::string kind(colon == std::string_view::npos ? line : line.substr(0, colon));
      Kind& k = kinds_[kind];
      ++k.count;
      const std::string example(colon == std::string_view::npos ? std::string_view() : line.substr(colon + 2));
      if (example.empty() || std::find(k.examples.begin(), k.examples.end(), example) != k.examples.end()) return;
      if (k.examples.size() < 8) k.examples.push_back(example);
      else k.more = true;
    });
  };
}

void ReaderMessages::report(const std::string& file) const {
  for (const auto& [kind, k] : kinds_) {
    std::string what;
    if (kind == "no atom")
      what = std::to_string(k.count) + (k.count == 1 ? " atom" : " atoms") + " that the residue types lack left out";
    else if (kind == "not found res")
      what = std::to_string(k.count) + (k.count == 1 ? " residue" : " residues") +
             " of names the type library lacks left out";
    else
      what = kind + (k.count > 1 ? " (" + std::to_string(k.count) + " times)" : "");
    std::string list;
    for (size_t i = 0; i < k.examples.size(); ++i) list += (i ? ", " : "") + escape_name(k.examples[i]);
    if (!list.empty()) what += " (" + list + (k.more ? ", ..." : "") + ")";
    fprintf(stderr, "%s: %s: %s\n", program_name().c_str(), escape_name(file).c_str(), what.c_str());
  }
}
