// The alignment list through the record loop of rnascore (scorelist), over
// query and template files made at start-up: small and large proteins, one
// holding a nucleotide, RNAs small and large enough for the cell grid, and a
// template without RNA. The potential is a small valid file written with
// writePotential and loaded once.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzzutil.h"
#include "scoring/driver.h"
#include "scoring/potential.h"
#include "types/restype.h"

namespace {

namespace fs = std::filesystem;

// Every atom of the residue types named, residue after residue, spread on a
// lattice of the given step from origin.
std::string residues(const char* const* names, int n, double origin, double step) {
  std::string s;
  int serial = 0;
  for (int i = 0; i < n; ++i) {
    const int t = resDefine_all(names[i % 4]);
    if (t < 0) abort();
    int ia = 0;
    for (const Atomtype& a : PRtype[t].atoms) {
      const double x = origin + step * (i % 5) + 0.9 * (ia % 3);
      const double y = origin + step * (i / 5 % 5) + 0.9 * (ia / 3 % 3);
      const double z = origin + step * (i / 25) + 0.9 * (ia / 9);
      char line[100];
      snprintf(line, sizeof line, "ATOM  %5d  %-3s %3s A%4d    %8.3f%8.3f%8.3f  1.00  0.00\n", ++serial % 100000,
               a.name.c_str(), PRtype[t].name.c_str(), i + 1, x, y, z);
      s += line;
      ++ia;
    }
  }
  return s;
}

void put(const fs::path& path, const std::string& text) {
  File f(fopen(path.c_str(), "w"));
  if (!f || fwrite(text.data(), 1, text.size(), f.get()) != text.size()) abort();
}

struct Setup {
  fs::path dir;
  std::string qdir, tdir;
  MemFile potential{"potential"};

  Setup() {
    loadPRtypes();
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/rnafuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    dir = tmpl;
    fs::create_directories(dir / "q");
    fs::create_directories(dir / "t");
    qdir = (dir / "q").string() + "/";
    tdir = (dir / "t").string() + "/";
    const char* const prot[] = {"GLY", "ALA", "SER", "LYS"};
    const char* const nuc[] = {"G", "A", "C", "U"};
    const char* const mixed[] = {"GLY", "G", "ALA", "A"};
    put(dir / "q" / "p1.pdb", residues(prot, 2, 0.0, 4.0));
    put(dir / "q" / "p2.pdb", residues(prot, 100, -8.0, 3.8));
    put(dir / "q" / "prna.pdb", residues(mixed, 2, 0.0, 4.0));
    put(dir / "q" / "unknown.pdb", "ATOM      1  CA  XYZ A   1       1.000   2.000   3.000\n");
    put(dir / "t" / "r1.pdb", residues(nuc, 1, 3.0, 4.0));
    put(dir / "t" / "r2.pdb", residues(nuc, 20, 2.0, 5.0));
    put(dir / "t" / "norna.pdb", residues(prot, 1, 0.0, 4.0));

    const auto counts = std::make_unique<PotentialCounts>();
    for (int i = 0; i < nkind; ++i)
      for (int j = 0; j < nkind; ++j)
        for (int b = 0; b < nbin; ++b) counts->nobs[i][j][b] = (i * 7 + j * 3 + b) % 5;
    for (int k = 0; k < nkind; ++k)
      for (int b = 0; b < nbin; ++b) counts->nobs0[k][b] = (k + b) % 3;
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    if (!out || !writePotential(out, *counts)) abort();
    fclose(out);
    initEobs(potential.write(buf, len));
    free(buf);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  // Query names are paths under the query directory; leaving it would read
  // whatever the system holds (a device that never ends, say).
  if (std::string_view(reinterpret_cast<const char*>(data), size).find("..") != std::string_view::npos)
    return -1;
  const FileCheck files;
  try {
    File list = input_stream(data, size);
    scorelist(list.get(), "list", setup.tdir, setup.qdir, null_output());
  } catch (const Fatal&) {
  }
  return 0;
}
