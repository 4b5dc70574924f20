#include "library/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "common/escape.h"
#include "common/file.h"
#include "common/text.h"
#include "app/progress.h"
#include "structure/pdbline.h"
#include "search/descriptor_file.h"
#include "search/template_checksums.h"
#include "app/program.h"
#include "formats/pdb_record.h"
#include "search/redundancy.h"
#include "app/spawn.h"
#include "formats/structure_file.h"
#include "types/restype.h"
#include "common/path.h"
#include "formats/residue_names.h"
#include "library/download.h"
#include "library/provenance.h"
#include "library/sources.h"
#include "library/index.h"

namespace fs = std::filesystem;

namespace {

// Fields of a record that read_atom_records took: it has at least 54 columns.
std::string_view field(const PdbAtom& a, size_t from, size_t n) { return std::string_view(a.line).substr(from - 1, n); }

std::string atom_name(const PdbAtom& a) { return std::string(trim(field(a, 13, 4))); }

// Where a template came from follows the columns that its readers take by
// position, so that they read old and new indexes alike.
const std::string index_header =
    std::string("#template\tsource\tchain\tprotein_residues\tnucleotides\tbinding_residues\t") + provenance_header;

// Every file of the library is first written under a name that cannot be
// guessed, made exclusively and never through a symbolic link, then renamed
// into place, so a link planted in OUTDIR is replaced, never written through.
// Files in the making are listed here for the exit and signal handlers; the
// list changes only while those signals are blocked.
struct PendingFile {
  int dir;
  char name[32];
};
std::vector<PendingFile>& pending() {
  static auto* files = new std::vector<PendingFile>;  // never destroyed: the exit handler may run after
  return *files;
}
std::string interrupted_message;  // written by the signal handler

constexpr const char* temp_prefix = ".rnalib.";

class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

void remove_pending() {
  for (const PendingFile& f : pending()) unlinkat(f.dir, f.name, 0);
  pending().clear();
}

void on_signal(int sig) {
  for (const PendingFile& f : pending()) unlinkat(f.dir, f.name, 0);
  remove_download_temps();
  if (write(STDERR_FILENO, interrupted_message.data(), interrupted_message.size()) < 0) {
  }
  _exit(128 + sig);
}

// A new file in dir, mode 0666 less the umask, listed as pending.
FILE* create_temp(int dir, const std::string& shown_dir, std::string& name) {
  static std::mt19937_64 gen(std::random_device{}() ^ (static_cast<uint64_t>(getpid()) << 32));
  static const bool registered = atexit(remove_pending) == 0;
  (void)registered;
  for (int tries = 0; tries < 100; ++tries) {
    PendingFile f;
    f.dir = dir;
    snprintf(f.name, sizeof f.name, "%s%016llx", temp_prefix, static_cast<unsigned long long>(gen()));
    int fd;
    {
      SignalsBlocked blocked;
      fd = openat(dir, f.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) pending().push_back(f);
    }
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    name = f.name;
    FILE* out = fdopen(fd, "w");
    if (!out) die("%s: cannot write in %s: %s\n", program_name().c_str(), shown_dir.c_str(), strerror(errno));
    return out;
  }
  die("%s: cannot make a file in %s: %s\n", program_name().c_str(), shown_dir.c_str(), strerror(errno));
}

void close_temp(FILE* f, const std::string& shown_path) {
  if (ferror(f) | fclose(f))
    die("%s: cannot write %s: %s\n", program_name().c_str(), shown_path.c_str(), strerror(errno));
}

// A directory of the library, opened without following a link.
struct LibDir {
  int fd = -1;
  std::string shown;  // as messages name it, with its trailing slash
};

// Every record through one formatter, numbered from 1 in each file, so that
// a complex gives the same library from PDB and from mmCIF.
std::string records_text(const Complex& c, const std::vector<int>& atoms) {
  std::string out;
  out.reserve(atoms.size() * 81);
  int serial = 0;
  for (int i : atoms) append_pdb_record(c.atoms[i].line, ++serial % 100000, out);
  return out;
}

// Writes text into dir under a temporary name, which it returns; the caller
// renames it into place.
std::string write_temp(const LibDir& dir, const std::string& name, const std::string& text) {
  std::string temp;
  FILE* f = create_temp(dir.fd, dir.shown, temp);
  fwrite(text.data(), 1, text.size(), f);
  close_temp(f, dir.shown + name);
  return temp;
}

// The source path as one TSV field.
std::string tsv_field(std::string s) {
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = '?';
  return s;
}

// Rows of an earlier run stay unless a template of the same name is rewritten.
std::map<std::string, std::string> read_index(const LibDir& root) {
  std::map<std::string, std::string> rows;
  // Not waited on when it is a FIFO.
  const int fd = openat(root.fd, "index.tsv", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return rows;
    die("%s: cannot read %sindex.tsv: %s\n", program_name().c_str(), root.shown.c_str(),
        errno == ELOOP ? "a symbolic link; the index is not read or written through one" : strerror(errno));
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    die("%s: cannot read %sindex.tsv: not a regular file\n", program_name().c_str(), root.shown.c_str());
  }
  FILE* f = fdopen(fd, "r");
  if (!f) die("%s: cannot read %sindex.tsv: %s\n", program_name().c_str(), root.shown.c_str(), strerror(errno));
  std::string line, why;
  // A row that is not one would be carried into every index written after.
  for (int lineno = 1; read_line(f, line); ++lineno) {
    line = std::string(chomp(line));
    if (line.empty() || line[0] == '#') continue;
    IndexRow row;
    if (!parse_index_row(line, row, &why))
      die("%s: %sindex.tsv line %d is not a row of the index (%s): %s; mend or remove it\n", program_name().c_str(),
          root.shown.c_str(), lineno, why.c_str(), escape_name(line).c_str());
    rows[row.name] = line;
  }
  const bool bad = ferror(f);
  fclose(f);
  if (bad) die("%s: cannot read %sindex.tsv: %s\n", program_name().c_str(), root.shown.c_str(), strerror(errno));
  return rows;
}

// The index as a pending file of the root.
std::string write_index(const LibDir& root, const std::map<std::string, std::string>& rows) {
  std::string temp;
  FILE* f = create_temp(root.fd, root.shown, temp);
  fprintf(f, "%s\n", index_header.c_str());
  for (const auto& [name, row] : rows) fprintf(f, "%s\n", row.c_str());
  close_temp(f, root.shown + "index.tsv");
  return temp;
}

void write_all(int fd, const std::string& text, const std::string& shown_path) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("%s: cannot write %s: %s\n", program_name().c_str(), shown_path.c_str(), strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// A subdirectory of the library: made when it is not there, refused when it
// is a symbolic link or no directory.
LibDir open_subdir(const LibDir& root, const char* sub) {
  LibDir d;
  d.shown = root.shown + sub + "/";
  if (mkdirat(root.fd, sub, 0777) != 0 && errno != EEXIST)
    die("%s: cannot make the directory %s: %s\n", program_name().c_str(), d.shown.c_str(), strerror(errno));
  d.fd = openat(root.fd, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (d.fd < 0)
    die("%s: cannot write into %s: %s\n", program_name().c_str(), d.shown.c_str(),
        errno == ELOOP || errno == ENOTDIR ? "not a directory of the library (a symbolic link or a file)"
                                           : strerror(errno));
  return d;
}

// Files of a run that was killed before it could remove them.
void remove_stale_temps(const LibDir& d) {
  const int fd = dup(d.fd);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (fd >= 0) close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* e = readdir(dir))
    if (strncmp(e->d_name, temp_prefix, strlen(temp_prefix)) == 0) stale.push_back(e->d_name);
  closedir(dir);
  for (const std::string& name : stale) unlinkat(d.fd, name.c_str(), 0);
}

struct LibraryRun {
  LibDir root, protein, rna;
  long name_max = 255;  // the longest file name the library's file system takes
  bool dna_as_rna = false;
  std::map<std::string, std::string> rows;     // index rows by template name
  std::map<std::string, std::string> written;  // template name -> source, this run
  int nwritten = 0, nfiles_used = 0;
  // The journal of this run's changes to the index, open for appending:
  // rewriting the index for every complex would cost the square of the
  // library's size.
  int journal_fd = -1;
  bool index_exists = false;
  std::set<std::string> changed;  // templates written or removed by this run
  size_t nremoved = 0;
  const LibraryOptions* options = nullptr;
};

// One complex to take: a file given, or an entry of the PDB.
struct Input {
  std::string path;
  std::string entry;  // the identifier for an entry; "" for a file given
  bool mirrored = false;
  const std::string& shown() const { return entry.empty() ? path : entry; }
};

// What became of an input.
struct Outcome {
  enum Kind { written, skipped, unreadable } kind = skipped;
  std::string why;
};

// What the file says of its origin; an mmCIF file is read once more for it,
// the PDB text that the library is built from holding none of it.
EntryInfo file_entry_info(const std::string& path, const StructureText& st) {
  if (st.format == StructureFormat::pdb) return pdb_entry_info(st.text);
  if (path == "-") return {};
  std::string bytes, text;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream whole;
  whole << in.rdbuf();
  bytes = std::move(whole).str();
  if (is_gzip(bytes) && !gunzip(bytes, text, nullptr)) return {};
  return mmcif_entry_info(is_gzip(bytes) ? text : bytes);
}

bool method_kept(const std::vector<std::string>& methods, const std::string& method) {
  if (methods.empty()) return true;
  std::string m = method;
  for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& want : methods)
    if (m.find(upper_id(want)) != std::string::npos) return true;
  return false;
}

// Why the selection leaves a complex out, "" when it keeps it.
std::string left_out_by(const LibraryOptions& o, const EntryInfo& e, int nnucleotides) {
  char buf[160];
  if (o.max_resolution > 0 && e.resolution <= 0) return "no resolution recorded (--max-resolution)";
  if (o.max_resolution > 0 && e.resolution > o.max_resolution) {
    snprintf(buf, sizeof buf, "resolution %.2f A, above --max-resolution %.2f", e.resolution, o.max_resolution);
    return buf;
  }
  if (!method_kept(o.methods, e.method))
    return "method " + (e.method.empty() ? std::string("not recorded") : e.method) + ", not one of --method";
  if (nnucleotides < o.min_rna) {
    snprintf(buf, sizeof buf, "%d nucleotides, fewer than --min-rna %d", nnucleotides, o.min_rna);
    return buf;
  }
  return "";
}

void put_in_place(const LibDir& d, const std::string& temp, const std::string& name) {
  if (renameat(d.fd, temp.c_str(), d.fd, name.c_str()) != 0)
    die("%s: cannot write %s%s: %s\n", program_name().c_str(), d.shown.c_str(), name.c_str(), strerror(errno));
}

void append_journal(LibraryRun& run, const std::string& changes) {
  if (run.journal_fd < 0) {
    // Readers take the journal as changes to an index: the first run of a
    // library puts an empty one in place before it.
    if (!run.index_exists) {
      put_in_place(run.root, write_index(run.root, {}), "index.tsv");
      run.index_exists = true;
    }
    run.journal_fd = openat(run.root.fd, journal_file_name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (run.journal_fd < 0)
      die("%s: cannot write %s%s: %s\n", program_name().c_str(), run.root.shown.c_str(), journal_file_name,
          errno == ELOOP ? "a symbolic link; the journal is not written through one" : strerror(errno));
  }
  write_all(run.journal_fd, changes, run.root.shown + journal_file_name);
}

// The files of one complex go into place together with the journal's lines
// that list them, the files first; a signal waits until they are.
void commit(LibraryRun& run, const std::vector<std::array<std::string, 3>>& files,
            const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string changes;
  for (const auto& [name, row] : rows) {
    run.rows[name] = row;
    run.changed.insert(name);
    changes += "+\t" + row + "\n";
  }
  SignalsBlocked blocked;
  // The RNA first: rnaalign takes a template by its protein file.
  for (const auto& [name, protein_temp, rna_temp] : files) {
    put_in_place(run.rna, rna_temp, name);
    put_in_place(run.protein, protein_temp, name);
  }
  append_journal(run, changes);
  pending().clear();
}

// A template leaves the index before its files go, so that no reader finds
// a row without them; the protein file first, by which rnaalign takes it.
void remove_template(LibraryRun& run, const std::string& name) {
  SignalsBlocked blocked;
  append_journal(run, "-\t" + name + "\n");
  run.rows.erase(name);
  run.changed.insert(name);
  const std::string file = name + ".pdb";
  for (const LibDir* d : {&run.protein, &run.rna})
    if (unlinkat(d->fd, file.c_str(), 0) != 0 && errno != ENOENT)
      die("%s: cannot remove %s%s: %s\n", program_name().c_str(), d->shown.c_str(), file.c_str(), strerror(errno));
  pending().clear();
}

// The journal folded into the index (sorted by name, one row per template)
// and then removed: a run killed between the two leaves a journal whose
// changes the index already holds, which are made again to the same effect.
// Its unfinished last line is dropped with it.
void fold_journal(LibraryRun& run, bool rewrite) {
  if (run.journal_fd >= 0) close(run.journal_fd);
  run.journal_fd = -1;
  SignalsBlocked blocked;
  if (rewrite) {
    put_in_place(run.root, write_index(run.root, run.rows), "index.tsv");
    run.index_exists = true;
  }
  pending().clear();
  if (unlinkat(run.root.fd, journal_file_name, 0) != 0 && errno != ENOENT)
    die("%s: cannot remove %s%s: %s\n", program_name().c_str(), run.root.shown.c_str(), journal_file_name,
        strerror(errno));
}

// The changes a killed run left in its journal, made to the rows read from
// the index; true when there was a journal.
bool replay_journal(LibraryRun& run) {
  const int fd = openat(run.root.fd, journal_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    die("%s: cannot read %s%s: %s\n", program_name().c_str(), run.root.shown.c_str(), journal_file_name,
        errno == ELOOP ? "a symbolic link; the journal is not read through one" : strerror(errno));
  }
  struct stat st;
  std::string text;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    die("%s: cannot read %s%s: not a regular file\n", program_name().c_str(), run.root.shown.c_str(),
        journal_file_name);
  }
  char buf[1 << 16];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("%s: cannot read %s%s: %s\n", program_name().c_str(), run.root.shown.c_str(), journal_file_name,
                   strerror(errno));
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  std::vector<JournalChange> changes;
  std::string why;
  if (!parse_journal(text, changes, &why))
    die("%s: %s%s %s; mend or remove it\n", program_name().c_str(), run.root.shown.c_str(), journal_file_name,
        why.c_str());
  for (const JournalChange& c : changes) {
    if (c.removed) run.rows.erase(c.name);
    else run.rows[c.name] = c.row;
  }
  return true;
}

// A file of the library's root into place at once.
void install(const LibDir& root, const std::string& name, const std::string& text) {
  const std::string temp = write_temp(root, name, text);
  SignalsBlocked blocked;
  if (renameat(root.fd, temp.c_str(), root.fd, name.c_str()) != 0)
    die("%s: cannot write %s%s: %s\n", program_name().c_str(), root.shown.c_str(), name.c_str(), strerror(errno));
  pending().clear();
}

// The longest template name whose file fits the file system.
size_t longest_name(const LibraryRun& run) { return static_cast<size_t>(run.name_max) - 4; }

// A message of the run, through the progress line when that is shown.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string text(buf, std::min<size_t>(n < 0 ? 0 : static_cast<size_t>(n), sizeof buf - 1));
  if (n >= static_cast<int>(sizeof buf)) {
    text.resize(static_cast<size_t>(n));
    va_start(ap, fmt);
    vsnprintf(text.data(), text.size() + 1, fmt, ap);
    va_end(ap);
  }
  terminal_progress().message(text);
}

