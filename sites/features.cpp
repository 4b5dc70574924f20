#include "sites/features.h"

#include <freesasa.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/text.h"
#include "structure/protein.h"
#include "library/contact_grid.h"
#include "library/library.h"
#include "formats/structure_file.h"
#include "formats/residue_names.h"

namespace {

using Vec = std::array<double, 3>;

constexpr const char* amino_codes = "ACDEFGHIKLMNPQRSTVWY";

// Features and their groups, in the order of a row: the residue's own
// features, their averages over the residues around it (within 10 and
// 16 A), then where the residue lies in the chain and what the chain is.
struct FeatureName {
  std::string name, group;
};

const std::vector<FeatureName> own_named = {
    {"rsa", "rsa"},
    {"rsa_side", "rsa"},
    {"hse_up", "hse"},
    {"hse_down", "hse"},
    {"cn8", "contacts"},
    {"cn12", "contacts"},
    {"atoms10", "contacts"},
    {"positive10", "charge"},
    {"negative10", "charge"},
    {"electrostatic", "charge"},
    {"electrostatic_long", "charge"},
    {"helix", "ss"},
    {"strand", "ss"},
    {"window_positive", "window"},
    {"window_negative", "window"},
    {"window_aromatic", "window"},
    {"window_glycine", "window"},
    {"window_rsa", "window"},
    {"centroid_distance", "shape"},
    {"cn20", "shape"},
    {"hse20_up", "shape"},
    {"cn28", "shape"},
    {"hse28_up", "shape"},
};

// The columns of own_named, after the 40 of type and type by exposure.
enum OwnColumn {
  c_rsa, c_rsa_side, c_hse_up, c_hse_down, c_cn8, c_cn12, c_atoms10, c_positive10, c_negative10,
  c_electrostatic, c_electrostatic_long, c_helix, c_strand, c_window_positive, c_window_negative,
  c_window_aromatic, c_window_glycine, c_window_rsa, c_centroid_distance, c_cn20, c_hse20_up, c_cn28,
  c_hse28_up, n_own_named
};
constexpr int n_type_columns = 40;

const std::vector<FeatureName> placement_named = {
    {"terminus", "shape"},
    {"log_length", "shape"},
    {"chain_net_charge", "chain"},
    {"chain_rg_ratio", "chain"},
    {"electrostatic_relative", "chain"},
    {"rsa_relative", "chain"},
};

// The residue's own features: type, type by exposure, then own_named.
const std::vector<FeatureName>& own_table() {
  static const std::vector<FeatureName> table = [] {
    std::vector<FeatureName> t;
    for (const char* c = amino_codes; *c; ++c) t.push_back({std::string("aa_") + *c, "type"});
    for (const char* c = amino_codes; *c; ++c) t.push_back({std::string("exposed_") + *c, "type_rsa"});
    t.insert(t.end(), own_named.begin(), own_named.end());
    return t;
  }();
  return table;
}

const std::vector<FeatureName>& feature_table() {
  static const std::vector<FeatureName> table = [] {
    std::vector<FeatureName> t = own_table();
    for (const char* scale : {"nb10", "nb16"})
      for (const FeatureName& f : own_table()) t.push_back({std::string(scale) + "_" + f.name, f.group});
    t.insert(t.end(), placement_named.begin(), placement_named.end());
    return t;
  }();
  return table;
}

double dist2(const Vec& a, const Vec& b) {
  double d2 = 0.0;
  for (int c = 0; c < 3; ++c) d2 += (a[c] - b[c]) * (a[c] - b[c]);
  return d2;
}
double dist(const Vec& a, const Vec& b) { return std::sqrt(dist2(a, b)); }
Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Points in cubic cells of one edge: the points within a radius no longer
// than the edge lie in the 27 cells around.
class PointGrid {
 public:
  PointGrid(const std::vector<Vec>& points, const std::vector<bool>& present, double edge)
      : points_(points), cells_(edge) {
    for (size_t i = 0; i < points.size(); ++i)
      if (present[i]) cells_.add(points[i].data(), static_cast<int>(i));
  }
  // The points strictly closer than r to x, in the order given.
  void within(const Vec& x, double r, std::vector<int>& out) const {
    out.clear();
    cells_.for_each_near(x.data(), [&](int p) {
      if (dist2(points_[p], x) < r * r) out.push_back(p);
    });
    std::sort(out.begin(), out.end());
  }

