#include "search/descriptor_file.h"
#include "common/path.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// Bumped whenever the states, the words or the file's layout change.
//   magic, padded to 32 bytes; u64 templates, residues, bytes of names;
//   per template u32 name length, u32 residues; the names; then, each
//   section starting at a multiple of 8: the states (1 byte per residue),
//   the words (prefilter_nneighbours u16 per residue), the traces (3 floats
//   per residue).
const std::string magic = "rnalib prefilter descriptors 2\n";
constexpr size_t header_size = 32 + 3 * 8;

size_t aligned8(size_t n) { return (n + 7) / 8 * 8; }

struct Layout {
  size_t names, states, words, ca, end;
};

Layout layout_of(size_t count, size_t residues, size_t name_bytes) {
  Layout l;
  l.names = header_size + 8 * count;
  l.states = aligned8(l.names + name_bytes);
  l.words = aligned8(l.states + residues);
  l.ca = aligned8(l.words + 2 * prefilter_nneighbours * residues);
  l.end = l.ca + 12 * residues;
  return l;
}

std::string protein_path(const std::string& libdir, const std::string& name) {
  return (fs::path(libdir) / "protein" / (name + ".pdb")).string();
}

template <class F>
void in_parallel(size_t n, int nthreads, const F& f) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next++) < n;) f(k);
  };
  const int nt = std::max(1, std::min<int>(nthreads, static_cast<int>(n)));
  if (nt == 1) return work();
  std::vector<std::thread> pool;
  for (int w = 0; w < nt; ++w) pool.emplace_back(work);
  for (auto& th : pool) th.join();
}

}  // namespace

struct TemplateDescriptors::Mapping {
  void* base = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (base != MAP_FAILED) munmap(base, size);
  }
  const char* at(size_t offset) const { return static_cast<const char*>(base) + offset; }
};

TemplateDescriptors::TemplateDescriptors() = default;
TemplateDescriptors::~TemplateDescriptors() = default;
TemplateDescriptors::TemplateDescriptors(TemplateDescriptors&&) noexcept = default;
TemplateDescriptors& TemplateDescriptors::operator=(TemplateDescriptors&&) noexcept = default;

