#include <gtest/gtest.h>

#include "testutil.h"

// The atom-line builder against lines written out by hand, column by column.
TEST(PdbLine, FieldsInTheirColumns) {
  AtomRecord het("O2'", "G", 'R', -12, -123.456, 7.5, 1000.0);
  het.record = "HETATM";
  het.serial = 12345;
  het.altloc = 'B';
  het.icode = 'A';
  het.occupancy = 0.5;
  het.bfactor = 99.99;
  het.element = "O";
  AtomRecord iron("FE", "ALA", 'A', 1, 0, 0, 0);
  iron.element = "FE";
  AtomRecord left("MG", "MG", 'B', 101, 0, 0, 0);
  left.record = "HETATM";
  left.name_at_column_13 = true;
  AtomRecord pushed;
  pushed.number_text = "12345";
  pushed.element = "";
  AtomRecord bad;
  bad.xtext = "1.5abc";
  bad.ytext = "";
  bad.z = 2.0;
  bad.occupancy = std::nullopt;
  struct Case {
    AtomRecord a;
    const char* line;
  };
  const Case cases[] = {
      {{}, "ATOM      1  CA  ALA A   1       0.000   0.000   0.000  1.00  0.00\n"},
      {het, "HETATM12345  O2'B  G R -12A   -123.456   7.5001000.000  0.50 99.99           O\n"},
      // A name of four characters, or one that begins with a blank, is the field itself.
      {{"HG21", "THR", 'A', 1, 0, 0, 0}, "ATOM      1 HG21 THR A   1       0.000   0.000   0.000  1.00  0.00\n"},
      {{"1HB ", "ALA", 'A', 1, 0, 0, 0}, "ATOM      1 1HB  ALA A   1       0.000   0.000   0.000  1.00  0.00\n"},
      {{" P", "ALA", 'A', 1, 0, 0, 0}, "ATOM      1  P   ALA A   1       0.000   0.000   0.000  1.00  0.00\n"},
      {left, "HETATM    1 MG    MG B 101       0.000   0.000   0.000  1.00  0.00\n"},
      {pushed, "ATOM      1  CA  ALA A12345      0.000   0.000   0.000  1.00  0.00            \n"},
      {iron, "ATOM      1  FE  ALA A   1       0.000   0.000   0.000  1.00  0.00          FE\n"},
      // Text in the coordinate columns; no occupancy ends the line at column 54.
      {bad, "ATOM      1  CA  ALA A   1      1.5abc           2.000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(pdb_line(c.a), c.line);
  }
  // The columns the readers take: name 13-16, residue 18-20, chain 22, number 23-26, x 31-38.
  const std::string l = pdb_line({"N", "LYS", 'Q', 42, 3.25, 0, 0});
  EXPECT_EQ(l.substr(12, 4), " N  ");
  EXPECT_EQ(l.substr(17, 3), "LYS");
  EXPECT_EQ(l[21], 'Q');
  EXPECT_EQ(l.substr(22, 4), "  42");
  EXPECT_EQ(l.substr(30, 8), "   3.250");
  EXPECT_EQ(l.size(), 67u);
}
