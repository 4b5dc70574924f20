#include "training/contacts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/file.h"
#include "structure/pdbline.h"
#include "types/restype.h"

void ComplexAtoms::clear() {
  std::vector<ContactAtom> keep = std::move(atoms);  // keeps its capacity for the next complex
  keep.clear();
  *this = ComplexAtoms{};
  atoms = std::move(keep);
}

namespace {

bool is_water(std::string_view res) { return res == "HOH" || res == "WAT" || res == "DOD"; }

// Heavy atoms by the element columns when the file has them, else by name;
// old-style names put a digit before the H.
bool is_hydrogen(const PdbLine& line) {
  const std::string_view element = trim_blanks(line.cols(77, 78));
  if (!element.empty()) return element == "H" || element == "D";
  const std::string_view name = trim_blanks(line.cols(13, 16));
  if (name.empty()) return false;
  if (name[0] == 'H' || name[0] == 'D') return true;
  return name.size() > 1 && name[0] >= '0' && name[0] <= '9' && (name[1] == 'H' || name[1] == 'D');
}

// The background atoms of one residue: a repeated atom name (an alternate
// location) replaces the earlier atom, as it does for typed atoms.
struct BackgroundRun {
  char key[11] = {};
  bool open = false;
  size_t first = 0;
  std::vector<AtomName> names;
};

void add_background(const PdbLine& line, std::vector<ContactAtom>& bg, BackgroundRun& run) {
  if (is_hydrogen(line)) return;
  ContactAtom a;
  if (read_coords(line, a.xyz) < 3) return;
  a.kind = kbackground;
  a.res = -1;
  // The record name is part of the key: a HETATM group never joins an ATOM residue.
  char key[11];
  key[0] = line.c[0];
  memcpy(key + 1, line.cols(18, 27).data(), 10);
  if (!run.open || memcmp(key, run.key, sizeof key) != 0) {
    memcpy(run.key, key, sizeof key);
    run.open = true;
    run.first = bg.size();
    run.names.clear();
  }
  const std::string_view name = trim_blanks(line.cols(13, 16));
  for (size_t i = 0; i < run.names.size(); ++i)
    if (run.names[i] == name) {
      bg[run.first + i] = a;
      return;
    }
  run.names.emplace_back();
  run.names.back() = name;
  bg.push_back(a);
}

}  // namespace

namespace {

// Reads through rdpdb from a stream or a text, whichever src is.
template <class Source>
std::string read_complex_from(Source src, Protein& p, ComplexAtoms& out) {
  out.clear();
  p.init();
  std::vector<ContactAtom> bg;
  BackgroundRun run;
  int nexamples = 0;
  ReadOptions opts;
  opts.messages = [](std::string_view) {};  // counted instead
  opts.first_model_only = true;
  opts.errors_returned = true;
  opts.untyped = [&](const UntypedLine& u) {
    if (u.kind == UntypedLine::unknown_atom) {
      ++out.unknown_atoms;
      if (nexamples < 5) {
        if (nexamples++) out.unknown_examples += ", ";
        out.unknown_examples += p.rnam[u.res].view();
        out.unknown_examples += ' ';
        out.unknown_examples += u.atom;
      }
      return;
    }
    if (is_water(trim_blanks(u.line.cols(18, 20)))) return;
    if (u.kind == UntypedLine::unknown_residue && u.new_residue) ++out.unknown_residues;
    add_background(u.line, bg, run);
  };
  const ReadOutcome read = p.rdpdb(src, opts);
  out.later_models = read.later_models;
  if (!read.error.empty()) return read.error;

  out.nresidues = p.nres;
  for (int ir = 0; ir < p.nres; ++ir)
    for (int ia = 0; ia < p.natm[ir]; ++ia) {
      if (!p.isxyz[ir][ia]) continue;
      ContactAtom a;
      memcpy(a.xyz, p.xyz[ir][ia], sizeof a.xyz);
      a.kind = p.ikind[ir][ia];
      a.res = ir;
      if (a.kind < 0 || a.kind >= nkind)
        die("Error: atom kind %d of %s %s is outside the kinds 0-%d of the potential\n", a.kind, p.rnam[ir].c_str(),
            p.atnam[ir][ia].c_str(), nkind - 1);
      if (a.kind < nprotkind) ++out.nprotein;
      else ++out.nnucleotide;
      out.atoms.push_back(a);
    }
  out.nbackground = static_cast<int>(bg.size());
  out.atoms.insert(out.atoms.end(), bg.begin(), bg.end());
  return "";
}

}  // namespace

