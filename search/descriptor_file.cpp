#include "search/descriptor_file.h"
#include "common/file.h"
#include "common/path.h"
#include "search/template_checksums.h"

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
//   magic, padded to 32 bytes; u64 templates, residues, bytes of names, and
//   the checksum of everything after the header; per template u32 name
//   length, u32 residues, u64 checksum of its protein file; the names; then,
//   each section starting at a multiple of 8: the states (1 byte per
//   residue), the words (prefilter_nneighbours u16 per residue), the traces
//   (3 floats per residue). A template is taken from the file only while its
//   protein file has the content it was described from: file times say
//   nothing of a file put back by cp -p, rsync -a or tar.
const std::string magic = "rnalib prefilter descriptors 3\n";
constexpr size_t header_size = 32 + 4 * 8;
constexpr size_t entry_size = 16;

size_t aligned8(size_t n) { return (n + 7) / 8 * 8; }

struct Layout {
  size_t names, states, words, ca, end;
};

Layout layout_of(size_t count, size_t residues, size_t name_bytes) {
  Layout l;
  l.names = header_size + entry_size * count;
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


namespace {

// The file of these templates (sorted by name), made whole in memory (a few
// bytes a residue) so that its checksum can stand in its header.
bool write_views(const std::string& libdir, const std::vector<std::string>& names, const std::vector<ChainView>& desc,
                 const std::vector<std::uint64_t>& sums, std::string* why) {
  size_t residues = 0, name_bytes = 0;
  for (size_t k = 0; k < names.size(); ++k) residues += static_cast<size_t>(desc[k].n), name_bytes += names[k].size();
  const Layout l = layout_of(names.size(), residues, name_bytes);
  std::string data;
  data.reserve(l.end);
  auto put = [&](const void* p, size_t n) {
    // An empty section (a template without a CA) has no data pointer to give.
    if (n > 0) data.append(static_cast<const char*>(p), n);
  };
  auto pad_to = [&](size_t offset) { data.resize(offset, '\0'); };
  put(magic.data(), magic.size());
  pad_to(32);
  for (const std::uint64_t v :
       {std::uint64_t{names.size()}, std::uint64_t{residues}, std::uint64_t{name_bytes}, std::uint64_t{0}})
    put(&v, sizeof v);
  for (size_t k = 0; k < names.size(); ++k) {
    const std::uint32_t len[2] = {static_cast<std::uint32_t>(names[k].size()), static_cast<std::uint32_t>(desc[k].n)};
    put(len, sizeof len);
    put(&sums[k], sizeof sums[k]);
  }
  for (const std::string& n : names) put(n.data(), n.size());
  pad_to(l.states);
  for (const ChainView& d : desc) put(d.states, static_cast<size_t>(d.n));
  pad_to(l.words);
  for (const ChainView& d : desc) put(d.words, 2 * prefilter_nneighbours * static_cast<size_t>(d.n));
  pad_to(l.ca);
  for (const ChainView& d : desc) put(d.ca, 12 * static_cast<size_t>(d.n));
  const std::uint64_t sum = checksum64(std::string_view(data).substr(header_size));
  std::memcpy(data.data() + header_size - 8, &sum, sizeof sum);

  const std::string path = (fs::path(libdir) / descriptor_file_name).string();
  // rnalib removes what a killed run leaves under this prefix
  const std::string temp = (fs::path(libdir) / (".rnalib.prefilter." + std::to_string(getpid()))).string();
  FILE* f = fopen(temp.c_str(), "wb");
  bool ok = f != nullptr && fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = f && fclose(f) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool protein_names(const std::string& libdir, std::vector<std::string>& names, std::string* why) {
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
  return true;
}

struct Entry {
  ChainView view;
  std::uint64_t checksum;  // of the protein file it was described from
};

bool map_file(const std::string& path, std::unique_ptr<TemplateDescriptors::Mapping>& m,
              std::unordered_map<std::string_view, Entry>& by_name);

}  // namespace

bool write_descriptor_file(const std::string& libdir, std::string* why, int nthreads) {
  std::vector<std::string> names;
  if (!protein_names(libdir, names, why)) return false;
  std::vector<ChainDescriptor> desc(names.size());
  std::vector<std::uint64_t> sums(names.size(), 0);
  in_parallel(names.size(), nthreads, [&](size_t k) {
    desc[k] = describe_chain(read_ca_trace(protein_path(libdir, names[k])));
    template_checksum(protein_path(libdir, names[k]), &sums[k]);
  });
  std::vector<ChainView> views;
  for (const ChainDescriptor& d : desc) views.push_back(d.view());
  return write_views(libdir, names, views, sums, why);
}

bool update_descriptor_file(const std::string& libdir, const std::set<std::string>& changed, std::string* why,
                            int nthreads) {
  std::vector<std::string> names;
  if (!protein_names(libdir, names, why)) return false;
  auto mapping = std::make_unique<TemplateDescriptors::Mapping>();
  std::unordered_map<std::string_view, Entry> by_name;
  if (!map_file((fs::path(libdir) / descriptor_file_name).string(), mapping, by_name)) by_name.clear();
  std::vector<ChainView> views(names.size());
  std::vector<std::uint64_t> sums(names.size(), 0);
  std::vector<size_t> fresh;
  for (size_t k = 0; k < names.size(); ++k) {
    const auto it = changed.count(names[k]) ? by_name.end() : by_name.find(names[k]);
    if (it == by_name.end()) {
      fresh.push_back(k);
      continue;
    }
    views[k] = it->second.view;
    sums[k] = it->second.checksum;
  }
  std::vector<ChainDescriptor> desc(fresh.size());
  in_parallel(fresh.size(), nthreads, [&](size_t i) {
    const std::string path = protein_path(libdir, names[fresh[i]]);
    desc[i] = describe_chain(read_ca_trace(path));
    template_checksum(path, &sums[fresh[i]]);
  });
  for (size_t i = 0; i < fresh.size(); ++i) views[fresh[i]] = desc[i].view();
  return write_views(libdir, names, views, sums, why);
}

namespace {

// The file mapped, and every template in it by name; false when it is not
// a regular file of this version and layout, its content is not what its
// checksum says, or a state or word is out of range.
bool map_file(const std::string& path, std::unique_ptr<TemplateDescriptors::Mapping>& m,
              std::unordered_map<std::string_view, Entry>& by_name) {
  // A FIFO in its place is never waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < header_size) {
    close(fd);
    return false;
  }
  m->size = static_cast<size_t>(st.st_size);
  m->base = mmap(nullptr, m->size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (m->base == MAP_FAILED) return false;
  if (std::memcmp(m->at(0), magic.data(), magic.size()) != 0) return false;
  std::uint64_t count, residues, name_bytes, sum;
  std::memcpy(&count, m->at(32), 8);
  std::memcpy(&residues, m->at(40), 8);
  std::memcpy(&name_bytes, m->at(48), 8);
  std::memcpy(&sum, m->at(56), 8);
  if (checksum64(std::string_view(m->at(header_size), m->size - header_size)) != sum) return false;
  // Each bounded by the size first, so that the layout cannot overflow.
  if (count > m->size / entry_size || residues > m->size || name_bytes > m->size) return false;
  const Layout l = layout_of(count, residues, name_bytes);
  if (l.end != m->size) return false;
  const char* entries = m->at(header_size);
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
    std::uint32_t lengths[2];
    std::uint64_t checksum;
    std::memcpy(lengths, entries + entry_size * k, sizeof lengths);
    std::memcpy(&checksum, entries + entry_size * k + 8, sizeof checksum);
    const size_t len = lengths[0], n = lengths[1];
    if (len > name_bytes - name_at || n > residues - res_at) return false;
    by_name[std::string_view(m->at(l.names + name_at), len)] = {
        {states + res_at, ca + res_at, words + prefilter_nneighbours * res_at, static_cast<int>(n)}, checksum};
    name_at += len, res_at += n;
  }
  return name_at == name_bytes && res_at == residues;
}

}  // namespace

TemplateDescriptors load_descriptors(const std::string& libdir, const std::vector<std::string>& names, int nthreads) {
  TemplateDescriptors out;
  load_checksum_cache(libdir);
  const std::string path = (fs::path(libdir) / descriptor_file_name).string();
  out.mapping_ = std::make_unique<TemplateDescriptors::Mapping>();
  std::unordered_map<std::string_view, Entry> by_name;
  bool current = map_file(path, out.mapping_, by_name);
  std::vector<const Entry*> entries(names.size(), nullptr);
  for (size_t k = 0; current && k < names.size(); ++k) {
    const auto it = by_name.find(names[k]);
    current = it != by_name.end();
    if (current) entries[k] = &it->second;
  }
  if (current) {
    std::atomic<bool> same{true};
    in_parallel(names.size(), nthreads, [&](size_t k) {
      std::uint64_t sum;
      if (same && (!template_checksum(protein_path(libdir, names[k]), &sum) || sum != entries[k]->checksum))
        same = false;
    });
    current = same;
  }
  for (size_t k = 0; current && k < names.size(); ++k) out.chains.push_back(entries[k]->view);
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