// The templates of one input into the library.
Outcome add_complex(LibraryRun& run, const Input& in) {
  const char* prog = program_name().c_str();
  const std::string& path = in.path;
  const std::string shown = in.shown();
  // The mirror's entries without both protein and RNA are most of it: they are counted, not named.
  auto skip = [&](const std::string& why, Outcome::Kind kind = Outcome::skipped) {
    if (!in.mirrored || kind != Outcome::skipped || (why != "no protein residue" && !starts_with(why, "no RNA residue")))
      say("%s: %s: %s; skipped\n", prog, shown.c_str(), why.c_str());
    return Outcome{kind, why};
  };
  std::error_code ec;
  if (path != "-" && fs::is_directory(path, ec)) {
    say("%s: %s: a directory, not a structure file; skipped\n", prog, path.c_str());
    return {Outcome::unreadable, "a directory"};
  }
  // Every template name holds the stem and at least "_" and a chain.
  const std::string stem = in.entry.empty() ? safe_name(file_stem(path)) : in.entry;
  if (stem.size() + 2 > longest_name(run)) {
    say("%s: %s: a template name of %zu or more characters, more than the %zu a file name here holds with .pdb; skipped\n",
            prog, path.c_str(), stem.size() + 2, longest_name(run));
    return {Outcome::skipped, "name too long"};
  }
  const StructureText st = load_structure(path);
  std::string why = st.cannot_open ? "cannot open: " + st.error : st.error;
  Complex c;
  if (!st || !read_atom_records(st.text, c, &why)) return skip(why, Outcome::unreadable);
  LibComplex lc = make_templates(c, in.entry.empty() ? file_stem(path) : in.entry, run.dna_as_rna);
  if (!lc.error.empty()) return skip(lc.error);
  const EntryInfo info = file_entry_info(path, st);
  if (const std::string why = left_out_by(*run.options, info, lc.nnucleotides); !why.empty()) return skip(why);
  for (const LibTemplate& t : lc.templates)
    if (t.name.size() > longest_name(run)) {
      say("%s: %s: template name %s of %zu characters, more than the %zu a file name here holds with .pdb; skipped\n",
              prog, path.c_str(), t.name.c_str(), t.name.size(), longest_name(run));
      return {Outcome::skipped, "name too long"};
    }
  if (lc.ndna_left_out > 0)
    say("%s: %s: %d DNA residues left out (--dna-as-rna takes DNA as RNA)\n", prog, shown.c_str(),
            lc.ndna_left_out);
  for (const std::string& n : lc.notes) say("%s: %s: %s\n", prog, shown.c_str(), n.c_str());
  std::string rna;  // the same file for every template
  std::vector<std::array<std::string, 3>> files;  // file name, its protein and RNA in the making
  std::vector<std::pair<std::string, std::string>> rows;
  for (const LibTemplate& t : lc.templates) {
    auto [it, fresh] = run.written.try_emplace(t.name, path);
    if (!fresh) {
      say("%s: %s: template %s was already written from %s; chain %s left out\n", prog, shown.c_str(),
              t.name.c_str(), it->second.c_str(), t.chain.c_str());
      continue;
    }
    const std::string file = t.name + ".pdb";
    if (rna.empty()) rna = records_text(c, lc.rna);
    std::string protein_temp = write_temp(run.protein, file, records_text(c, t.atoms));
    std::string rna_temp = write_temp(run.rna, file, rna);
    files.push_back({file, std::move(protein_temp), std::move(rna_temp)});
    rows.emplace_back(t.name, t.name + "\t" + tsv_field(path) + "\t" + tsv_field(t.chain) + "\t" +
                                  std::to_string(t.nresidues) + "\t" + std::to_string(lc.nnucleotides) + "\t" +
                                  tsv_field(t.binding) + "\t" + provenance_columns(info));
  }
  if (files.empty()) return {Outcome::skipped, "every template already written"};
  commit(run, files, rows);
  run.nwritten += static_cast<int>(files.size());
  ++run.nfiles_used;
  return {Outcome::written, ""};
}

}  // namespace