 private:
  const std::vector<Vec>& points_;
  CellGrid<int> cells_;
};

const SiteAtom* find_atom(const SiteResidue& r, std::string_view name) {
  for (const SiteAtom& a : r.atoms)
    if (a.name == name) return &a;
  return nullptr;
}

bool is_backbone(const std::string& name) { return name == "N" || name == "CA" || name == "C" || name == "O"; }

Vec centroid(const std::vector<Vec>& v) {
  Vec c{0, 0, 0};
  for (const Vec& p : v)
    for (int k = 0; k < 3; ++k) c[k] += p[k];
  for (int k = 0; k < 3; ++k) c[k] /= static_cast<double>(v.size());
  return c;
}

// Where each residue is, as the features measure it.
struct Places {
  std::vector<bool> placed;  // any atom
  std::vector<Vec> ref;      // CA, else the centroid of its atoms
  std::vector<Vec> side;     // centroid of the side chain, else ref
  std::vector<bool> have_dir;
  std::vector<Vec> dir;      // CA to CB (a virtual CB from the backbone for glycine)
  std::vector<double> charge;  // +1 K R, -1 D E
  std::vector<Vec> charge_at;  // NZ, CZ, CG, CD, else the side-chain centroid
};

Places places(const SiteChain& c) {
  const size_t n = c.res.size();
  Places p;
  p.placed.assign(n, false);
  p.ref.assign(n, Vec{0, 0, 0});
  p.side = p.ref;
  p.have_dir.assign(n, false);
  p.dir = p.ref;
  p.charge.assign(n, 0.0);
  p.charge_at = p.ref;
  for (size_t i = 0; i < n; ++i) {
    const SiteResidue& r = c.res[i];
    if (r.atoms.empty()) continue;
    p.placed[i] = true;
    std::vector<Vec> all, side;
    for (const SiteAtom& a : r.atoms) {
      all.push_back(a.xyz);
      if (!is_backbone(a.name)) side.push_back(a.xyz);
    }
    const SiteAtom* ca = find_atom(r, "CA");
    p.ref[i] = ca ? ca->xyz : centroid(all);
    p.side[i] = side.empty() ? p.ref[i] : centroid(side);
    const SiteAtom* cb = find_atom(r, "CB");
    const SiteAtom* n_at = find_atom(r, "N");
    const SiteAtom* c_at = find_atom(r, "C");
    if (ca && cb) {
      p.dir[i] = sub(cb->xyz, ca->xyz);
      p.have_dir[i] = true;
    } else if (ca && n_at && c_at) {
      const Vec b = sub(ca->xyz, n_at->xyz), cc = sub(c_at->xyz, ca->xyz), a = cross(b, cc);
      for (int k = 0; k < 3; ++k) p.dir[i][k] = -0.58273431 * a[k] + 0.56802827 * b[k] - 0.54067466 * cc[k];
      p.have_dir[i] = true;
    }
    const char* group = r.code == 'K' ? "NZ" : r.code == 'R' ? "CZ" : r.code == 'D' ? "CG" : r.code == 'E' ? "CD" : nullptr;
    if (group) {
      p.charge[i] = r.code == 'K' || r.code == 'R' ? 1.0 : -1.0;
      const SiteAtom* g = find_atom(r, group);
      p.charge_at[i] = g ? g->xyz : p.side[i];
    }
  }
  return p;
}

std::string three_letter(char code) {
  static const char* const names[20] = {"ALA", "CYS", "ASP", "GLU", "PHE", "GLY", "HIS", "ILE", "LYS", "LEU",
                                        "MET", "ASN", "PRO", "GLN", "ARG", "SER", "THR", "VAL", "TRP", "TYR"};
  const char* p = std::strchr(amino_codes, code);
  return p && code ? names[p - amino_codes] : "UNK";
}

// Backbone hydrogen bonds: the electrostatic energy of C=O of a against N-H
// of d (the hydrogen placed opposite the carbonyl of the residue before d),
// below -0.5 kcal/mol.
class Hbonds {
 public:
  explicit Hbonds(const SiteChain& c) : n_(static_cast<int>(c.res.size())), bonds_(c.res.size()) {
    std::vector<const SiteAtom*> N(n_), CA(n_), C(n_), O(n_);
    for (int i = 0; i < n_; ++i) {
      N[i] = find_atom(c.res[i], "N");
      CA[i] = find_atom(c.res[i], "CA");
      C[i] = find_atom(c.res[i], "C");
      O[i] = find_atom(c.res[i], "O");
    }
    linked_.assign(n_, false);  // residue i follows residue i-1 in one chain
    std::vector<bool> donor(n_, false);
    std::vector<Vec> H(n_);
    for (int i = 1; i < n_; ++i) {
      if (!N[i] || !C[i - 1] || dist(N[i]->xyz, C[i - 1]->xyz) >= 2.5) continue;
      linked_[i] = true;
      if (c.res[i].code == 'P' || !O[i - 1]) continue;
      const Vec co = sub(C[i - 1]->xyz, O[i - 1]->xyz);
      const double len = std::sqrt(dot(co, co));
      if (len <= 0) continue;
      for (int k = 0; k < 3; ++k) H[i][k] = N[i]->xyz[k] + co[k] / len;
      donor[i] = true;
    }
    ca_.resize(n_);
    have_ca_.resize(n_);
    for (int i = 0; i < n_; ++i) {
      have_ca_[i] = CA[i] != nullptr;
      if (CA[i]) ca_[i] = CA[i]->xyz;
    }
    grid_ = std::make_unique<PointGrid>(ca_, have_ca_, 9.0);
    std::vector<int> close;
    for (int a = 0; a < n_; ++a) {
      if (!CA[a] || !C[a] || !O[a]) continue;
      near(a, 9.0, close);
      for (int d : close) {
        if (d == a || !donor[d] || std::abs(d - a) < 2) continue;
        const double e = 0.084 * 332.0 *
                         (1.0 / dist(O[a]->xyz, N[d]->xyz) + 1.0 / dist(C[a]->xyz, H[d]) -
                          1.0 / dist(O[a]->xyz, H[d]) - 1.0 / dist(C[a]->xyz, N[d]->xyz));
        if (e < -0.5) bonds_[a].push_back(d);
      }
    }
  }
  // C=O of a bonds N-H of d.
  bool bond(int a, int d) const {
    if (a < 0 || d < 0 || a >= n_ || d >= n_) return false;
    return std::find(bonds_[a].begin(), bonds_[a].end(), d) != bonds_[a].end();
  }
  // Residues i and j are in one chain, j a positions after i.
  bool run(int i, int a) const {
    if (i < 0 || i + a >= n_) return false;
    for (int k = i + 1; k <= i + a; ++k)
      if (!linked_[k]) return false;
    return true;
  }
  // Residues whose CA lies within r (at most 9 A) of the CA of i, in order.
  void near(int i, double r, std::vector<int>& out) const {
    out.clear();
    if (have_ca_[i]) grid_->within(ca_[i], r, out);
  }