bool write_descriptor_file(const std::string& libdir, std::string* why, int nthreads) {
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
  std::vector<ChainDescriptor> desc(names.size());
  in_parallel(names.size(), nthreads,
              [&](size_t k) { desc[k] = describe_chain(read_ca_trace(protein_path(libdir, names[k]))); });
  size_t residues = 0, name_bytes = 0;
  for (size_t k = 0; k < names.size(); ++k) residues += desc[k].states.size(), name_bytes += names[k].size();
  const Layout l = layout_of(names.size(), residues, name_bytes);

  const std::string path = (fs::path(libdir) / descriptor_file_name).string();
  // rnalib removes what a killed run leaves under this prefix
  const std::string temp = (fs::path(libdir) / (".rnalib.prefilter." + std::to_string(getpid()))).string();
  FILE* f = fopen(temp.c_str(), "wb");
  bool ok = f != nullptr;
  size_t written = 0;
  auto put = [&](const void* p, size_t n) {
    ok = ok && fwrite(p, 1, n, f) == n;
    written += n;
  };
  auto pad_to = [&](size_t offset) {
    static const char zeros[8] = {};
    put(zeros, offset - written);
  };
  put(magic.data(), magic.size());
  pad_to(32);
  for (const std::uint64_t v : {std::uint64_t{names.size()}, std::uint64_t{residues}, std::uint64_t{name_bytes}})
    put(&v, sizeof v);
  for (size_t k = 0; k < names.size(); ++k) {
    const std::uint32_t len[2] = {static_cast<std::uint32_t>(names[k].size()),
                                  static_cast<std::uint32_t>(desc[k].states.size())};
    put(len, sizeof len);
  }
  for (const std::string& n : names) put(n.data(), n.size());
  pad_to(l.states);
  for (const ChainDescriptor& d : desc) put(d.states.data(), d.states.size());
  pad_to(l.words);
  for (const ChainDescriptor& d : desc) put(d.words.data(), 2 * d.words.size());
  pad_to(l.ca);
  for (const ChainDescriptor& d : desc) put(d.ca.data(), 12 * d.ca.size());
  ok = f && fclose(f) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

namespace {

// The file mapped, and every template in it by name; false when it is not
// of this version and layout, or a state or word is out of range.
bool map_file(const std::string& path, std::unique_ptr<TemplateDescriptors::Mapping>& m,
              std::unordered_map<std::string_view, ChainView>& by_name) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < header_size) {
    close(fd);
    return false;
  }
  m->size = static_cast<size_t>(st.st_size);
  m->base = mmap(nullptr, m->size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (m->base == MAP_FAILED) return false;
  if (std::memcmp(m->at(0), magic.data(), magic.size()) != 0) return false;
  std::uint64_t count, residues, name_bytes;
  std::memcpy(&count, m->at(32), 8);
  std::memcpy(&residues, m->at(40), 8);
  std::memcpy(&name_bytes, m->at(48), 8);
  // Each bounded by the size first, so that the layout cannot overflow.
  if (count > m->size / 8 || residues > m->size || name_bytes > m->size) return false;
  const Layout l = layout_of(count, residues, name_bytes);
  if (l.end != m->size) return false;
  const auto* lengths = reinterpret_cast<const std::uint32_t*>(m->at(header_size));
  const auto* states = reinterpret_cast<const std::uint8_t*>(m->at(l.states));
  const auto* words = reinterpret_cast<const std::uint16_t*>(m->at(l.words));
  const auto* ca = reinterpret_cast<const std::array<float, 3>*>(m->at(l.ca));
  for (size_t k = 0; k < residues; ++k)
    if (states[k] > prefilter_undefined) return false;
  for (size_t k = 0; k < prefilter_nneighbours * residues; ++k)
    if (words[k] >= prefilter_nwords && words[k] != prefilter_no_word) return false;
  size_t name_at = 0, res_at = 0;
  by_name.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t len = lengths[2 * k], n = lengths[2 * k + 1];
    if (len > name_bytes - name_at || n > residues - res_at) return false;
    by_name[std::string_view(m->at(l.names + name_at), len)] = {states + res_at, ca + res_at,
                                                               words + prefilter_nneighbours * res_at,
                                                               static_cast<int>(n)};
    name_at += len, res_at += n;
  }
  return name_at == name_bytes && res_at == residues;
}

}  // namespace

TemplateDescriptors load_descriptors(const std::string& libdir, const std::vector<std::string>& names, int nthreads) {
  TemplateDescriptors out;
  const std::string path = (fs::path(libdir) / descriptor_file_name).string();
  timespec written{};
  out.mapping_ = std::make_unique<TemplateDescriptors::Mapping>();
  std::unordered_map<std::string_view, ChainView> by_name;
  bool current = mtime_of(path, &written) && map_file(path, out.mapping_, by_name);
  for (size_t k = 0; current && k < names.size(); ++k) {
    timespec t{};
    const auto it = by_name.find(names[k]);
    current = it != by_name.end() && mtime_of(protein_path(libdir, names[k]), &t) && !older(written, t);
    if (current) out.chains.push_back(it->second);
  }
  if (!current) {
    out.mapping_.reset();
    out.rebuilt = true;
    out.owned_.resize(names.size());
    in_parallel(names.size(), nthreads,
                [&](size_t k) { out.owned_[k] = describe_chain(read_ca_trace(protein_path(libdir, names[k]))); });
    out.chains.clear();
    for (const ChainDescriptor& d : out.owned_) out.chains.push_back(d.view());
  }
  out.weights = word_weights(out.chains);
  return out;
}
