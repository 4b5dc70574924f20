#include "outputs/mutscan.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "common/file.h"
#include "common/text.h"
#include "scoring/kernel.h"
#include "scoring/molecule.h"
#include "structure/xyzatm.h"
#include "app/spawn.h"
#include "app/temp_files.h"
#include "types/numbers.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

const char bases[] = "ACGU";

// Constant text: the paths, the title and the sizes reach gnuplot only as
// arguments (ARG1 the cells and native bases, ARG2 the picture, ARG3 the
// title, ARG4 the number of positions, ARG5 the number not rebuilt).
const char* const plot_script =
    "n = int(ARG4)\n"
    "w = n * 14 + 240 < 800 ? 800 : n * 14 + 240\n"
    "set terminal pngcairo size w, 440 font \",11\" noenhanced\n"
    "set output ARG2\n"
    "set datafile separator \"\\t\"\n"
    "set title ARG3\n"
    "set xlabel \"nucleotide (chain, number)\"\n"
    "set ylabel \"rebuilt as\"\n"
    "set ytics (\"A\" 0, \"C\" 1, \"G\" 2, \"U\" 3)\n"
    "set yrange [-0.5:3.5]\n"
    "set xrange [-0.5:n - 0.5]\n"
    "set xtics rotate by 90 right font \",8\" scale 0\n"
    "set cblabel \"energy against the protein (lower is better)\"\n"
    "set palette defined (0 \"#08306b\", 0.45 \"#4292c6\", 0.8 \"#deebf7\", 1 \"#ffffff\")\n"
    "set key above\n"
    "plot ARG1 index 0 using 1:2:3 with image notitle, \\\n"
    "     ARG1 index 1 using 1:($4 == 1 ? $2 : NaN):xtic(stringcolumn(3)) with points pt 7 ps 0.9 lc rgb \"#e6550d\" \\\n"
    "       title \"native base\", \\\n"
    "     ARG1 index 1 using 1:($4 == 0 ? $2 : NaN) with points pt 2 ps 1.2 lc rgb \"black\" \\\n"
    "       title (int(ARG5) > 0 ? \"native base, not rebuilt (no energies)\" : \"\")\n";

std::string field(std::string_view key, size_t from, size_t n) {
  return key.size() > from ? std::string(trim(key.substr(from, n))) : std::string();
}

bool has_coordinates(const Molecule& m, int ir, std::string_view atom) {
  for (int a = 0; a < m.natm[ir]; ++a)
    if (m.atnam[ir][a] == atom) return m.isxyz[ir][a];
  return false;
}

// The atoms the rebuilt base hangs on: the glycosidic nitrogen, C1' and O4'
// (the third reference of the first base atom and of the glycosidic torsion).
std::string missing_anchor(const Molecule& m, int ir) {
  const bool purine = m.rnam[ir] == "A" || m.rnam[ir] == "G";
  std::string missing;
  for (const char* atom : {purine ? "N9" : "N1", "C1'", "O4'"})
    if (!has_coordinates(m, ir, atom)) {
      if (!missing.empty()) missing += ',';
      missing += atom;
    }
  return missing;
}

// After the scan the residue is the last base built: every base atom (the
// glycosidic nitrogen and after) must have been placed.
bool base_complete(const Molecule& m, int ir) {
  int start = -1;
  for (int a = 0; a < m.natm[ir]; ++a)
    if (m.atnam[ir][a] == "N9" || m.atnam[ir][a] == "N1") {
      start = a;
      break;
    }
  if (start < 0) return false;
  for (int a = start; a < m.natm[ir]; ++a)
    if (!m.isxyz[ir][a]) return false;
  return true;
}

std::string position_label(const ScanRow& r) { return r.chain + (r.chain.empty() ? "" : " ") + r.number + r.icode; }