 private:
  int n_;
  std::vector<Vec> ca_;
  std::vector<bool> have_ca_;
  std::unique_ptr<PointGrid> grid_;
  std::vector<std::vector<int>> bonds_;
  std::vector<bool> linked_;
};

}  // namespace

const std::vector<std::string>& site_feature_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const FeatureName& f : feature_table()) v.push_back(f.name);
    return v;
  }();
  return names;
}

const std::vector<std::string>& site_feature_groups() {
  static const std::vector<std::string> groups = [] {
    std::vector<std::string> v;
    for (const FeatureName& f : feature_table()) v.push_back(f.group);
    return v;
  }();
  return groups;
}

int site_feature_count() { return static_cast<int>(site_feature_names().size()); }

SiteChain site_chain(const Protein& p) {
  SiteChain c;
  c.res.resize(static_cast<size_t>(p.nres));
  for (int ir = 0; ir < p.nres; ++ir) {
    SiteResidue& r = c.res[static_cast<size_t>(ir)];
    r.name = p.rnam[ir].str();
    r.code = one_letter(r.name);
    const std::string_view key = p.reskey[ir].view();  // columns 18-27
    r.label.assign(1, r.code);
    r.label += trim_blanks(key.size() > 5 ? key.substr(5) : std::string_view());
    for (int ia = 0; ia < p.natm[ir]; ++ia)
      if (p.isxyz[ir][ia]) r.atoms.push_back({p.atnam[ir][ia].str(), {p.xyz[ir][ia][0], p.xyz[ir][ia][1], p.xyz[ir][ia][2]}});
  }
  return c;
}