std::string read_complex(FILE* pdb, Protein& p, ComplexAtoms& out) { return read_complex_from(pdb, p, out); }

std::string read_complex_text(std::string_view text, Protein& p, ComplexAtoms& out) {
  return read_complex_from(text, p, out);
}

std::string read_complex(const std::string& path, Protein& p, ComplexAtoms& out) {
  const File f(path, "r");
  if (!f) {
    out.clear();
    return std::string("cannot be opened: ") + strerror(errno);
  }
  return read_complex(f.get(), p, out);
}

ContactCounts::ContactCounts() : pair(static_cast<size_t>(ncountkind) * ncountkind * nbin, 0) {}

void ContactCounts::clear() {
  std::fill(pair.begin(), pair.end(), 0);
  ncomplexes = 0;
}

void ContactCounts::add(const ContactCounts& o) {
  for (size_t i = 0; i < pair.size(); ++i) pair[i] += o.pair[i];
  ncomplexes += o.ncomplexes;
}

void ContactCounts::subtract(const ContactCounts& o) {
  for (size_t i = 0; i < pair.size(); ++i) pair[i] -= o.pair[i];
  ncomplexes -= o.ncomplexes;
}

int64_t ContactCounts::count(int k1, int k2, int b) const {
  if (k1 == k2) return row(k1, k1)[b];
  return row(k1, k2)[b] + row(k2, k1)[b];
}

int64_t ContactCounts::typed_pairs() const {
  int64_t n = 0;
  for (int k1 = 0; k1 < nkind; ++k1)
    for (int k2 = 0; k2 < nkind; ++k2)
      for (int b = 0; b < nbin; ++b) n += row(k1, k2)[b];
  return n;
}

int64_t ContactCounts::background_pairs() const {
  int64_t n = 0;
  for (int k = 0; k < nkind; ++k)
    for (int b = 0; b < nbin; ++b) n += count(k, kbackground, b);
  return n;
}

namespace {

// Cells of 5 A: the cells that can hold a partner within 15 A of an atom fill
// 2.75 times the sphere's volume, against 6.4 times with 15 A cells; smaller
// cells cost more in bookkeeping than they save.
constexpr double grid_cell = 5.0;
constexpr int cell_reach = 3;  // cells of grid_cell within the cutoff
constexpr int key_bits = 21;  // per coordinate of a cell key
constexpr int64_t key_field = (int64_t{1} << key_bits) - 1;

uint64_t pack_key(int64_t ix, int64_t iy, int64_t iz) {
  return (static_cast<uint64_t>(ix) << (2 * key_bits)) | (static_cast<uint64_t>(iy) << key_bits) | static_cast<uint64_t>(iz);
}

// A cell coordinate kept off both ends of its field, so that adding a
// stencil offset to a packed key never carries into the next field. Clamping
// only merges far cells; every candidate pair is measured anyway.
int64_t cell_of(double v, double lo) {
  double c = std::floor((v - lo) / grid_cell);
  if (!(c < static_cast<double>(key_field - 2 * cell_reach))) c = static_cast<double>(key_field - 2 * cell_reach);
  return static_cast<int64_t>(c) + cell_reach;
}

// The neighbour columns of the half stencil: the cells at x+a, y+b with z
// within [z+lo, z+hi], whose keys form one contiguous range. Each unordered
// pair of cells is visited once; a cell with itself is handled apart.
struct Column {
  int64_t lo, hi;  // added to a cell's packed key
};

std::vector<Column> half_stencil() {
  auto gap = [](int n) { return n < 0 ? std::max(-n - 1, 0) : std::max(n - 1, 0); };
  const double r2 = (cutoff / grid_cell) * (cutoff / grid_cell);
  std::vector<Column> cols;
  for (int a = 0; a <= cell_reach; ++a)
    for (int b = -cell_reach; b <= cell_reach; ++b) {
      if (a == 0 && b < 0) continue;
      const int g2 = gap(a) * gap(a) + gap(b) * gap(b);
      if (g2 >= r2) continue;
      int r = 0;
      while (r < cell_reach && g2 + gap(r + 1) * gap(r + 1) < r2) ++r;
      const int64_t base = (static_cast<int64_t>(a) << (2 * key_bits)) + (static_cast<int64_t>(b) << key_bits);
      cols.push_back({a == 0 && b == 0 ? 1 : base - r, base + r});
    }
  return cols;
}

const std::vector<Column>& stencil() {
  static const std::vector<Column> s = half_stencil();
  return s;
}

}  // namespace

