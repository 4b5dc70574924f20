#include "search/template_checksums.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "common/file.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Long enough for a file's stamp to be trusted.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

std::string library_with(const std::string& name, const std::string& text) {
  const std::string lib = temp_dir();
  fs::create_directories(lib + "/protein");
  put(lib + "/protein/" + name + ".pdb", text);
  return lib;
}

}  // namespace

// A file written again within a tick of being read keeps its stamp; its
// second content must still be read.
TEST(TemplateChecksums, AFileRewrittenAtOnceIsReadAgain) {
  const std::string lib = library_with("T_A", "ATOM one\n");
  const std::string path = lib + "/protein/T_A.pdb";
  std::uint64_t first = 0, second = 0;
  ASSERT_TRUE(template_checksum(path, &first));
  put(path, "ATOM two\n");
  ASSERT_TRUE(template_checksum(path, &second));
  EXPECT_EQ(first, checksum64("ATOM one\n"));
  EXPECT_EQ(second, checksum64("ATOM two\n"));
  std::uint64_t missing = 0;
  EXPECT_FALSE(template_checksum(lib + "/protein/none.pdb", &missing));
}

// The line of checksums.cache for a file as it is now, with the sum given.
static std::string cache_line(const std::string& path, const std::string& name, std::uint64_t sum) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  const auto ns = [](const timespec& t) { return std::to_string(t.tv_sec * 1000000000LL + t.tv_nsec); };
  return std::to_string(st.st_dev) + "\t" + std::to_string(st.st_ino) + "\t" + std::to_string(st.st_size) + "\t" +
         ns(st.st_mtim) + "\t" + ns(st.st_ctim) + "\t" + checksum_hex(sum) + "\t" + name + "\n";
}

static std::string sealed(const std::string& lines) {
  const std::string body = "rnalib checksums 1\n" + lines;
  return body + "#checksum " + checksum_hex(checksum64(body)) + "\n";
}

// rnalib's cache stands in for reading a file only while the file keeps the
// stamp it was recorded at (a cache with another sum shows which was used),
// and a damaged cache is not used at all.
TEST(TemplateChecksums, TheCacheHoldsOnlyForTheStampItRecorded) {
  const std::string lib = library_with("T_A", "ATOM cached\n");
  const std::string path = lib + "/protein/T_A.pdb";
  settle();
  const std::uint64_t other = 0xaaaaaaaaaaaaaaaaULL;
  ASSERT_TRUE(write_whole_file(lib + "/" + checksum_cache_name, sealed(cache_line(path, "T_A", other)), nullptr));
  load_checksum_cache(lib);
  std::uint64_t sum = 0;
  ASSERT_TRUE(template_checksum(path, &sum));
  EXPECT_EQ(sum, other);
  put(path, "ATOM Cached\n");
  ASSERT_TRUE(template_checksum(path, &sum));
  EXPECT_EQ(sum, checksum64("ATOM Cached\n"));

  const std::string damaged = library_with("T_A", "ATOM cached\n");
  const std::string dpath = damaged + "/protein/T_A.pdb";
  settle();
  std::string text = sealed(cache_line(dpath, "T_A", other));
  text[text.size() - 2] ^= 1;
  ASSERT_TRUE(write_whole_file(damaged + "/" + checksum_cache_name, text, nullptr));
  load_checksum_cache(damaged);
  ASSERT_TRUE(template_checksum(dpath, &sum));
  EXPECT_EQ(sum, checksum64("ATOM cached\n"));
}

// What rnalib writes: a line for each file it could read, at its stamp.
TEST(TemplateChecksums, TheCacheTextRecordsEachReadableFile) {
  const std::string lib = library_with("T_A", "ATOM a\n");
  const std::string text = checksum_cache_text(lib, {"T_A", "absent"});
  EXPECT_EQ(text, sealed(cache_line(lib + "/protein/T_A.pdb", "T_A", checksum64("ATOM a\n"))));
}
