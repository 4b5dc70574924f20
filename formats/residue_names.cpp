#include "formats/residue_names.h"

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