DistanceBins::DistanceBins() {
  for (int k = 1; k <= nbin; ++k) {
    // k*k/4 is exact and its square root is k/2 exactly; below it, the
    // rounded square root may still reach k/2 for a few values.
    double x = k * k / 4.0;
    for (;;) {
      const double below = std::nextafter(x, 0.0);
      if (static_cast<int>(2.0 * std::sqrt(below)) < k) break;
      x = below;
    }
    first[k] = x;
  }
  first[0] = 0.0;
  for (int q = 0; q < nbin * nbin; ++q) {
    int k = 0;
    while ((k + 1) * (k + 1) <= q) ++k;
    coarse[q] = static_cast<unsigned char>(k);
  }
}

const DistanceBins& distance_bins() {
  static const DistanceBins b;
  return b;
}

ContactCounter::ContactCounter(int64_t narrow_limit)
    : narrow_limit_(narrow_limit),
      table_(static_cast<size_t>(ncountkind) * ncountkind * nbin, 0),
      bucket_(static_cast<size_t>(ncountkind) * bucket_len),
      fill_(ncountkind, 0) {}

void ContactCounter::flush(int k) {
  int32_t* row = &table_[static_cast<size_t>(k) * ncountkind * nbin];
  const uint16_t* bucket = &bucket_[static_cast<size_t>(k) * bucket_len];
  const uint32_t n = fill_[k];
  for (uint32_t q = 0; q < n; ++q) ++row[bucket[q]];
  fill_[k] = 0;
}

void ContactCounter::spill() {
  for (int k = 0; k < ncountkind; ++k) flush(k);
  if (wide_.empty()) wide_.assign(table_.size(), 0);
  for (size_t i = 0; i < table_.size(); ++i) wide_[i] += table_[i];
  std::fill(table_.begin(), table_.end(), 0);
  pending_ = 0;
}

void ContactCounter::drain(ContactCounts& counts) {
  for (int k = 0; k < ncountkind; ++k) flush(k);
  int64_t* to = counts.pair.data();
  for (size_t i = 0; i < table_.size(); ++i) to[i] += table_[i];
  std::fill(table_.begin(), table_.end(), 0);
  if (!wide_.empty()) {
    for (size_t i = 0; i < wide_.size(); ++i) to[i] += wide_[i];
    wide_.clear();
  }
  pending_ = 0;
  counts.ncomplexes += ncomplexes_;
  ncomplexes_ = 0;
}

