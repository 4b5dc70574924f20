// Faults of the binding-residue extractor found with fuzz/, with the behaviour
// that replaced them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bindres/pred_bres2.h"
#include "testutil.h"

namespace {

// A fatal error must leave no file open: in fuzzing builds die() throws and
// the caller goes on. Called first in a death test's statement, this notes
// the lowest free descriptor and checks it again when the fatal error ends the
// child; a file left open shows as a further line.
int lowest_free_fd() {
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}
int expected_fd = -1;
void check_files_at_exit() {
  if (lowest_free_fd() != expected_fd) fputs("a file was left open\n", stderr);
}
void expect_files_closed_at_exit() {
  expected_fd = lowest_free_fd();
  atexit(check_files_at_exit);
}

}  // namespace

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