SiteChain site_chain_from_pdb(std::string_view text) {
  Protein p;
  ReadOptions opts;
  opts.messages = [](std::string_view) {};
  opts.errors_returned = true;
  p.rdpdb(first_model(text), opts);
  return site_chain(p);
}

std::vector<std::array<double, 2>> relative_accessibility(const SiteChain& chain) {
  return relative_accessibility(chain, SiteChain{});
}

std::vector<std::array<double, 2>> relative_accessibility(const SiteChain& chain, const SiteChain& partners) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { freesasa_set_verbosity(FREESASA_V_SILENT); });
  std::vector<std::array<double, 2>> rsa(chain.res.size(), {0.0, 0.0});
  freesasa_structure* s = freesasa_structure_new();
  if (!s) return rsa;
  // FreeSASA 2.1.2's Shrake-Rupley reads memory it never wrote for an atom
  // without neighbours (none within twice the probe and the two radii), and
  // may crash there. An atom with nothing within twice the probe radius gets a
  // companion of radius 0 just beside it: a neighbour that covers none of its
  // surface and has none of its own.
  std::vector<Vec> xyz;
  for (const SiteChain* c : {&chain, &partners})
    for (const SiteResidue& r : c->res)
      for (const SiteAtom& a : r.atoms) xyz.push_back(a.xyz);
  const double close = 2 * FREESASA_DEF_PROBE_RADIUS;
  const PointGrid grid(xyz, std::vector<bool>(xyz.size(), true), close);
  std::vector<int> near;
  std::vector<int> companions;
  std::vector<size_t> with_atoms;
  size_t atom = 0;
  // Consecutive residues differ in number, which is how FreeSASA tells them
  // apart; the partners are a chain of their own, after the chain's
  // residues, whose areas alone are read below.
  auto add_residue = [&](const SiteResidue& r, int serial, char chain_id) {
    char number[8];
    snprintf(number, sizeof number, "%4d", serial % 10000);
    const std::string res = three_letter(r.code);
    for (const SiteAtom& a : r.atoms) {
      // Names as PDB columns 13-16 hold them: FreeSASA reads four characters.
      char name[5];
      snprintf(name, sizeof name, a.name.size() < 4 ? " %-3s" : "%.4s", a.name.c_str());
      freesasa_structure_add_atom_wopt(s, name, res.c_str(), number, chain_id, a.xyz[0], a.xyz[1], a.xyz[2],
                                       &freesasa_protor_classifier, 0);
      grid.within(xyz[atom++], close, near);
      if (near.size() > 1) continue;
      freesasa_structure_add_atom_wopt(s, name, res.c_str(), number, chain_id, a.xyz[0] + 0.01, a.xyz[1], a.xyz[2],
                                       &freesasa_protor_classifier, 0);
      companions.push_back(freesasa_structure_n(s) - 1);
    }
  };
  for (size_t i = 0; i < chain.res.size(); ++i) {
    if (chain.res[i].atoms.empty()) continue;
    with_atoms.push_back(i);
    add_residue(chain.res[i], static_cast<int>(with_atoms.size()), 'A');
  }
  int npartner = 0;
  for (const SiteResidue& r : partners.res)
    if (!r.atoms.empty()) add_residue(r, ++npartner, 'B');
  for (int c : companions) freesasa_structure_atom_set_radius(s, c, 0.0);
  // Shrake and Rupley's test points: five times faster here than slices, and
  // as good for the features.
  freesasa_parameters params = freesasa_default_parameters;
  params.alg = FREESASA_SHRAKE_RUPLEY;
  params.n_threads = 1;
  freesasa_node* root = freesasa_structure_n(s) > 0 ? freesasa_calc_tree(s, &params, "chain") : nullptr;
  size_t k = 0;
  for (freesasa_node* result = root ? freesasa_node_children(root) : nullptr; result; result = freesasa_node_next(result))
    for (freesasa_node* st = freesasa_node_children(result); st; st = freesasa_node_next(st))
      for (freesasa_node* ch = freesasa_node_children(st); ch; ch = freesasa_node_next(ch))
        for (freesasa_node* rn = freesasa_node_children(ch); rn && k < with_atoms.size(); rn = freesasa_node_next(rn)) {
          const freesasa_nodearea* area = freesasa_node_area(rn);
          const freesasa_nodearea* ref = freesasa_node_residue_reference(rn);
          std::array<double, 2>& out = rsa[with_atoms[k++]];
          if (!area || !ref || !(ref->total > 0)) continue;
          out[0] = area->total / ref->total;
          out[1] = ref->side_chain > 1.0 ? area->side_chain / ref->side_chain : out[0];
        }
  if (root) freesasa_node_free(root);
  freesasa_structure_free(s);
  return rsa;
}

