// Binding-residue extractor: reads a protein and an RNA structure into one set
// of global tables and lists the protein residues that have a heavy atom closer
// than 4.5 A to a heavy atom of a nucleotide. Self-contained: nothing here
// comes from, or is shared with, the scorer's units.
#pragma once

#include <string>

constexpr int maxres = 15000;
constexpr int maxatm = 150000;

// Both files go into these tables, the second behind the first.
extern int nres;
extern int natm;
extern double xyz[maxatm][3];
extern int ires[maxatm];        // residue of each atom
extern char rnam[maxres][5];    // first word from column 18, at most 4 characters
extern char rnum[maxres][6];    // columns 23-27 as they stand, blanks included

// Writes the printf-formatted message to standard error (no newline added) and
// ends the program with exit status 1 through exit(), so standard output is
// flushed. In fuzzing builds (RNA_DIE_THROWS) it throws Fatal instead.
[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct Fatal {
  std::string message;
};

// Appends the ATOM records of a file to the tables. A file that cannot be
// opened draws a warning and adds nothing. Returns 0.
int rdpdb(const char* path);

// Index into "ACDEFGHIKLMNPQRSTVWY" of a residue name (HSD and HSE read as
// HIS), or -1.
int aaindex(const char* name);

// Marks the nucleotide residues (names of at most 2 characters) and returns
// the number of the others.
int markrna(bool isrna[maxres]);

// Marks every non-nucleotide residue with an atom closer than 4.5 A to an atom
// of a nucleotide residue. Both give the same marks; bindloop is the plain
// double loop over all atom pairs, bindgrid visits only neighbouring cells.
void bindloop(const bool isrna[maxres], bool isbind[maxres]);
void bindgrid(const bool isrna[maxres], bool isbind[maxres]);

// Classifies, searches and prints the result line.
void findbres();

// Empties the tables, as at program start.
void reset_tables();
