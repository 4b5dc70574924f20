// The binding-residue extractor on the shared protein-RNA complexes, each
// given as one file (protein and RNA together) with an empty second file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bindres/pred_bres2.h"
#include "testutil.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int stride = 8;  // the double loop is slow under the sanitizers: every 8th complex
#else
constexpr int stride = 1;
#endif

std::vector<std::string> complexes() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(RNA_PRDB_DIR))
    if (e.path().extension() == ".pdb") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(BindresPrdb, GridFindsWhatTheDoubleLoopFinds) {
  if (!have_prdb()) GTEST_SKIP() << "the shared complexes are not present at " RNA_PRDB_DIR;
  const std::vector<std::string> files = complexes();
  ASSERT_EQ(files.size(), 288u);
  const std::string empty = temp_file("");
  static bool isrna[maxres], byloop[maxres], bygrid[maxres];
  for (size_t f = 0; f < files.size(); f += stride) {
    SCOPED_TRACE(files[f]);
    reset_tables();
    rdpdb(files[f].c_str());
    rdpdb(empty.c_str());
    markrna(isrna);
    bindloop(isrna, byloop);
    bindgrid(isrna, bygrid);
    int nbind = 0;
    for (int r = 0; r < nres; ++r) {
      EXPECT_EQ(byloop[r], bygrid[r]) << "residue " << r << " " << rnam[r] << rnum[r];
      nbind += byloop[r];
    }
    EXPECT_GT(nbind, 0);
  }
}

// An independent oracle: the atom pairs within 4.5 A that gemmi's contact
// search lists (no symmetry mates, no hydrogens), reduced to the protein
// residues in contact with a nucleotide. gemmi also reads HETATM records:
// waters, ligands and metal ions with one- or two-letter names (MG, ZN, K)
// that would pass for nucleotides by name. So only residues that stand in ATOM
// records take part on either side; with that, the two agree on all 288
// complexes. Hydrogens are dropped by element there and by name here, which
// comes to the same on these files. gemmi prints distances to 0.01 A, so a
// pair printed as 4.50 may lie on either side of the strict cutoff: residues
// found only through such pairs may be missing from bindres's line, every
// other one must be in it.
TEST(BindresPrdb, AgreesWithGemmiContact) {
  if (!have_prdb()) GTEST_SKIP() << "the shared complexes are not present at " RNA_PRDB_DIR;
  if (run("command -v gemmi") != 0) GTEST_SKIP() << "gemmi is not on PATH (Debian package gemmi)";
  const char* codes = "ACDEFGHIKLMNPQRSTVWY";
  const char* names[] = {"ALA", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE", "LYS", "LEU",
                         "MET", "ASN", "PRO", "GLN", "ARG", "SER", "THR", "VAL", "TRP", "TYR"};
  std::map<std::string, char> code;
  for (int i = 0; i < 20; ++i) code[names[i]] = codes[i];

  const std::string empty = temp_file("");
  for (const char* id : {"1ASY", "1AV6", "1B23", "2DU3", "6DTD", "7K98"}) {
    SCOPED_TRACE(id);
    const std::string path = prdb_path(std::string(id) + ".pdb");

    // Residues standing in ATOM records, keyed as gemmi prints them.
    using Key = std::tuple<std::string, std::string, std::string>;  // chain, number, name
    std::set<Key> atom_residues;
    std::istringstream pdb(read_file(path));
    for (std::string line; std::getline(pdb, line);) {
      if (line.compare(0, 4, "ATOM") != 0 || line.size() < 27) continue;
      std::string name = line.substr(17, 3), number = line.substr(22, 5);
      name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
      number.erase(std::remove(number.begin(), number.end(), ' '), number.end());
      atom_residues.insert({line.substr(21, 1), number, name});
    }

    std::string out;
    ASSERT_EQ(run("gemmi contact -d 4.5 --nosym --noh --ignore=1 " + path, &out), 0);
    std::set<Key> all, sure;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Each atom of a pair in the columns 13-27 of a PDB record, the second
      // one 30 columns further right; the distance last.
      ASSERT_GE(line.size(), 60u) << line;
      Key side[2];
      for (int k = 0; k < 2; ++k) {
        const std::string f = line.substr(12 + 30 * k, 15);
        std::string name = f.substr(5, 3), number = f.substr(10, 5);
        name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
        number.erase(std::remove(number.begin(), number.end(), ' '), number.end());
        side[k] = {f.substr(9, 1), number, name};
      }
      std::istringstream tail(line.substr(57));
      std::string d;
      ASSERT_TRUE(tail >> d) << line;
      if (std::get<2>(side[0]).size() > 2) std::swap(side[0], side[1]);
      const Key& nuc = side[0];
      const Key& prot = side[1];
      if (std::get<2>(nuc).size() > 2 || std::get<2>(prot).size() <= 2 || !atom_residues.count(nuc) ||
          !atom_residues.count(prot))
        continue;
      all.insert(prot);
      if (d != "4.50") sure.insert(prot);
    }
    auto printed = [&](const std::set<Key>& s) {
      std::multiset<std::string> m;
      for (const Key& k : s) m.insert(code.at(std::get<2>(k)) + std::get<1>(k));
      return m;
    };
    ASSERT_FALSE(sure.empty());

    ASSERT_EQ(run(std::string(RNA_BINDRES) + " " + path + " " + empty, &out), 0);
    std::multiset<std::string> line;
    std::istringstream words(out);
    for (std::string w; words >> w && w != "#nres:";) line.insert(w);

    const std::multiset<std::string> lower = printed(sure), upper = printed(all);
    EXPECT_TRUE(std::includes(line.begin(), line.end(), lower.begin(), lower.end()));
    EXPECT_TRUE(std::includes(upper.begin(), upper.end(), line.begin(), line.end()));
  }
}