namespace {

// The identifiers asked for, checked, in upper case and each once, in the
// order given: --pdb, the lists, then the search service's answer.
std::vector<std::string> wanted_entries(const LibraryOptions& o, const FetchOptions& f) {
  const char* prog = program_name().c_str();
  std::vector<std::string> ids;
  for (const std::string& id : o.pdb_ids) {
    if (!valid_pdb_id(id))
      die("%s: --pdb %s: not a PDB identifier (4 characters: a digit, then 3 letters or digits)\n", prog,
          escape_name(id).c_str());
    ids.push_back(upper_id(id));
  }
  for (const std::string& list : o.pdb_lists)
    for (std::string& id : read_id_list(list)) ids.push_back(std::move(id));
  if (o.pdb_search) {
    Fetcher fetcher;
    std::string body;
    const FetchResult r = fetcher.fetch(o.search_url, body, f, {}, protein_rna_query());
    std::vector<std::string> found;
    std::string why;
    if (!r.ok) die("%s: the search service %s: %s\n", prog, o.search_url.c_str(), r.error.c_str());
    if (!parse_search_answer(body, found, &why))
      die("%s: the search service %s: %s\n", prog, o.search_url.c_str(), why.c_str());
    fprintf(stderr, "%s: the search service names %zu protein-RNA entries\n", prog, found.size());
    for (std::string& id : found) ids.push_back(std::move(id));
  }
  std::set<std::string> seen;
  std::vector<std::string> once;
  for (std::string& id : ids)
    if (seen.insert(id).second) once.push_back(std::move(id));
  return once;
}

// What a run of entries came to, for the summary and library.json.
struct EntryCounts {
  size_t asked = 0, fetched = 0, reused = 0, mirrored = 0, written = 0, skipped = 0, without_rna = 0;
  std::vector<std::string> failed;  // "1ABC (why)"
};

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + json_string(items[i]);
  return out + "]";
}

