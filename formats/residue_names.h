// What a residue's name says it is, the same for every reader.
#pragma once

#include <string_view>

// The one-letter code of an amino acid name (HSD and HSE are histidine), 'X'
// for any other name.
char one_letter(std::string_view name);

// Residue names of DNA: the deoxynucleotides and the old one-letter thymine.
bool is_dna_name(std::string_view name);