std::string backbone_structure(const SiteChain& chain) {
  const int n = static_cast<int>(chain.res.size());
  std::string ss(static_cast<size_t>(n), '-');
  const Hbonds hb(chain);
  // Two consecutive i -> i+4 turns make residues i+1 .. i+4 helical.
  for (int i = 1; i + 4 < n; ++i)
    if (hb.run(i - 1, 5) && hb.bond(i - 1, i + 3) && hb.bond(i, i + 4))
      for (int k = i; k <= i + 3; ++k) ss[static_cast<size_t>(k)] = 'H';
  // Bridges, parallel and antiparallel, between residues at least 3 apart.
  std::vector<int> partners;
  for (int i = 1; i + 1 < n; ++i) {
    if (!hb.run(i - 1, 2)) continue;
    hb.near(i, 7.0, partners);
    for (int j : partners) {
      if (j < i + 3 || j + 1 >= n || !hb.run(j - 1, 2)) continue;
      const bool parallel = (hb.bond(i - 1, j) && hb.bond(j, i + 1)) || (hb.bond(j - 1, i) && hb.bond(i, j + 1));
      const bool antiparallel = (hb.bond(i, j) && hb.bond(j, i)) || (hb.bond(i - 1, j + 1) && hb.bond(j - 1, i + 1));
      if (parallel || antiparallel) {
        if (ss[static_cast<size_t>(i)] != 'H') ss[static_cast<size_t>(i)] = 'E';
        if (ss[static_cast<size_t>(j)] != 'H') ss[static_cast<size_t>(j)] = 'E';
      }
    }
  }
  return ss;
}

SiteFeatures site_features(const SiteChain& chain) { return site_features(chain, SiteChain{}); }