namespace {

// The partners of one atom among the atoms j0..j1-1: their squared
// distances and kinds, appended from position m on; returns the new m. First
// the distances of a stretch, which vectorise, then the ones in range kept,
// without a branch per candidate (about half of them are out of range, which
// no predictor guesses). Two background atoms share the residue number -1, so
// one test leaves out both same-residue and background-background pairs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
uint32_t gather_near(const double* __restrict X, const double* __restrict Y, const double* __restrict Z,
                    const int* __restrict R, const int* __restrict K, uint32_t j0, uint32_t j1, double xi, double yi,
                    double zi, int ri, double cut2, double* __restrict near_d2, int* __restrict near_k, uint32_t m) {
  constexpr uint32_t stretch = 64;
  double d2[stretch];
  int ok[stretch];
  for (uint32_t j = j0; j < j1; j += stretch) {
    const uint32_t len = std::min(stretch, j1 - j);
    const double* x = X + j;
    const double* y = Y + j;
    const double* z = Z + j;
    const int* r = R + j;
    for (uint32_t t = 0; t < len; ++t) {
      const double dx = xi - x[t], dy = yi - y[t], dz = zi - z[t];
      d2[t] = dx * dx + dy * dy + dz * dz;
      ok[t] = (d2[t] < cut2) & (r[t] != ri);
    }
    const int* k = K + j;
    for (uint32_t t = 0; t < len; ++t) {
      near_d2[m] = d2[t];
      near_k[m] = k[t];
      m += ok[t];
    }
  }
  return m;
}

}  // namespace

void ContactCounter::count(const ComplexAtoms& cx) {
  ++ncomplexes_;
  const size_t n = cx.atoms.size();
  if (n == 0) return;
  double lo[3] = {cx.atoms[0].xyz[0], cx.atoms[0].xyz[1], cx.atoms[0].xyz[2]};
  for (const ContactAtom& a : cx.atoms)
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], a.xyz[k]);

  order_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double* v = cx.atoms[i].xyz;
    order_[i] = {pack_key(cell_of(v[0], lo[0]), cell_of(v[1], lo[1]), cell_of(v[2], lo[2])), static_cast<uint32_t>(i)};
  }
  std::sort(order_.begin(), order_.end());
  x_.resize(n);
  y_.resize(n);
  z_.resize(n);
  kind_.resize(n);
  res_.resize(n);
  cell_key_.clear();
  cell_start_.clear();
  for (size_t i = 0; i < n; ++i) {
    const ContactAtom& a = cx.atoms[order_[i].second];
    x_[i] = a.xyz[0];
    y_[i] = a.xyz[1];
    z_[i] = a.xyz[2];
    kind_[i] = a.kind;
    res_[i] = a.res;
    if (i == 0 || order_[i].first != order_[i - 1].first) {
      cell_key_.push_back(order_[i].first);
      cell_start_.push_back(static_cast<uint32_t>(i));
    }
  }
  const size_t ncell = cell_key_.size();
  cell_start_.push_back(static_cast<uint32_t>(n));
  near_d2_.resize(n + 1);
  near_k_.resize(n + 1);

  const std::vector<Column>& cols = stencil();
  const DistanceBins& bins = distance_bins();
  const double cut2 = bins.first[nbin];
  // Cells are visited in ascending key order, so each column's bounds only
  // move forward.
  std::vector<size_t> lo_at(cols.size(), 0), hi_at(cols.size(), 0);
  struct Range { uint32_t begin, end; };
  std::vector<Range> ranges;
  ranges.reserve(cols.size() + 1);
  const double* X = x_.data();
  const double* Y = y_.data();
  const double* Z = z_.data();
  const int* K = kind_.data();
  const int* R = res_.data();

  for (size_t c = 0; c < ncell; ++c) {
    const uint64_t key = cell_key_[c];
    const uint32_t c0 = cell_start_[c], c1 = cell_start_[c + 1];
    ranges.clear();
    ranges.push_back({0, c1});  // the atom's own cell, from the atom on
    for (size_t s = 0; s < cols.size(); ++s) {
      const uint64_t klo = key + static_cast<uint64_t>(cols[s].lo);
      const uint64_t khi = key + static_cast<uint64_t>(cols[s].hi);
      size_t& l = lo_at[s];
      while (l < ncell && cell_key_[l] < klo) ++l;
      size_t& h = hi_at[s];
      if (h < l) h = l;
      while (h < ncell && cell_key_[h] <= khi) ++h;
      if (h > l) ranges.push_back({cell_start_[l], cell_start_[h]});
    }
    for (uint32_t i = c0; i < c1; ++i) {
      if (pending_ + static_cast<int64_t>(n) > narrow_limit_) spill();
      const double xi = X[i], yi = Y[i], zi = Z[i];
      const int ri = R[i];
      ranges[0].begin = i + 1;
      uint32_t m = 0;
      for (const Range& r : ranges)
        m = gather_near(X, Y, Z, R, K, r.begin, r.end, xi, yi, zi, ri, cut2, near_d2_.data(), near_k_.data(), m);
      pending_ += m;
      // Each pair goes to the bucket of the outer atom's kind; a full bucket
      // is added to that kind's row in one go, while the row is in cache.
      // Incrementing the table directly costs a cache miss a pair.
      const int ki = K[i];
      for (uint32_t done = 0; done < m;) {
        if (fill_[ki] == bucket_len) flush(ki);
        uint16_t* bucket = &bucket_[static_cast<size_t>(ki) * bucket_len];
        uint32_t f = fill_[ki];
        const uint32_t stop = std::min(m, done + (bucket_len - f));
        for (uint32_t q = done; q < stop; ++q)
          bucket[f++] = static_cast<uint16_t>(near_k_[q] * nbin + bins.bin(near_d2_[q]));
        fill_[ki] = f;
        done = stop;
      }
    }
  }
}

