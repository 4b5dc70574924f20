#include "toolkit/descriptor_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

// Bumped whenever the states or the file's layout change.
const std::string magic = "rnalib prefilter descriptors 1\n";

std::string protein_path(const std::string& libdir, const std::string& name) {
  return (fs::path(libdir) / "protein" / (name + ".pdb")).string();
}

bool mtime_of(const std::string& path, timespec* t) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *t = st.st_mtim;
  return true;
}

bool older(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

template <class T>
void put(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
bool get(const std::string& in, size_t& at, T& v) {
  if (in.size() - at < sizeof v) return false;
  std::memcpy(&v, in.data() + at, sizeof v);
  at += sizeof v;
  return true;
}

// name -> descriptor, from the whole file; empty when it is not of this version or cut short.
std::map<std::string, ChainDescriptor> read_file(const std::string& path) {
  std::map<std::string, ChainDescriptor> out;
  std::ifstream f(path, std::ios::binary);
  if (!f) return out;
  const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (in.compare(0, magic.size(), magic) != 0) return out;
  size_t at = magic.size();
  std::uint32_t count;
  if (!get(in, at, count)) return out;
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint32_t len, n;
    if (!get(in, at, len) || in.size() - at < len) return {};
    std::string name = in.substr(at, len);
    at += len;
    if (!get(in, at, n) || (in.size() - at) / 13 < n) return {};
    ChainDescriptor d;
    d.states.assign(in.begin() + at, in.begin() + at + n);
    at += n;
    d.ca.resize(n);
    std::memcpy(d.ca.data(), in.data() + at, 12 * size_t{n});
    at += 12 * size_t{n};
    for (std::uint8_t s : d.states)
      if (s > prefilter_undefined) return {};
    out.emplace(std::move(name), std::move(d));
  }
  return at == in.size() ? out : std::map<std::string, ChainDescriptor>{};
}

}  // namespace

// Takes at most one CA for each run of lines with the same residue, from the first model only. A
// file that cannot be opened gives an empty trace.
CaTrace read_ca_trace(const std::string& pdb_path) {
  CaTrace ca;
  std::ifstream in(pdb_path);
  std::string line, last_key;
  bool have = false;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "ENDMDL") == 0) break;
    // The z coordinate ends at column 54; a shorter line would make substr throw or cut a number.
    if (line.size() < 54 || line.compare(0, 6, "ATOM  ") != 0) continue;
    // Residue name, chain, number and insertion code. The alternate location stands before these
    // columns, so the locations of one residue share a key and the first readable one is kept.
    const std::string key = line.substr(17, 10);
    if (key != last_key) last_key = key, have = false;
    if (have || line.compare(12, 4, " CA ") != 0) continue;
    try {
      ca.push_back({std::stod(line.substr(30, 8)), std::stod(line.substr(38, 8)), std::stod(line.substr(46, 8))});
    } catch (const std::exception&) {
      // have stays false, so a later CA line of the same residue can still supply the position.
      continue;
    }
    have = true;
  }
  return ca;
}

bool write_descriptor_file(const std::string& libdir, std::string* why) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(libdir) / "protein", ec)) {
    const std::string file = e.path().filename().string();
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".pdb") == 0) names.push_back(file.substr(0, file.size() - 4));
  }
  if (ec) {
    *why = "cannot list " + (fs::path(libdir) / "protein").string() + ": " + ec.message();
    return false;
  }
  std::sort(names.begin(), names.end());
  std::string out = magic;
  put(out, static_cast<std::uint32_t>(names.size()));
  for (const std::string& name : names) {
    const ChainDescriptor d = describe_chain(read_ca_trace(protein_path(libdir, name)));
    put(out, static_cast<std::uint32_t>(name.size()));
    out += name;
    put(out, static_cast<std::uint32_t>(d.states.size()));
    out.append(d.states.begin(), d.states.end());
    out.append(reinterpret_cast<const char*>(d.ca.data()), 12 * d.ca.size());
  }
  const std::string path = (fs::path(libdir) / descriptor_file_name).string();
  // rnalib removes what a killed run leaves under this prefix
  const std::string temp = (fs::path(libdir) / (".rnalib.prefilter." + std::to_string(getpid()))).string();
  FILE* f = fopen(temp.c_str(), "wb");
  bool ok = f && fwrite(out.data(), 1, out.size(), f) == out.size();
  ok = f && fclose(f) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

std::vector<ChainDescriptor> load_descriptors(const std::string& libdir, const std::vector<std::string>& names,
                                              bool* rebuilt) {
  const std::string path = (fs::path(libdir) / descriptor_file_name).string();
  timespec written{};
  std::map<std::string, ChainDescriptor> file;
  if (mtime_of(path, &written)) file = read_file(path);
  std::vector<ChainDescriptor> out;
  out.reserve(names.size());
  bool current = !file.empty();
  for (const std::string& name : names) {
    timespec t{};
    const auto it = current ? file.find(name) : file.end();
    if (it == file.end() || !mtime_of(protein_path(libdir, name), &t) || older(written, t)) {
      current = false;
      break;
    }
    out.push_back(std::move(it->second));
  }
  if (rebuilt) *rebuilt = !current;
  if (current) return out;
  out.clear();
  for (const std::string& name : names) out.push_back(describe_chain(read_ca_trace(protein_path(libdir, name))));
  return out;
}