// The library's description of itself: what it holds (from its index) and
// where the last run took it from.
std::string description_json(const LibraryOptions& o, const LibraryRun& run, const EntryCounts& n,
                             size_t nfiles) {
  std::set<std::string> sources, entries;
  for (const auto& [name, row] : run.rows) {
    const std::vector<std::string> f = split_at(row, '\t');
    if (f.size() > 1) sources.insert(f[1]);
    if (f.size() > 6 && f[6] != "-") entries.insert(f[6]);
  }
  const time_t now = time(nullptr);
  tm utc{};
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &utc));
  auto opt = [](bool have, const std::string& s) { return have ? json_string(s) : std::string("null"); };
  const bool fetching = n.asked > 0;
  std::string j = "{\n";
  j += "  \"program\": \"rnalib\",\n";
  j += "  \"version\": " + json_string(project_version()) + ",\n";
  j += "  \"commit\": " + json_string(project_commit()) + ",\n";
  j += "  \"date\": " + json_string(date) + ",\n";
  j += "  \"templates\": " + std::to_string(run.rows.size()) + ",\n";
  j += "  \"complexes\": " + std::to_string(sources.size()) + ",\n";
  j += "  \"pdb_entries\": " + std::to_string(entries.size()) + ",\n";
  j += "  \"last_run\": {\n";
  j += "    \"files\": " + std::to_string(nfiles) + ",\n";
  j += "    \"pdb_ids\": " + std::to_string(o.pdb_ids.size()) + ",\n";
  j += "    \"pdb_lists\": " + json_list(o.pdb_lists) + ",\n";
  j += "    \"search\": " + opt(o.pdb_search, o.search_url) + ",\n";
  j += "    \"server\": " + opt(fetching, o.pdb_url) + ",\n";
  j += "    \"cache\": " + opt(fetching, o.cache) + ",\n";
  j += "    \"mirror\": " + opt(!o.mirror.empty(), o.mirror) + ",\n";
  j += "    \"entries_asked\": " + std::to_string(n.asked) + ",\n";
  j += "    \"fetched\": " + std::to_string(n.fetched) + ",\n";
  j += "    \"reused_from_cache\": " + std::to_string(n.reused) + ",\n";
  j += "    \"mirror_entries\": " + std::to_string(n.mirrored) + ",\n";
  j += "    \"entries_with_templates\": " + std::to_string(n.written) + ",\n";
  j += "    \"entries_skipped\": " + std::to_string(n.skipped) + ",\n";
  j += "    \"entries_failed\": " + json_list(n.failed) + ",\n";
  j += "    \"update\": " + std::string(o.update ? "true" : "false") + ",\n";
  j += "    \"templates_written\": " + std::to_string(run.nwritten) + ",\n";
  j += "    \"templates_removed\": " + std::to_string(run.nremoved) + ",\n";
  char sel[64] = "null";
  if (o.max_resolution > 0) snprintf(sel, sizeof sel, "%.2f", o.max_resolution);
  j += "    \"selection\": {\"max_resolution\": " + std::string(sel) + ", \"methods\": " + json_list(o.methods) +
       ", \"min_rna\": " + std::to_string(o.min_rna) + ", \"dna_as_rna\": " + (o.dna_as_rna ? "true" : "false") +
       "}\n";
  j += "  }\n}\n";
  return j;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