SiteFeatures site_features(const SiteChain& chain, const SiteChain& partners) {
  const int n = static_cast<int>(chain.res.size());
  const int nf = site_feature_count();
  const int no = static_cast<int>(own_table().size());
  SiteFeatures f;
  f.nres = n;
  f.x.assign(static_cast<size_t>(n) * nf, 0.0);
  if (n == 0) return f;
  const Places p = places(chain);
  const auto access = relative_accessibility(chain, partners);
  const std::string ss = backbone_structure(chain);
  std::vector<double> rsa(n);
  for (int i = 0; i < n; ++i) rsa[i] = std::min(access[i][0], 2.0);

  std::vector<Vec> atoms;
  std::vector<int> atom_res;
  for (int i = 0; i < n; ++i)
    for (const SiteAtom& a : chain.res[static_cast<size_t>(i)].atoms) {
      atoms.push_back(a.xyz);
      atom_res.push_back(i);
    }
  std::vector<bool> charged(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) charged[i] = p.placed[i] && p.charge[i] != 0.0;

  // Screened Coulomb sums over the charged groups, a short and a long screening length.
  constexpr double short_screen = 8.0, long_screen = 20.0, closest = 4.0, charge_reach = 40.0;
  constexpr double wide_radius = 16.0;
  constexpr double shape_radii[2] = {20.0, 28.0};
  const PointGrid far_grid(p.ref, p.placed, shape_radii[1]);
  const PointGrid atom_grid(atoms, std::vector<bool>(atoms.size(), true), site_neighbour_radius);
  const PointGrid charge_grid(p.charge_at, charged, charge_reach);
  auto is = [](char c, const char* set) { return c && std::strchr(set, c) != nullptr; };

  // The chain's centre and radius of gyration.
  std::vector<Vec> placed_refs;
  double net = 0.0;
  for (int i = 0; i < n; ++i) {
    net += p.charge[i];
    if (p.placed[i]) placed_refs.push_back(p.ref[i]);
  }
  const Vec centre = placed_refs.empty() ? Vec{0, 0, 0} : centroid(placed_refs);
  double rg2 = 0.0;
  for (const Vec& v : placed_refs) rg2 += dist2(v, centre);
  const double nplaced = static_cast<double>(placed_refs.size());
  const double rg = nplaced > 0 ? std::sqrt(rg2 / nplaced) : 0.0;
  std::vector<std::vector<int>> near10(static_cast<size_t>(n)), near16(static_cast<size_t>(n));
  std::vector<double> own(static_cast<size_t>(n) * no, 0.0);
  std::vector<int> near;
  for (int i = 0; i < n; ++i) {
    double* type = own.data() + static_cast<size_t>(i) * no;
    double* o = type + n_type_columns;
    const char code = chain.res[static_cast<size_t>(i)].code;
    if (const char* at = code ? std::strchr(amino_codes, code) : nullptr) {
      type[at - amino_codes] = 1.0;
      type[20 + (at - amino_codes)] = rsa[i];
    }
    o[c_rsa] = rsa[i];
    o[c_rsa_side] = std::min(access[i][1], 2.0);
    // Sequence neighbours count whether placed or not.
    double nwindow = 0;
    for (int j = std::max(0, i - 3); j <= std::min(n - 1, i + 3); ++j) {
      if (j == i) continue;
      const char c = chain.res[static_cast<size_t>(j)].code;
      o[c_window_positive] += is(c, "KR");
      o[c_window_negative] += is(c, "DE");
      o[c_window_aromatic] += is(c, "FWYH");
      o[c_window_glycine] += c == 'G';
      o[c_window_rsa] += rsa[j];
      nwindow += 1;
    }
    if (nwindow > 0)
      for (int k = c_window_positive; k <= c_window_rsa; ++k) o[k] /= nwindow;
    if (!p.placed[i]) continue;

    // Residues around, by CA: half-sphere exposure (the side chain's half
    // against the other), contact numbers, the neighbourhoods averaged below,
    // and on the scale of a domain how much of the protein lies within reach
    // and on the side chain's side.
    far_grid.within(p.ref[i], shape_radii[1], near);
    double count[2] = {}, upper[2] = {};
    for (int j : near) {
      if (j == i) continue;
      const Vec d = sub(p.ref[j], p.ref[i]);
      const double d2 = dot(d, d);
      const double up = p.have_dir[i] ? (dot(d, p.dir[i]) > 0) : 0.5;
      if (d2 < site_hse_radius * site_hse_radius) {
        o[c_hse_up] += up;
        o[c_hse_down] += 1 - up;
      }
      o[c_cn8] += d2 < 8.0 * 8.0;
      o[c_cn12] += d2 < 12.0 * 12.0;
      if (d2 < site_neighbour_radius * site_neighbour_radius) near10[i].push_back(j);
      if (d2 < wide_radius * wide_radius) near16[i].push_back(j);
      for (int k = 0; k < 2; ++k)
        if (d2 < shape_radii[k] * shape_radii[k]) count[k] += 1, upper[k] += up;
    }
    o[c_cn20] = count[0];
    o[c_hse20_up] = upper[0];
    o[c_cn28] = count[1];
    o[c_hse28_up] = upper[1];
    o[c_centroid_distance] = rg > 0 ? dist(p.ref[i], centre) / rg : 0.0;
    atom_grid.within(p.side[i], site_neighbour_radius, near);
    for (int a : near) o[c_atoms10] += atom_res[a] != i;
    charge_grid.within(p.side[i], charge_reach, near);
    for (int j : near) {
      const double d = dist(p.charge_at[j], p.side[i]);
      if (d < site_neighbour_radius) o[p.charge[j] > 0 ? c_positive10 : c_negative10] += 1;
      if (j == i) continue;
      o[c_electrostatic] += p.charge[j] * std::exp(-d / short_screen) / std::max(d, closest);
      o[c_electrostatic_long] += p.charge[j] * std::exp(-d / long_screen) / std::max(d, closest);
    }
    o[c_helix] = ss[static_cast<size_t>(i)] == 'H';
    o[c_strand] = ss[static_cast<size_t>(i)] == 'E';
  }

  // The chain's spread of potential and exposure.
  const int esp_col = n_type_columns + c_electrostatic, rsa_col = n_type_columns + c_rsa;
  double esp_sum = 0, esp_sq = 0, rsa_sum = 0, rsa_sq = 0;
  for (int i = 0; i < n; ++i) {
    if (!p.placed[i]) continue;
    const double e = own[static_cast<size_t>(i) * no + esp_col], a = own[static_cast<size_t>(i) * no + rsa_col];
    esp_sum += e, esp_sq += e * e, rsa_sum += a, rsa_sq += a * a;
  }
  const double esp_mean = nplaced > 0 ? esp_sum / nplaced : 0.0, rsa_mean = nplaced > 0 ? rsa_sum / nplaced : 0.0;
  const double esp_sd = nplaced > 0 ? std::sqrt(std::max(0.0, esp_sq / nplaced - esp_mean * esp_mean)) : 0.0;
  const double rsa_sd = nplaced > 0 ? std::sqrt(std::max(0.0, rsa_sq / nplaced - rsa_mean * rsa_mean)) : 0.0;

  for (int i = 0; i < n; ++i) {
    double* row = f.x.data() + static_cast<size_t>(i) * nf;
    const double* o = own.data() + static_cast<size_t>(i) * no;
    std::copy(o, o + no, row);
    for (int scale = 0; scale < 2; ++scale) {
      const std::vector<int>& nb = scale == 0 ? near10[i] : near16[i];
      double* avg = row + no * (1 + scale);
      if (nb.empty()) continue;
      for (int j : nb) {
        const double* oj = own.data() + static_cast<size_t>(j) * no;
        for (int k = 0; k < no; ++k) avg[k] += oj[k];
      }
      for (int k = 0; k < no; ++k) avg[k] /= static_cast<double>(nb.size());
    }
    double* place = row + 3 * no;
    place[0] = std::log1p(static_cast<double>(std::min(i, n - 1 - i)));
    place[1] = std::log(static_cast<double>(n));
    place[2] = net / n;
    place[3] = rg / std::cbrt(static_cast<double>(n));
    place[4] = p.placed[i] && esp_sd > 0 ? (o[esp_col] - esp_mean) / esp_sd : 0.0;
    place[5] = p.placed[i] && rsa_sd > 0 ? (o[rsa_col] - rsa_mean) / rsa_sd : 0.0;
  }
  return f;
}
