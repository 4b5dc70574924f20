// rnalib: a template library from protein-RNA complexes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "toolkit/library.h"
#include "toolkit/pdb_record.h"
#include "toolkit/spawn.h"
#include "toolkit/structure_file.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

const char* const usage = "Usage: rnalib [--dna-as-rna] OUTDIR COMPLEX...\n";
const char* const index_header = "#template\tsource\tchain\tprotein_residues\tnucleotides\tbinding_residues";

// Every record through one formatter, numbered from 1 in each file, so that
// a complex gives the same library from PDB and from mmCIF. records caches
// each atom's record: the RNA goes into the file of every template.
void write_lines(const std::string& path, const Complex& c, const std::vector<int>& atoms,
                 std::vector<std::string>& records) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) die("rnalib: cannot write %s: %s\n", path.c_str(), strerror(errno));
  records.resize(c.atoms.size());
  int serial = 0;
  PdbRecord r;
  std::string out;
  for (int i : atoms) {
    std::string& rec = records[i];
    if (rec.empty()) {
      parse_pdb_record(c.atoms[i].line, r);
      r.serial.clear();
      rec = format_pdb_record(r);
    }
    const size_t at = out.size();
    out += rec;
    out += '\n';
    // Serial numbers right-aligned in columns 7-11.
    for (int v = ++serial % 100000, k = 10; k >= 6; --k, v /= 10) out[at + k] = v || k == 10 ? static_cast<char>('0' + v % 10) : ' ';
    if (out.size() > (1 << 16)) {
      fwrite(out.data(), 1, out.size(), f);
      out.clear();
    }
  }
  fwrite(out.data(), 1, out.size(), f);
  if (ferror(f) | fclose(f)) die("rnalib: cannot write %s: %s\n", path.c_str(), strerror(errno));
}

// The source path as one TSV field.
std::string tsv_field(std::string s) {
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = '?';
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  bool dna_as_rna = false, options = true;
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (options && a == "--") options = false;
    else if (options && a == "--dna-as-rna") dna_as_rna = true;
    else if (options && a.size() > 1 && a[0] == '-') die("rnalib: unknown option %s\n%s", a.c_str(), usage);
    else operands.push_back(a);
  }
  if (operands.size() < 2) die("%s", usage);
  const std::string outdir = operands[0];
  const fs::path root(outdir);
  std::error_code ec;
  for (const char* sub : {"protein", "rna"}) {
    fs::create_directories(root / sub, ec);
    if (ec) die("rnalib: cannot make the directory %s: %s\n", (root / sub).c_str(), ec.message().c_str());
  }

  // Rows of an earlier run stay unless a template of the same name is rewritten.
  const fs::path index_path = root / "index.tsv";
  std::map<std::string, std::string> rows;
  {
    std::ifstream in(index_path);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') rows[line.substr(0, line.find('\t'))] = line;
  }

  std::map<std::string, std::string> written;  // template name -> source, this run
  int nwritten = 0, nfiles_used = 0;
  const int nfiles = static_cast<int>(operands.size()) - 1;
  for (size_t f = 1; f < operands.size(); ++f) {
    const std::string& path = operands[f];
    const StructureText st = load_structure(path);
    std::string why = st.cannot_open ? "cannot open: " + st.error : st.error;
    Complex c;
    if (!st || !read_complex(st.text, c, &why)) {
      fprintf(stderr, "rnalib: %s: %s; skipped\n", path.c_str(), why.c_str());
      continue;
    }
    LibComplex lc = make_templates(c, file_stem(path), dna_as_rna);
    if (!lc.error.empty()) {
      fprintf(stderr, "rnalib: %s: %s; skipped\n", path.c_str(), lc.error.c_str());
      continue;
    }
    if (lc.ndna_left_out > 0)
      fprintf(stderr, "rnalib: %s: %d DNA residues left out (--dna-as-rna takes DNA as RNA)\n", path.c_str(),
              lc.ndna_left_out);
    for (const std::string& n : lc.notes) fprintf(stderr, "rnalib: %s: %s\n", path.c_str(), n.c_str());
    int used = 0;
    std::vector<std::string> records;
    for (const LibTemplate& t : lc.templates) {
      auto [it, fresh] = written.try_emplace(t.name, path);
      if (!fresh) {
        fprintf(stderr, "rnalib: %s: template %s was already written from %s; chain %s left out\n", path.c_str(),
                t.name.c_str(), it->second.c_str(), t.chain.c_str());
        continue;
      }
      write_lines((root / "protein" / (t.name + ".pdb")).string(), c, t.atoms, records);
      write_lines((root / "rna" / (t.name + ".pdb")).string(), c, lc.rna, records);
      rows[t.name] = t.name + "\t" + tsv_field(path) + "\t" + tsv_field(t.chain) + "\t" + std::to_string(t.nresidues) +
                     "\t" + std::to_string(lc.nnucleotides) + "\t" + t.binding;
      ++used;
    }
    nwritten += used;
    if (used > 0) ++nfiles_used;
  }

  const fs::path tmp = root / "index.tsv.tmp";
  {
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) die("rnalib: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
    fprintf(f, "%s\n", index_header);
    for (const auto& [name, row] : rows) fprintf(f, "%s\n", row.c_str());
    if (ferror(f) | fclose(f)) die("rnalib: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
  }
  fs::rename(tmp, index_path, ec);
  if (ec) die("rnalib: cannot write %s: %s\n", index_path.c_str(), ec.message().c_str());

  fprintf(stderr, "rnalib: %d templates written to %s from %d of %d files\n", nwritten, outdir.c_str(), nfiles_used,
          nfiles);
  if (nwritten == 0) die("rnalib: no template written\n");
  return finish_stdout();
}