std::string number_text(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace

int ScanRow::best() const {
  // A tie keeps the native base: no other base is better.
  const char* nat = strchr(bases, native);
  int b = nat ? static_cast<int>(nat - bases) : 0;
  for (int k = 0; k < 4; ++k)
    if (energy[k] < energy[b]) b = k;
  return b;
}

int protein_atoms_near(const Molecule& m, int ir) {
  int n = 0;
  for (int l = 0; l < m.nres; ++l) {
    if (m.isRNA[l]) continue;
    for (int a = 0; a < m.natm[l]; ++a) {
      if (!m.isxyz[l][a] || !usable_kind(m.ikind[l][a])) continue;
      for (int i = 0; i < m.natm[ir]; ++i)
        if (m.isxyz[ir][i] && distance2(m.xyz[l][a], m.xyz[ir][i]) < cutoff2) {
          ++n;
          break;
        }
    }
  }
  return n;
}

std::vector<ScanRow> scan_rows(Molecule& m, bool interface_only) {
  m.determineRNA();
  // What the complex holds, taken before the scan rebuilds anything.
  std::vector<ScanRow> native(m.nres);
  for (int ir = 0; ir < m.nres; ++ir) {
    if (!m.isRNA[ir]) continue;
    ScanRow& r = native[ir];
    const std::string_view key = m.reskey[ir].view();
    r.chain = field(key, 3, 2);
    r.number = field(key, 5, 4);
    r.icode = field(key, 9, 1);
    r.native = m.rnam[ir].size() == 1 && strchr(bases, m.rnam[ir].c_str()[0]) ? m.rnam[ir].c_str()[0] : '?';
    r.protein_atoms = protein_atoms_near(m, ir);
    r.missing = missing_anchor(m, ir);
  }
  std::vector<ScanRow> rows;
  m.Mutall([&](int ir) { return !interface_only || native[ir].protein_atoms > 0; },
           [&](int ir, const double* e) {
             ScanRow r = native[ir];
             std::copy(e, e + 4, r.energy);
             if (r.missing.empty() && !base_complete(m, ir)) r.missing = "incomplete";
             rows.push_back(r);
           });
  return rows;
}

void write_scan_table(const std::string& path, const std::vector<ScanRow>& rows) {
  std::string t;
  char buf[128];
  snprintf(buf, sizeof buf,
           "chain\tnumber\tinsertion\tnative\tE_A\tE_C\tE_G\tE_U\tbest\tbest_minus_native\tprotein_atoms_%gA\trebuilt\n",
           cutoff);
  t += buf;
  for (const ScanRow& r : rows) {
    for (const std::string* field : {&r.chain, &r.number, &r.icode}) t.append(*field).append(1, '\t');
    t.append(1, r.native);
    for (double e : r.energy) {
      snprintf(buf, sizeof buf, "\t%.3f", e);
      t += buf;
    }
    const char* nat = strchr(bases, r.native);
    if (r.rebuilt() && nat) {
      const int b = r.best();
      snprintf(buf, sizeof buf, "\t%c\t%.3f", bases[b], r.energy[b] - r.energy[nat - bases]);
      t += buf;
    } else {
      t += "\tNA\tNA";
    }
    t.append(1, '\t').append(std::to_string(r.protein_atoms)).append(1, '\t');
    if (r.rebuilt()) t.append("yes\n");
    else t.append("no:").append(r.missing).append(1, '\n');
  }
  if (std::string why; !write_whole_file(path, t, &why)) die("rnamut: %s\n", why.c_str());
}

bool draw_scan_plot(const std::string& png, const std::vector<ScanRow>& rows, const std::string& title) {
  if (find_in_path("gnuplot").empty()) {
    fprintf(stderr, "rnamut: gnuplot not found; %s not drawn (install the Debian package gnuplot-nox)\n", png.c_str());
    return false;
  }
  if (rows.empty()) {
    fprintf(stderr, "rnamut: no nucleotide to draw; %s not drawn\n", png.c_str());
    return false;
  }
  std::string dir = temp_template("plot");
  if (!mkdtemp(dir.data())) {
    fprintf(stderr, "rnamut: cannot make a scratch directory for the plot: %s; %s not drawn\n", strerror(errno),
            png.c_str());
    return false;
  }
  struct Remove {
    std::string d;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } remove{dir};
  const std::string script = dir + "/scan.gp", data = dir + "/scan.tsv";
  int not_rebuilt = 0;
  bool written = false;
  if (FILE* f = fopen(script.c_str(), "w")) {
    fputs(plot_script, f);
    written = !(ferror(f) | fclose(f));
  }
  if (FILE* f = written ? fopen(data.c_str(), "w") : nullptr) {
    for (size_t i = 0; i < rows.size(); ++i)
      for (int k = 0; k < 4; ++k)
        fprintf(f, "%zu\t%d\t%s\n", i, k, rows[i].rebuilt() ? number_text(rows[i].energy[k]).c_str() : "NaN");
    fputs("\n\n", f);
    for (size_t i = 0; i < rows.size(); ++i) {
      const char* nat = strchr(bases, rows[i].native);
      not_rebuilt += !rows[i].rebuilt();
      fprintf(f, "%zu\t%s\t%s\t%d\n", i, nat ? std::to_string(nat - bases).c_str() : "NaN",
              position_label(rows[i]).c_str(), rows[i].rebuilt() ? 1 : 0);
    }
    written = !(ferror(f) | fclose(f));
  } else {
    written = false;
  }
  if (!written) {
    fprintf(stderr, "rnamut: cannot write the plot's scratch files in %s; %s not drawn\n", dir.c_str(), png.c_str());
    return false;
  }
  const ProcResult r = run_program({"gnuplot", "-c", script, data, png, title, std::to_string(rows.size()),
                                    std::to_string(not_rebuilt)});
  if (r.started && r.status == 0) return true;
  std::string msg = r.error;
  if (r.started) {  // gnuplot quotes the line before its reason
    msg = r.err;
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    msg = msg.substr(msg.rfind('\n') + 1);
  }
  fprintf(stderr, "rnamut: gnuplot failed, %s not drawn%s%s\n", png.c_str(), msg.empty() ? "" : ": ", msg.c_str());
  std::error_code ec;
  fs::remove(png, ec);
  return false;
}