void print_entry_summary(const EntryCounts& n) {
  std::string line = std::to_string(n.fetched) + " fetched, " + std::to_string(n.reused) + " reused from the cache";
  if (n.mirrored > 0) line += ", " + std::to_string(n.mirrored) + " read from the mirror";
  line += "; " + std::to_string(n.written) + " gave templates, " + std::to_string(n.skipped) + " skipped";
  if (n.without_rna > 0) line += " (" + std::to_string(n.without_rna) + " without both protein and RNA)";
  line += ", " + std::to_string(n.failed.size()) + " failed";
  terminal_progress().message(program_name() + ": entries: " + line + "\n");
}

// What an update's sources name: entries of the PDB by identifier, files by
// the path given. A template is of an entry when its row names the entry and
// its name is the entry's (as rnalib names the templates of entries), else
// of its source file.
struct Named {
  std::set<std::string> entries, files;
  bool names(const IndexRow& r) const {
    if (!r.entry.empty() && starts_with(r.name, r.entry + "_") && entries.count(r.entry)) return true;
    return files.count(r.source) > 0;
  }
};

std::vector<IndexRow> parsed_rows(const std::map<std::string, std::string>& rows) {
  std::vector<IndexRow> out;
  out.reserve(rows.size());
  for (const auto& [name, line] : rows) parse_index_row(line, out.emplace_back(), nullptr);
  return out;
}

// The entries and files of the sources that the library holds, and the
// templates of complexes that the sources no longer name.
void split_rows(const std::vector<IndexRow>& rows, const Named& named, std::set<std::string>* have_entries,
                std::set<std::string>* have_files, std::vector<std::string>* withdrawn) {
  for (const IndexRow& r : rows) {
    if (!named.names(r)) {
      if (withdrawn) withdrawn->push_back(r.name);
      continue;
    }
    if (have_entries && !r.entry.empty() && starts_with(r.name, r.entry + "_") && named.entries.count(r.entry))
      have_entries->insert(r.entry);
    if (have_files && named.files.count(r.source)) have_files->insert(r.source);
  }
}

}  // namespace

