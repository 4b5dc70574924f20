#include "formats/structure_file.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <gemmi/cif.hpp>
#include <gemmi/numb.hpp>

#include "app/interrupt.h"
#include "app/program.h"
#include "app/temp_files.h"
#include "formats/pdb_record.h"
#include "types/restype.h"

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Stops once the text is larger than max_structure_text (too_large).
bool read_stream(FILE* f, std::string& out, bool* too_large) {
  char buf[1 << 16];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
    out.append(buf, n);
    if (out.size() > max_structure_text) {
      *too_large = true;
      return true;
    }
  }
  return !ferror(f);
}

std::string too_large_message() {
  return "more than " + std::to_string(max_structure_text >> 20) + " MB, more than the readers can hold";
}

// Serial numbers past 99999 in the hybrid-36 form that PDB writers use.
std::string serial_field(long n) {
  if (n >= 0 && n <= 99999) return std::to_string(n);
  if (n < 0 || n >= 100000 + 26L * 36 * 36 * 36 * 36) return "*****";
  long v = n - 100000 + 10L * 36 * 36 * 36 * 36;
  std::string s(5, '0');
  for (int i = 4; i >= 0; --i, v /= 36) s[i] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[v % 36];
  return s;
}

// Without group_PDB (gemmi's own mmCIF writer leaves it out), ATOM for the
// standard residues, with the old names of deoxynucleotides that PDB files
// write as ATOM, and HETATM for the rest and for water. Entity types are not
// used: written from a PDB file without SEQRES, every entity is a non-polymer.
bool standard_residue(std::string_view name) {
  static const char* const names[] = {"ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU",
                                      "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "UNK", "A",
                                      "C",   "G",   "U",   "I",   "N",   "T",   "DA",  "DC",  "DG",  "DT",  "DI",
                                      "DN",  "DU"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

}  // namespace

bool is_gzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f && static_cast<unsigned char>(bytes[1]) == 0x8b;
}

bool is_mmcif(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && blank_char(line.front())) line.remove_prefix(1);
    if (line.empty() || line[0] == '#') continue;
    return starts_with(line, "data_");
  }
  return false;
}

bool gunzip(std::string_view data, std::string& out, std::string* why, size_t max_out) {
  out.clear();
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    if (why) *why = "cannot start zlib";
    return false;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[1 << 16];
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // A small file may inflate to gigabytes: stopped at what can be read.
    if (out.size() > max_out) {
      if (why)
        *why = "more than " + (max_out >= (1 << 20) ? std::to_string(max_out >> 20) + " MB" : std::to_string(max_out) + " bytes") +
               " when decompressed, more than the readers can hold";
      inflateEnd(&z);
      out.clear();
      out.shrink_to_fit();
      return false;
    }
    if (rc == Z_STREAM_END) {
      // Further members are part of the file, as gzip reads it.
      const std::string_view rest(reinterpret_cast<const char*>(z.next_in), z.avail_in);
      if (!is_gzip(rest)) break;
      inflateReset(&z);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      if (why) *why = "gzip data that ends early (a truncated file)";
    } else {
      if (why) *why = std::string("bad gzip data") + (z.msg ? std::string(" (") + z.msg + ")" : std::string());
    }
    inflateEnd(&z);
    return false;
  }
  inflateEnd(&z);
  return true;
}

bool pdb_later_models(std::string_view text) {
  int models = 0;
  bool ended = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (starts_with(line, "MODEL") && ++models > 1) return true;
    if (starts_with(line, "ENDMDL")) ended = true;
    else if (ended && (starts_with(line, "ATOM") || starts_with(line, "HETATM"))) return true;
  }
  return false;
}

std::string_view first_model(std::string_view text) {
  int models = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (starts_with(line, "ENDMDL")) return text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    if (starts_with(line, "MODEL") && ++models > 1) return text.substr(0, at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return text;
}

size_t count_atom_site_lines(std::string_view text, size_t limit) {
  size_t n = 0;
  bool in_loop = false, header = false;  // header: the loop's tags are _atom_site ones
  while (!text.empty() && n <= limit) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && blank_char(line.front())) line.remove_prefix(1);
    if (line.empty()) continue;
    const bool tag = line[0] == '_', loop = starts_with(line, "loop_");
    const bool end = line[0] == '#' || starts_with(line, "data_");
    if (n > 0 && (tag || loop || end)) break;  // the rows of the loop are over
    if (loop) in_loop = true, header = false;
    else if (tag) header = in_loop && starts_with(line, "_atom_site.");
    else if (end) in_loop = header = false;
    else if (header) ++n;
  }
  return n;
}

