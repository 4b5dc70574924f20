// The alignment list through the record loop of rnascore (scorelist), over
// query and template files made at start-up: small and large proteins, one
// holding a nucleotide, RNAs small and large enough for the cell grid, and a
// template without RNA. The potential is a small valid file written with
// write_potential and loaded once.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fixtures.h"
#include "fuzz/fuzzutil.h"
#include "scoring/driver.h"
#include "scoring/potential.h"
#include "types/restype.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  File f(fopen(path.c_str(), "w"));
  if (!f || fwrite(text.data(), 1, text.size(), f.get()) != text.size()) abort();
}

struct Setup {
  fs::path dir;
  std::string qdir, tdir;
  MemFile potential{"potential"};

  Setup() {
    load_prtypes();
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/rnafuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    dir = tmpl;
    fs::create_directories(dir / "q");
    fs::create_directories(dir / "t");
    qdir = (dir / "q").string() + "/";
    tdir = (dir / "t").string() + "/";
    const char* const* prot = protein_types;
    const char* const* nuc = nucleotide_types;
    const char* const mixed[] = {"GLY", "G", "ALA", "A"};
    put(dir / "q" / "p1.pdb", residues(prot, 2, 0.0, 4.0));
    put(dir / "q" / "p2.pdb", residues(prot, 100, -8.0, 3.8));
    put(dir / "q" / "prna.pdb", residues(mixed, 2, 0.0, 4.0));
    put(dir / "q" / "unknown.pdb", "ATOM      1  CA  XYZ A   1       1.000   2.000   3.000\n");
    put(dir / "t" / "r1.pdb", residues(nuc, 1, 3.0, 4.0));
    put(dir / "t" / "r2.pdb", residues(nuc, 20, 2.0, 5.0));
    put(dir / "t" / "norna.pdb", residues(prot, 1, 0.0, 4.0));

    load_small_potential(potential);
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