int build_library(const LibraryOptions& o) {
  const char* prog = program_name().c_str();
  // The entries are had before the library is touched: a download that
  // fails then leaves it as it was.
  interrupted_message = std::string(prog) + ": interrupted; the cache keeps the entries fetched so far, nothing is "
                        "written to " + o.outdir + "\n";
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  const FetchOptions fetch{o.timeout, o.retries, o.retry_wait};
  EntryCounts n;
  std::vector<std::string> ids = wanted_entries(o, fetch);
  std::vector<MirrorEntry> mirror;
  if (!o.mirror.empty()) {
    mirror = scan_mirror(o.mirror);
    fprintf(stderr, "%s: the mirror %s holds %zu entries\n", prog, o.mirror.c_str(), mirror.size());
  }
  Named named;
  std::vector<std::string> files = o.inputs;
  if (o.update) {
    // What the library holds is read before anything is fetched, so that
    // only what it lacks is; it is read again under the lock below.
    const std::string index = join_path(o.outdir, "index.tsv");
    if (access(index.c_str(), F_OK) != 0)
      die("%s: --update %s: not a library (no index.tsv); build it first without --update\n", prog,
          o.outdir.c_str());
    named.entries.insert(ids.begin(), ids.end());
    for (const MirrorEntry& e : mirror) named.entries.insert(e.id);
    named.files.insert(o.inputs.begin(), o.inputs.end());
    std::set<std::string> have_entries, have_files;
    split_rows(read_library_index(o.outdir), named, &have_entries, &have_files, nullptr);
    auto lacking = [&](auto& v, auto have) { v.erase(std::remove_if(v.begin(), v.end(), have), v.end()); };
    lacking(ids, [&](const std::string& id) { return have_entries.count(id) > 0; });
    lacking(mirror, [&](const MirrorEntry& e) { return have_entries.count(e.id) > 0; });
    lacking(files, [&](const std::string& f) { return have_files.count(f) > 0; });
    fprintf(stderr, "%s: update: %zu entries and %zu files of the sources are in the library; %zu entries and %zu files to add\n",
            prog, have_entries.size(), have_files.size(), ids.size() + mirror.size(), files.size());
  }
  std::vector<Input> inputs;
  for (const std::string& path : files) inputs.push_back({path, "", false});
  n.asked = ids.size();
  if (!ids.empty()) {
    const DownloadOptions d{o.cache, o.pdb_url, o.jobs, fetch};
    for (EntryFile& f : download_entries(ids, d)) {
      if (f.state == EntryFile::failed) n.failed.push_back(f.id + " (" + f.error + ")");
      else inputs.push_back({std::move(f.path), f.id, false});
      n.fetched += f.state == EntryFile::fetched;
      n.reused += f.state == EntryFile::reused;
    }
    if (!n.failed.empty() && !o.keep_going) {
      print_entry_summary(n);
      die("%s: %zu of %zu entries could not be had: %s; nothing written to %s (the cache keeps what was fetched for "
          "the next run; --keep-going builds the library from the others)\n",
          prog, n.failed.size(), ids.size(), joined(n.failed).c_str(), o.outdir.c_str());
    }
  }
  for (const MirrorEntry& e : mirror) inputs.push_back({e.path, e.id, true});
  n.mirrored = mirror.size();

  LibraryRun run;
  run.dna_as_rna = o.dna_as_rna;
  run.options = &o;
  std::error_code ec;
  fs::create_directories(o.outdir, ec);
  if (ec) die("%s: cannot make the directory %s: %s\n", prog, o.outdir.c_str(), ec.message().c_str());
  run.root.shown = o.outdir.empty() || o.outdir.back() == '/' ? o.outdir : o.outdir + "/";
  run.root.fd = open(o.outdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run.root.fd < 0) die("%s: cannot open the directory %s: %s\n", prog, o.outdir.c_str(), strerror(errno));

  // One run at a time: two would each rewrite the index from what they read.
  const int lock = openat(run.root.fd, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (lock < 0) die("%s: cannot open %s.lock: %s\n", prog, run.root.shown.c_str(), strerror(errno));
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      die("%s: %s is being written by another rnalib run (it holds %s.lock); nothing written\n", prog,
          o.outdir.c_str(), run.root.shown.c_str());
    die("%s: cannot lock %s.lock: %s\n", prog, run.root.shown.c_str(), strerror(errno));
  }

  run.protein = open_subdir(run.root, "protein");
  run.rna = open_subdir(run.root, "rna");
  const long name_max = fpathconf(run.protein.fd, _PC_NAME_MAX);
  if (name_max > 4) run.name_max = std::min(name_max, 4096L);
  for (const LibDir* d : {&run.root, &run.protein, &run.rna}) remove_stale_temps(*d);
  run.rows = read_index(run.root);
  run.index_exists = faccessat(run.root.fd, "index.tsv", F_OK, AT_SYMLINK_NOFOLLOW) == 0;
  if (replay_journal(run)) {
    fprintf(stderr, "%s: %s%s: the changes of a run that did not finish are taken into the index\n", prog,
            run.root.shown.c_str(), journal_file_name);
    fold_journal(run, run.index_exists || !run.rows.empty());
  }
  if (o.update) {
    std::vector<std::string> withdrawn;
    const std::vector<IndexRow> rows = parsed_rows(run.rows);
    split_rows(rows, named, nullptr, nullptr, &withdrawn);
    for (const std::string& name : withdrawn) remove_template(run, name);
    run.nremoved = withdrawn.size();
    // Files without a row are those of a removal that a killed run left
    // unfinished: no build from the same sources would hold them.
    for (const char* sub : {"protein", "rna"})
      for (const std::string& file : list_pdb_files(join_path(o.outdir, sub)))
        if (!run.rows.count(file.substr(0, file.size() - 4))) remove_template(run, file.substr(0, file.size() - 4));
    if (run.nremoved > 0)
      fprintf(stderr, "%s: update: %zu templates removed, their complexes no longer named by the sources\n", prog,
              run.nremoved);
    for (const IndexRow& r : rows)
      if (run.rows.count(r.name)) run.written.emplace(r.name, r.source);
  }

  {
    SignalsBlocked blocked;
    interrupted_message =
        std::string(prog) + ": interrupted; the library holds the templates of the complexes done before\n";
  }

  Progress& progress = terminal_progress();
  const bool entries = n.asked > 0 || n.mirrored > 0;
  if (entries) progress.begin({"reading entries", inputs.size(), true, true, true});
  for (const Input& in : inputs) {
    const Outcome r = add_complex(run, in);
    if (in.entry.empty()) continue;
    progress.advance(r.kind == Outcome::unreadable);
    if (r.kind == Outcome::written) ++n.written;
    else if (r.kind == Outcome::unreadable) n.failed.push_back(in.entry + " (" + r.why + ")");
    else ++n.skipped;
    if (r.kind == Outcome::skipped && (r.why == "no protein residue" || starts_with(r.why, "no RNA residue")))
      ++n.without_rna;
  }
  if (entries) progress.end();
  fold_journal(run, !run.changed.empty());
  if (entries) print_entry_summary(n);
  fprintf(stderr, "%s: %d templates written to %s from %d of %zu files\n", prog, run.nwritten, o.outdir.c_str(),
          run.nfiles_used, inputs.size());
  if (o.update && !run.changed.empty() && run.rows.empty()) die("%s: the update leaves no template\n", prog);
  if (!o.update && run.nwritten == 0) die("%s: no template written\n", prog);
  if (std::string why; o.update ? !update_descriptor_file(o.outdir, run.changed, &why)
                                : !write_descriptor_file(o.outdir, &why))
    die("%s: %s\n", prog, why.c_str());
  size_t ncopies = 0, ngroups = 0;
  bool regrouped = false;
  install(run.root, groups_file_name,
          o.update ? update_groups_text(o.outdir, run.changed, &ncopies, &ngroups, &regrouped)
                   : library_groups_text(o.outdir, &ncopies, &ngroups));
  if (o.update && regrouped && !run.changed.empty())
    fprintf(stderr, "%s: update: a new representative or one removed: every template grouped again\n", prog);
  if (ncopies > 0)
    fprintf(stderr, "%s: %zu templates are near-identical copies of %zu others; %s%s groups them\n", prog, ncopies,
            ngroups, run.root.shown.c_str(), groups_file_name);
  install(run.root, "library.json", description_json(o, run, n, o.inputs.size()));
  {
    std::vector<std::string> names;
    for (const auto& row : run.rows) names.push_back(row.first);
    install(run.root, checksum_cache_name, checksum_cache_text(o.outdir, names));
  }
  if (!n.failed.empty() && !o.keep_going)
    die("%s: %zu entries could not be read: %s; the library holds the others\n", prog, n.failed.size(),
        joined(n.failed).c_str());
  if (!n.failed.empty()) fprintf(stderr, "%s: left out, as --keep-going asks: %s\n", prog, joined(n.failed).c_str());
  return finish_output();
}