bool mmcif_to_pdb(std::string_view cif_text, const std::string& name, std::string& out, bool* later_models,
                  std::string* why, size_t max_sites) {
  namespace cif = gemmi::cif;
  out.clear();
  if (later_models) *later_models = false;
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    out.clear();
    return false;
  };
  // Parsed whole, an mmCIF file costs about a kilobyte an atom site: one too
  // large to read is refused first.
  if (count_atom_site_lines(cif_text, max_sites) > max_sites)
    return fail("more than " + std::to_string(max_sites) +
                " atom sites, more than the readers can hold (14999 residues of 30 atoms)");
  try {
    cif::Document doc = cif::read_memory(cif_text.data(), cif_text.size(), name.c_str());
    cif::Block* block = nullptr;
    for (cif::Block& b : doc.blocks)
      if (b.find_loop_item("_atom_site.Cartn_x") || b.has_tag("_atom_site.Cartn_x")) {
        block = &b;
        break;
      }
    if (!block) return fail("mmCIF without atom sites (no _atom_site.Cartn_x)");
    enum { kX, kY, kZ, kId, kGroup, kSymbol, kLabelAtom, kAuthAtom, kAlt, kLabelComp, kAuthComp, kLabelAsym,
           kAuthAsym, kLabelSeq, kAuthSeq, kIns, kOcc, kB, kCharge, kModel, kLabelEntity };
    cif::Table t = block->find("_atom_site.", {"Cartn_x", "Cartn_y", "Cartn_z", "?id", "?group_PDB", "?type_symbol",
                                              "?label_atom_id", "?auth_atom_id", "?label_alt_id", "?label_comp_id",
                                              "?auth_comp_id", "?label_asym_id", "?auth_asym_id", "?label_seq_id",
                                              "?auth_seq_id", "?pdbx_PDB_ins_code", "?occupancy", "?B_iso_or_equiv",
                                              "?pdbx_formal_charge", "?pdbx_PDB_model_num",
                                              "?label_entity_id"});
    if (!t.ok() || t.length() == 0) return fail("mmCIF without atom sites (_atom_site has no Cartn_x, Cartn_y, Cartn_z rows)");
    // A control character (a newline of a text field, a tab of a quoted
    // string) copied into a record would split it or shift its columns.
    static const char* const tags[] = {"Cartn_x", "Cartn_y", "Cartn_z", "id", "group_PDB", "type_symbol",
                                       "label_atom_id", "auth_atom_id", "label_alt_id", "label_comp_id",
                                       "auth_comp_id", "label_asym_id", "auth_asym_id", "label_seq_id",
                                       "auth_seq_id", "pdbx_PDB_ins_code", "occupancy", "B_iso_or_equiv",
                                       "pdbx_formal_charge", "pdbx_PDB_model_num", "label_entity_id"};
    std::string control;  // the first value that holds one
    auto text = [&control](const cif::Table::Row& row, int n) -> std::string {
      std::string v = row.has2(n) ? cif::as_string(row[n]) : std::string();
      if (control.empty())
        for (char c : v)
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            control = std::string("_atom_site.") + tags[n] + " holds a control character";
            break;
          }
      return v;
    };
    auto either = [&](const cif::Table::Row& row, int a, int b) { return row.has2(a) ? text(row, a) : text(row, b); };

    // Water entities are never ATOM records, whatever their residue names.
    std::set<std::string> water_entities;
    for (auto row : block->find("_entity.", {"id", "type"}))
      if (cif::as_string(row[1]) == "water") water_entities.insert(cif::as_string(row[0]));
    const bool have_group = t.has_column(kGroup);

    std::set<std::string> models;
    if (t.has_column(kModel))
      for (auto row : t) models.insert(text(row, kModel));
    const bool several = models.size() > 1;
    if (later_models) *later_models = several;

    out.reserve(static_cast<size_t>(t.length()) * 81);
    PdbRecord r;
    std::string model, prev_chain;
    bool open_model = false, chain_has_atom = false, any = false;
    size_t n = 0;
    for (auto row : t) {
      ++n;
      const std::string site = "atom site " + std::to_string(n);
      if (several) {
        const std::string m = text(row, kModel);
        if (m.size() > 4) return fail(site + ": model number " + m + " does not fit the 4 columns of a PDB MODEL record");
        if (!open_model || m != model) {
          if (chain_has_atom) out += "TER\n";
          if (open_model) out += "ENDMDL\n";
          out += "MODEL     " + std::string(m.size() < 4 ? 4 - m.size() : 0, ' ') + m + "\n";
          model = m;
          open_model = true;
          any = false;
          chain_has_atom = false;
        }
      }
      for (int k = 0; k < 3; ++k) {
        r.xyz[k] = row.has2(kX + k) ? cif::as_number(row[kX + k]) : NAN;
        if (!std::isfinite(r.xyz[k])) return fail(site + " has no Cartesian coordinates");
      }
      r.element = upper(text(row, kSymbol));
      const std::string atom = either(row, kAuthAtom, kLabelAtom);
      r.resname = either(row, kAuthComp, kLabelComp);
      r.het = have_group ? upper(text(row, kGroup)) == "HETATM"
                         : !standard_residue(r.resname) || water_entities.count(text(row, kLabelEntity)) > 0;
      r.chain = either(row, kAuthAsym, kLabelAsym);
      r.seq = either(row, kAuthSeq, kLabelSeq);
      for (int k : {kAlt, kIns, kId, kCharge, kModel, kLabelEntity, kLabelAtom, kLabelComp, kLabelAsym, kLabelSeq})
        text(row, k);
      if (!control.empty()) return fail(site + ": " + control);
      if (atom.empty() || atom.size() > 4)
        return fail(site + ": atom name \"" + atom + "\" does not fit the 4 columns of a PDB record");
      if (r.resname.size() > 3)
        return fail(site + ": residue name " + r.resname + " does not fit the 3 columns of a PDB record");
      if (r.chain.size() > 2)
        return fail(site + ": chain " + r.chain + " has more than the 2 characters a PDB record holds");
      if (r.seq.size() > 4)
        return fail(site + ": residue number " + r.seq + " does not fit the 4 columns of a PDB record");
      if (r.element.size() > 2) return fail(site + ": element " + r.element + " has more than 2 characters");
      for (int k = 0; k < 3; ++k)
        if (r.xyz[k] <= -999.9995 || r.xyz[k] >= 9999.9995)
          return fail(site + ": a coordinate that the 8 columns of a PDB record cannot hold");
      r.name = aligned_atom_name(atom, r.element);
      const std::string alt = text(row, kAlt);
      r.altloc = alt.empty() ? ' ' : alt[0];
      const std::string ins = text(row, kIns);
      r.icode = ins.empty() ? ' ' : ins[0];

      if (row.has2(kId)) {
        const std::string id = text(row, kId);
        char* end;
        const long v = strtol(id.c_str(), &end, 10);
        r.serial = *end == '\0' && !id.empty() ? serial_field(v) : id.substr(0, 5);
      } else {
        r.serial = serial_field(static_cast<long>(n));
      }
      r.have_occupancy = row.has2(kOcc);
      if (r.have_occupancy) r.occupancy = cif::as_number(row[kOcc]);
      r.have_b = row.has2(kB);
      if (r.have_b) r.b = cif::as_number(row[kB]);
      r.charge.clear();
      if (row.has2(kCharge)) {
        const int c = cif::as_int(row[kCharge], 0);
        if (c < -9 || c > 9) return fail(site + ": charge " + std::to_string(c) + " does not fit a PDB record");
        if (c != 0) r.charge = std::string(1, static_cast<char>('0' + (c < 0 ? -c : c))) + (c < 0 ? '-' : '+');
      }
      // A chain's end, as PDB files mark it for programs that read one chain.
      if (any && r.chain != prev_chain && chain_has_atom) out += "TER\n";
      if (!any || r.chain != prev_chain) chain_has_atom = false;
      if (!r.het) chain_has_atom = true;
      prev_chain = r.chain;
      any = true;
      append_pdb_record(r, out);
    }
    if (chain_has_atom) out += "TER\n";
    if (open_model) out += "ENDMDL\n";
    out += "END\n";
  } catch (const std::bad_alloc&) {
    return fail("out of memory converting its atom sites");
  } catch (const std::exception& e) {
    std::string msg = e.what();
    if (msg.size() > 300) msg.resize(300);
    return fail("not a readable mmCIF file: " + msg);
  }
  return true;
}

