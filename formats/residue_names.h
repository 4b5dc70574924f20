// What a residue's name says it is, the same for every reader.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "structure/protein.h"

// The one-letter code of an amino acid name (HSD and HSE are histidine), 'X'
// for any other name.
char one_letter(std::string_view name);

// Residue names of DNA: the deoxynucleotides and the old one-letter thymine.
bool is_dna_name(std::string_view name);

// Old files name DNA as RNA is named (A, C, G, and T) and its sugar atoms
// O5*, C2*. A chain of such one-letter nucleotides is DNA when it holds a T,
// or when its sugars, named the old way, have a C2* and never an O2*. Told by the chain, not by
// the residue, so that an RNA of a few deoxynucleotides (a 2'-deoxy at a
// cleavage site) stays RNA. Fed every ATOM and HETATM record, then asked of
// each.
class DnaChains {
 public:
  void add(std::string_view record);
  // Whether the record's residue is DNA: a name of DNA, or an A, C or G of a
  // DNA chain.
  bool dna(std::string_view record) const;

 private:
  struct Seen {
    bool t = false, c2 = false, o2 = false, old_names = false;
  };
  std::map<std::string, Seen, std::less<>> chains_;  // by columns 21-22
};

// The text with the records of old-style nucleotides in today's names: the
// DNA among them DA, DC, DG, DT, as DNA is named in the files the type
// library is made for (so every reader leaves it out as DNA), and the '*' of
// their atom names a prime. *ndna counts the DNA residues renamed.
std::string current_nucleotide_names(std::string_view text, int* ndna);

// The structure record's messages about what the type library lacks ("no
// atom: A O5*", "not found res: DA"), counted: one line per kind on
// standard error, with the program's name, instead of one per atom.
class ReaderMessages {
 public:
  // For ReadOptions::messages; lives as long as this object.
  MessageSink sink();
  // "PROGRAM: FILE: N atoms that their residue types lack left out (A O5*,
  // ...)", and the same of residues and of other messages.
  void report(const std::string& file) const;

 private:
  struct Kind {
    size_t count = 0;
    std::vector<std::string> examples;  // the first few, each once
    bool more = false;                  // further ones not listed
  };
  std::map<std::string, Kind> kinds_;
};
