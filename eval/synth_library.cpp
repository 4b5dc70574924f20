// A library of N templates made from one that rnalib built, to measure the
// template search at the scale of the PDB: the chains are copied round-robin
// under new names (<entry>-<k>_<chain>, so --exclude <entry> still leaves out
// every copy of an entry), each copy moved by its own random rotation and
// translation and cut by a few residues at either end, so that no two copies
// are identical. The RNA is moved with its protein (or, with --rna link, a
// symbolic link to the source's file, smaller but in the wrong frame: only
// for measuring the search). The descriptor file is written as rnalib writes
// it (on N threads), and how long it took is printed; --descriptors only
// rewrites that file of an existing library.
//
//   synth_library [--seed S] [--rna copy|link] [--max-trim R] [-j N] SOURCE_LIBDIR N OUTDIR
//   synth_library [-j N] --descriptors LIBDIR
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "search/align.h"
#include "app/cli.h"
#include "search/descriptor_file.h"
#include "search/template_checksums.h"
#include "common/path.h"
#include "common/file.h"
#include "formats/structure_file.h"

namespace fs = std::filesystem;

namespace {

struct Source {
  std::string name, stem, chain;      // name = stem _ chain
  std::vector<std::string> index;     // the fields of its line of index.tsv
  std::vector<std::string> protein;   // the protein file's lines
  std::vector<std::string> rna;
};

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool is_atom(const std::string& line) {
  return line.size() >= 54 && (line.compare(0, 6, "ATOM  ") == 0 || line.compare(0, 6, "HETATM") == 0);
}

struct Motion {
  double r[3][3];
  std::array<double, 3> centre, shift;
};

// A uniformly random rotation about the protein's centre (a random unit
// quaternion), then a shift of up to 50 Å along each axis.
Motion random_motion(std::mt19937_64& rng, const std::vector<std::string>& protein) {
  std::normal_distribution<double> g;
  double q[4], n = 0;
  for (double& x : q) x = g(rng), n += x * x;
  n = std::sqrt(n);
  for (double& x : q) x /= n;
  Motion m{};
  const double a = q[0], b = q[1], c = q[2], d = q[3];
  const double r[3][3] = {{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
                          {2 * (b * c + a * d), a * a - b * b + c * c - d * d, 2 * (c * d - a * b)},
                          {2 * (b * d - a * c), 2 * (c * d + a * b), a * a - b * b - c * c + d * d}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.r[i][j] = r[i][j];
  size_t count = 0;
  for (const std::string& line : protein)
    if (is_atom(line)) {
      for (int k = 0; k < 3; ++k) m.centre[k] += std::stod(line.substr(30 + 8 * k, 8));
      ++count;
    }
  for (double& x : m.centre) x /= std::max<size_t>(1, count);
  std::uniform_real_distribution<double> u(-50, 50);
  for (double& x : m.shift) x = u(rng);
  return m;
}

std::string moved(const std::string& line, const Motion& m) {
  double p[3];
  for (int k = 0; k < 3; ++k) p[k] = std::stod(line.substr(30 + 8 * k, 8)) - m.centre[k];
  char xyz[40];
  double out[3];
  for (int k = 0; k < 3; ++k) out[k] = m.r[k][0] * p[0] + m.r[k][1] * p[1] + m.r[k][2] * p[2] + m.centre[k] + m.shift[k];
  snprintf(xyz, sizeof xyz, "%8.3f%8.3f%8.3f", out[0], out[1], out[2]);
  return line.substr(0, 30) + xyz + line.substr(54);
}

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l, text += '\n';
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string source_dir, outdir, rna_mode = "copy", rewrite;
  int count = 0, max_trim = 3, jobs = 1;
  unsigned long long seed = 1;
  CommandLine cl({"synth_library",
                  "synth_library [--seed S] [--rna copy|link] [--max-trim R] [-j N] SOURCE_LIBDIR N OUTDIR\n"
                  "       synth_library [-j N] --descriptors LIBDIR",
                  "Makes a library of N moved and trimmed copies of the templates of a library.", "nothing", 0});
  auto& app = cl.app();
  app.add_option("--seed", seed, "the random seed")->default_str("1");
  app.add_option("--rna", rna_mode, "copy: the RNA moved with its protein; link: a link to the source's file")
      ->check(CLI::IsMember({"copy", "link"}))->default_str("copy");
  cl.add_count("--max-trim", max_trim, 0, 1000, "at most this many residues cut at each end")->type_name("R");
  app.add_option("--descriptors", rewrite, "only rewrite the descriptor file of this library")->type_name("LIBDIR")
      ->default_str("none");
  cl.add_jobs(jobs)->default_str("1");
  app.add_option("SOURCE_LIBDIR", source_dir, "a library rnalib built");
  cl.add_count("N", count, 1, 10000000, "the templates to make");
  app.add_option("OUTDIR", outdir, "the new library (must not exist)");
  cl.parse(argc, argv);
  auto write_descriptors = [&](const std::string& dir) {
    const auto t = std::chrono::steady_clock::now();
    std::string why;
    if (!write_descriptor_file(dir, &why, jobs)) throw std::runtime_error(why);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    printf("%s: %s %.1f s, %.1f MB\n", dir.c_str(), descriptor_file_name, secs,
           fs::file_size(join_path(dir, descriptor_file_name)) / 1e6);
    // The checksums as rnalib records them, so that searching this library
    // costs what searching a built one does.
    std::vector<std::string> names;
    for (const std::string& file : list_pdb_files(join_path(dir, "protein")))
      names.push_back(file.substr(0, file.size() - 4));
    if (!write_whole_file(join_path(dir, checksum_cache_name), checksum_cache_text(dir, names), &why))
      throw std::runtime_error(why);
  };
  if (!rewrite.empty()) {
    try {
      write_descriptors(rewrite);
    } catch (const std::exception& e) {
      fprintf(stderr, "synth_library: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (source_dir.empty() || count == 0 || outdir.empty()) cl.usage_error("give SOURCE_LIBDIR N OUTDIR");
  if (fs::exists(outdir)) {
    fprintf(stderr, "synth_library: %s exists; give a new directory\n", outdir.c_str());
    return 1;
  }
  try {
    std::vector<Source> sources;
    std::vector<std::string> header;
    for (const std::string& line : read_lines(join_path(source_dir, "index.tsv"))) {
      if (line.empty()) continue;
      if (line[0] == '#') { header.push_back(line); continue; }
      Source s;
      s.index = split_at(line, '\t');
      s.name = s.index[0];
      s.stem = s.name.substr(0, s.name.rfind('_'));
      s.chain = s.name.substr(s.name.rfind('_') + 1);
      s.protein = read_lines(join_path(join_path(source_dir, "protein"), s.name + ".pdb"));
      if (rna_mode == "copy") s.rna = read_lines(join_path(join_path(source_dir, "rna"), s.name + ".pdb"));
      sources.push_back(std::move(s));
    }
    if (sources.empty()) throw std::runtime_error("no template in " + source_dir + "/index.tsv");
    fs::create_directories(join_path(outdir, "protein"));
    fs::create_directories(join_path(outdir, "rna"));
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> trim(0, max_trim);
    std::vector<std::string> index = header;
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < count; ++k) {
      const Source& s = sources[k % sources.size()];
      const std::string name = s.stem + "-" + std::to_string(k / sources.size()) + "_" + s.chain;
      // The residues in file order, by columns 18-27.
      std::vector<std::string> keys;
      for (const std::string& line : s.protein)
        if (is_atom(line) && (keys.empty() || keys.back() != line.substr(17, 10))) keys.push_back(line.substr(17, 10));
      const int head = trim(rng), tail = trim(rng);
      std::set<std::string> cut;
      for (int i = 0; i < static_cast<int>(keys.size()); ++i)
        if (i < head || i >= static_cast<int>(keys.size()) - tail) cut.insert(keys[i]);
      if (cut.size() >= keys.size()) cut.clear();
      const Motion m = random_motion(rng, s.protein);
      std::vector<std::string> protein;
      for (const std::string& line : s.protein)
        if (!is_atom(line)) protein.push_back(line);
        else if (!cut.count(line.substr(17, 10))) protein.push_back(moved(line, m));
      write_lines(join_path(join_path(outdir, "protein"), name + ".pdb"), protein);
      const std::string rna = join_path(join_path(outdir, "rna"), name + ".pdb");
      if (rna_mode == "link") {
        fs::create_symlink(fs::absolute(join_path(join_path(source_dir, "rna"), s.name + ".pdb")), rna);
      } else {
        std::vector<std::string> lines;
        for (const std::string& line : s.rna) lines.push_back(is_atom(line) ? moved(line, m) : line);
        write_lines(rna, lines);
      }
      // The binding residues that the cut left (labels: one letter, then columns 23-27 without blanks).
      std::set<std::string> cut_numbers;
      for (const std::string& key : cut) cut_numbers.insert(std::string(trim_blanks(key.substr(5))));
      std::vector<std::string> f = s.index;
      f[0] = name;
      if (f.size() > 3) f[3] = std::to_string(keys.size() - cut.size());
      if (f.size() > 5) {
        std::string kept;
        for (const std::string_view label : split_words(f[5]))
          if (label.size() < 2 || !cut_numbers.count(std::string(label.substr(1)))) kept += (kept.empty() ? "" : " ") + std::string(label);
        f[5] = kept;
      }
      std::string line;
      for (size_t i = 0; i < f.size(); ++i) line += (i ? "\t" : "") + f[i];
      index.push_back(line);
    }
    write_lines(join_path(outdir, "index.tsv"), index);
    const double copy_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("%d templates in %s: files %.1f s\n", count, outdir.c_str(), copy_time);
    write_descriptors(outdir);
  } catch (const std::exception& e) {
    fprintf(stderr, "synth_library: %s\n", e.what());
    return 1;
  }
  return 0;
}