namespace {

void read_structure(const std::string& path, StructureText& st) {
  std::string data;
  bool too_large = false;
  if (path == "-") {
    if (!read_stream(stdin, data, &too_large)) {
      st.error = std::string("cannot read standard input: ") + strerror(errno);
      return;
    }
  } else {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
      st.error = strerror(errno);
      st.cannot_open = true;
      return;
    }
    if (S_ISDIR(sb.st_mode)) {
      st.error = strerror(EISDIR);
      return;
    }
    if (S_ISREG(sb.st_mode) && static_cast<unsigned long long>(sb.st_size) > max_structure_text) {
      st.error = too_large_message();
      return;
    }
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
      st.error = strerror(errno);
      st.cannot_open = true;
      return;
    }
    if (sb.st_size > 0) data.reserve(static_cast<size_t>(sb.st_size));
    const bool ok = read_stream(f, data, &too_large);
    const int err = errno;
    fclose(f);
    if (!ok) {
      st.error = std::string("read error: ") + strerror(err);
      return;
    }
  }
  if (too_large) {
    st.error = too_large_message();
    return;
  }
  if (is_gzip(data)) {
    st.compressed = true;
    std::string plain;
    if (!gunzip(data, plain, &st.error)) return;
    data.swap(plain);
  }
  // Old Mac OS text ends its lines with carriage returns alone; a run of
  // them before a newline is one line end, as the readers take it.
  for (size_t at = data.find('\r'); at != std::string::npos; at = data.find('\r', at)) {
    size_t end = at;
    while (end < data.size() && data[end] == '\r') ++end;
    if (end == data.size() || data[end] != '\n') {
      std::fill(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end), '\n');
      st.lone_cr = true;
    }
    at = end;
  }
  if (std::all_of(data.begin(), data.end(), blank_char)) {
    st.error = st.compressed ? "empty file (after decompressing)" : "empty file";
    return;
  }
  if (is_mmcif(data)) {
    st.format = StructureFormat::mmcif;
    st.model_quality = data.find("\n_ma_qa_metric") != std::string::npos;
    mmcif_to_pdb(data, path, st.text, &st.later_models, &st.error);
  } else {
    st.later_models = pdb_later_models(data);
    st.text.swap(data);
  }
}

}  // namespace

