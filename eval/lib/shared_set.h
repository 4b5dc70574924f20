// The shared complexes the evaluations run on by default, read in place.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// The PDB files of the shared set, sorted; empty when the set is not present.
inline std::vector<std::string> shared_complexes() {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(RNA_PRDB_DIR, ec))
    if (e.path().extension() == ".pdb") paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  return paths;
}