bool read_atom_records(std::string_view text, Complex& c, std::string* why) {
  c.atoms.clear();
  c.res.clear();
  std::string prev_key;
  bool have_prev = false;
  int lineno = 0, models = 0;
  c.atoms.reserve(text.size() / 81);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 6) == "ENDMDL") break;
    if (line.substr(0, 6) == "MODEL " || line == "MODEL") {
      if (++models > 1) break;
      continue;
    }
    if (line.substr(0, 4) != "ATOM") continue;
    PdbAtom a;
    a.line = line;
    int got = 0;
    if (line.size() >= 54) {
      // Free format from column 31, as the other readers take it: numbers that
      // touch still separate at the sign.
      char buf[256];
      std::string long_line;
      const std::string_view rest = line.substr(30);
      const char* p = buf;
      if (rest.size() < sizeof buf) {
        memcpy(buf, rest.data(), rest.size());
        buf[rest.size()] = '\0';
      } else {
        long_line = rest;
        p = long_line.c_str();
      }
      for (; got < 3; ++got)
        if (!read_number(p, a.xyz[got]) || !std::isfinite(a.xyz[got])) break;
    }
    if (got < 3) {
      if (why) *why = "line " + std::to_string(lineno) + ": ATOM record without three coordinates in columns 31-54";
      return false;
    }
    a.heavy = line[12] != 'H' && line[13] != 'H';
    const std::string_view key = line.substr(17, 10);
    if (!have_prev || key != prev_key) {
      PdbResidue r;
      r.name = trim(line.substr(17, 3));
      if (line[20] != ' ') r.chain += line[20];
      r.chain += line[21];
      r.first = static_cast<int>(c.atoms.size());
      c.res.push_back(std::move(r));
    }
    a.res = static_cast<int>(c.res.size()) - 1;
    ++c.res.back().natom;
    prev_key = key;
    c.atoms.push_back(std::move(a));
    have_prev = true;
  }
  return true;
}

std::string safe_name(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '_' || ch == '+' || ch == '-';
    if (!ok) ch = '_';
  }
  if (out.empty()) out.assign(1, '_');
  return out;
}