StructureText load_structure(const std::string& path) {
  StructureText st;
  try {
    read_structure(path, st);
  } catch (const std::bad_alloc&) {
    st = StructureText{};
    st.error = "out of memory reading it";
  }
  if (!st.error.empty()) st.text.clear();
  return st;
}

bool is_structure_file_name(std::string_view name) {
  if (ends_with(name, ".gz")) name.remove_suffix(3);
  for (const char* ext : {".pdb", ".ent", ".cif", ".mmcif"})
    if (ends_with(name, ext) && name.size() > strlen(ext)) return true;
  return false;
}

std::vector<std::string> list_files(const std::string& dir, bool (*keep)(std::string_view name)) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? "." : dir, ec);
  if (ec) die("%s: cannot read the directory %s: %s\n", program_name().c_str(), dir.c_str(), ec.message().c_str());
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    if (keep(name) && !e.is_directory(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> list_structure_files(const std::string& dir) { return list_files(dir, is_structure_file_name); }

std::vector<std::string> list_pdb_files(const std::string& dir) {
  return list_files(dir, [](std::string_view name) { return name.size() > 4 && name.substr(name.size() - 4) == ".pdb"; });
}

// ---------------------------------------------------------------- temporary files

namespace {

std::mutex temp_mu;
// Never destroyed: the exit handler may run after static destructors.
std::set<std::string>& temp_paths() {
  static auto* paths = new std::set<std::string>;
  return *paths;
}

void remove_temp_files() {
  std::lock_guard<std::mutex> lock(temp_mu);
  for (const std::string& p : temp_paths()) unlink(p.c_str());
  temp_paths().clear();
}

}  // namespace

TempPdbFile::~TempPdbFile() { remove(); }

TempPdbFile::TempPdbFile(TempPdbFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }

TempPdbFile& TempPdbFile::operator=(TempPdbFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void TempPdbFile::remove() {
  if (path_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(temp_mu);
    unlink(path_.c_str());
    temp_paths().erase(path_);
  }
  // Off the list of paths a signal removes too, should it be there, so that
  // a batch's list does not grow by every query's copies; outside temp_mu,
  // as that list's lock may be held while a copy is made.
  keep_on_signal(path_);
  path_.clear();
}

bool TempPdbFile::create(std::string_view text, const std::string& stem, std::string* why) {
  remove();
  static const bool registered = atexit(remove_temp_files) == 0;
  (void)registered;
  std::string safe;
  for (char c : stem.substr(0, 40))
    safe += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ? c : '_';
  std::string templ = temp_template(safe, ".pdb");
  int fd;
  {
    std::lock_guard<std::mutex> lock(temp_mu);
    fd = mkstemps(templ.data(), 4);
    if (fd >= 0) temp_paths().insert(templ);
  }
  if (fd < 0) {
    if (why) *why = "cannot make a temporary file " + templ + ": " + strerror(errno);
    return false;
  }
  path_ = templ;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (why) *why = "cannot write the temporary file " + templ + ": " + strerror(errno);
      close(fd);
      remove();
      return false;
    }
    done += static_cast<size_t>(w);
  }
  if (close(fd) != 0) {
    if (why) *why = "cannot write the temporary file " + templ + ": " + strerror(errno);
    remove();
    return false;
  }
  return true;
}
