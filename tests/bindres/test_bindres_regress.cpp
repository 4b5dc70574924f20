// Faults of the binding-residue extractor found with fuzz/, with the behaviour
// that replaced them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bindres/pred_bres2.h"
#include "testutil.h"

// Reaching either capacity was fatal with the file being read still open.
TEST(BindresRegress, CapacityErrorsCloseTheFile) {
  const std::string one =
      temp_file("ATOM      1  CA  GLY A   1       0.000   0.000   0.000  1.00  0.00           C\n", ".pdb");
  reset_tables();
  nres = maxres - 1;
  EXPECT_EXIT((expect_files_closed_at_exit(), rdpdb(one.c_str())), testing::ExitedWithCode(1),
              "^Residue capacity maxres = 15000 reached in " + one +
                  ": at most 14999 residues are read from both files\n$");
  reset_tables();
  natm = maxatm - 1;
  EXPECT_EXIT((expect_files_closed_at_exit(), rdpdb(one.c_str())), testing::ExitedWithCode(1),
              "^Atom capacity maxatm = 150000 reached in " + one +
                  ": at most 149999 atoms are read from both files\n$");
  reset_tables();
}