namespace {

// Renames a DNA residue A, C, G or U in its records; a thymine's methyl is
// marked to drop.
void take_dna_as_rna(Complex& c, PdbResidue& r, std::vector<bool>& dropped) {
  const bool thymine = r.name == "DT" || r.name == "T";
  r.name = thymine ? "U" : r.name.substr(r.name.size() - 1);
  for (int i = r.first; i < r.first + r.natom; ++i) {
    std::string& line = c.atoms[i].line;
    line.replace(17, 3, "  " + r.name);
    const std::string an = atom_name(c.atoms[i]);
    if (thymine && (an == "C7" || an == "C5M" || an == "H71" || an == "H72" || an == "H73")) dropped[i] = true;
  }
}

// Sugar atoms of old files: O5* for O5'.
void current_sugar_names(Complex& c, const PdbResidue& r) {
  for (int i = r.first; i < r.first + r.natom; ++i)
    for (size_t k = 12; k < 16; ++k)
      if (c.atoms[i].line[k] == '*') c.atoms[i].line[k] = '\'';
}

// Marks the nucleotides and the DNA, counting the DNA left out; returns which
// atoms are dropped.
std::vector<bool> classify_residues(Complex& c, bool dna_as_rna, LibComplex& out) {
  DnaChains chains;
  for (const PdbAtom& a : c.atoms) chains.add(a.line);
  std::vector<bool> dropped(c.atoms.size(), false);
  for (PdbResidue& r : c.res) {
    if (r.name.empty() || r.name.size() > 2) continue;
    r.kind = PdbResidue::nucleotide;
    const bool dna = r.natom > 0 && chains.dna(c.atoms[r.first].line);
    if (dna && !dna_as_rna) {
      r.kind = PdbResidue::dna;
      ++out.ndna_left_out;
      continue;
    }
    if (dna) take_dna_as_rna(c, r, dropped);
    current_sugar_names(c, r);
  }
  return dropped;
}

// Takes the RNA records into out and their heavy atoms into the grid; says
// why the complex gives no template when it lacks protein or RNA.
std::string collect_rna(const Complex& c, const std::vector<bool>& dropped, LibComplex& out, ContactGrid& grid) {
  bool have_protein = false;
  for (const PdbResidue& r : c.res) {
    if (r.kind == PdbResidue::protein && !r.name.empty()) have_protein = true;
    if (r.kind != PdbResidue::nucleotide) continue;
    ++out.nnucleotides;
    for (int i = r.first; i < r.first + r.natom; ++i) {
      if (dropped[i]) continue;
      out.rna.push_back(i);
      if (c.atoms[i].heavy) grid.add(c.atoms[i].xyz);
    }
  }
  if (!have_protein) return "no protein residue";
  if (out.nnucleotides == 0)
    return out.ndna_left_out > 0 ? "no RNA residue (its DNA is left out; --dna-as-rna takes DNA as RNA)"
                                 : "no RNA residue";
  return "";
}

// The protein chains in order of first appearance, with their records and
// residue counts.
std::vector<LibTemplate> protein_chains(const Complex& c) {
  std::vector<LibTemplate> chains;
  std::map<std::string, size_t> index;
  for (const PdbResidue& r : c.res) {
    if (r.kind != PdbResidue::protein || r.name.empty()) continue;
    auto [it, fresh] = index.try_emplace(r.chain, chains.size());
    if (fresh) {
      chains.emplace_back();
      chains.back().chain = r.chain;
    }
    LibTemplate& t = chains[it->second];
    ++t.nresidues;
    for (int i = r.first; i < r.first + r.natom; ++i) t.atoms.push_back(i);
  }
  return chains;
}

// The binding residues of a chain, as bindres reads the written chain: runs
// of heavy-atom records with the same columns 18-26, numbered by the first
// record's 23-27.
std::string binding_labels(const Complex& c, const std::vector<int>& atoms, const ContactGrid& grid) {
  std::string binding;
  std::string_view key;
  bool open = false, bound = false;
  std::string label;
  auto close = [&] {
    if (open && bound) binding += (binding.empty() ? "" : " ") + label;
  };
  for (int i : atoms) {
    const PdbAtom& a = c.atoms[i];
    if (!a.heavy) continue;
    const std::string_view k = field(a, 18, 9);
    if (!open || k != key) {
      close();
      key = k;
      open = true;
      bound = false;
      label = one_letter(trim(field(a, 18, 3)));
      std::string_view number = field(a, 23, 5);
      label += next_word(number);
    }
    if (!bound && grid.touches(a.xyz)) bound = true;
  }
  close();
  return binding;
}

}  // namespace

bool template_binding(const std::string& protein_path, const std::string& rna_path, std::set<std::string>& binding,
                      std::string* why) {
  binding.clear();
  Complex protein, rna;
  std::string text;
  for (auto [path, c] : {std::pair{&protein_path, &protein}, std::pair{&rna_path, &rna}}) {
    std::string reason;
    if (!read_regular_file(*path, text, &reason) || !read_atom_records(text, *c, &reason)) {
      if (why) *why = "cannot read " + *path + ": " + reason;
      return false;
    }
  }
  ContactGrid grid;
  for (const PdbAtom& a : rna.atoms)
    if (a.heavy) grid.add(a.xyz);
  std::vector<int> all(protein.atoms.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  const std::string labels = binding_labels(protein, all, grid);
  std::string_view rest = labels;
  for (std::string_view w; !(w = next_word(rest)).empty();) binding.emplace(w);
  return true;
}

LibComplex make_templates(Complex& c, const std::string& stem, bool dna_as_rna) {
  LibComplex out;
  const std::vector<bool> dropped = classify_residues(c, dna_as_rna, out);
  if (static_cast<int>(c.res.size()) > lib_max_residues) {
    out.error = std::to_string(c.res.size()) + " residues, more than the " + std::to_string(lib_max_residues) +
                " the structure record holds";
    return out;
  }
  ContactGrid grid;
  out.error = collect_rna(c, dropped, out, grid);
  if (!out.error.empty()) return out;

  for (LibTemplate& t : protein_chains(c)) {
    t.binding = binding_labels(c, t.atoms, grid);
    if (t.binding.empty()) continue;
    const std::string& ch = t.chain;
    t.name = safe_name(stem) + "_" + safe_name(ch);
    if (safe_name(ch) != ch)
      out.notes.push_back("chain '" + ch + "' is named " + safe_name(ch) + " in the template name " + t.name);
    out.templates.push_back(std::move(t));
  }
  if (out.templates.empty()) out.error = "no protein chain within 4.5 A of the RNA";
  return out;
}