void to_potential_counts(const ContactCounts& counts, PotentialCounts& out) {
  auto fit = [](int64_t v, int k1, int k2, int b) {
    if (v > INT32_MAX)
      die("Error: %lld contacts of kinds %d and %d in bin %d do not fit the 32-bit counts of a potential file\n",
          static_cast<long long>(v), k1, k2, b);
    return static_cast<int32_t>(v);
  };
  for (int k1 = 0; k1 < nkind; ++k1)
    for (int k2 = 0; k2 < nkind; ++k2)
      for (int b = 0; b < nbin; ++b) out.nobs[k1][k2][b] = k1 <= k2 ? fit(counts.count(k1, k2, b), k1, k2, b) : 0;
  for (int k = 0; k < nkind; ++k)
    for (int b = 0; b < nbin; ++b) out.nobs0[k][b] = fit(counts.count(k, kbackground, b), k, kbackground, b);
}

void count_complexes(const std::vector<std::string>& paths, int nthreads, ContactCounts& counts,
                     std::vector<ComplexReport>& reports, void (*progress)(int, int), const ComplexReader& read) {
  const int total = static_cast<int>(paths.size());
  reports.assign(paths.size(), ComplexReport{});
  load_prtypes();
  nthreads = std::max(1, std::min(nthreads, total));
  std::atomic<int> next{0}, done{0};
  std::mutex merge;
  auto work = [&] {
    Protein record;
    ComplexAtoms cx;
    ContactCounter counter;
    for (int i; (i = next.fetch_add(1)) < total; done.fetch_add(1)) {
      ComplexReport& rep = reports[i];
      if (read) {
        const ComplexText given = read(paths[i]);
        if (!given.error.empty()) {
          rep.cannot_open = given.cannot_open;
          rep.error = given.cannot_open ? "cannot be opened: " + given.error : "cannot be read: " + given.error;
          continue;
        }
        rep.error = read_complex_text(given.text, record, cx);
      } else {
        rep.error = read_complex(paths[i], record, cx);
        rep.cannot_open = starts_with(rep.error, "cannot be opened");
        if (rep.cannot_open) continue;
      }
      rep.unknown_residues = cx.unknown_residues;
      rep.unknown_atoms = cx.unknown_atoms;
      rep.unknown_examples = cx.unknown_examples;
      rep.later_models = cx.later_models;
      if (rep.error.empty() && cx.nprotein == 0) rep.error = "no protein atom of a known residue";
      if (rep.error.empty() && cx.nnucleotide == 0) rep.error = "no nucleotide atom of a known residue";
      if (rep.error.empty()) counter.count(cx);
    }
    std::lock_guard<std::mutex> lock(merge);
    counter.drain(counts);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < nthreads; ++t) pool.emplace_back(work);
  if (!progress) {
    work();
  } else {
    // The calling thread reports while the others work.
    pool.emplace_back(work);
    for (int d; (d = done.load()) < total;) {
      progress(d, total);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    progress(total, total);
  }
  for (std::thread& t : pool) t.join();
}
