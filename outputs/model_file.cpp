#include "outputs/model_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "structure/pdbline.h"
#include "formats/pdb_record.h"
#include "types/restype.h"

namespace {

// The name a file of today gives the atom the record names.
std::string current_name(const Protein& m, int ir, int ia) {
  const std::string_view a = m.atnam[ir][ia].view();
  if (a == "O1P") return "OP1";
  if (a == "O2P") return "OP2";
  if (a == "C5M" && m.rnam[ir] == "T") return "C7";
  return std::string(a);
}

void remark(FILE* out, const std::string& text) {
  // Long names go on in further lines of 80 columns, broken at a blank where
  // there is one.
  const size_t width = 80 - 11;
  size_t at = 0;
  do {
    size_t n = std::min(width, text.size() - at);
    if (at + n < text.size()) {
      const size_t blank = text.rfind(' ', at + n);
      if (blank != std::string::npos && blank > at + width / 2) n = blank - at;
    }
    fprintf(out, "REMARK 999 %s\n", text.substr(at, n).c_str());
    at += n;
    while (at < text.size() && text[at] == ' ') ++at;
  } while (at < text.size());
}

std::string number(const char* f, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string fields_or_dash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

std::string pdb_text_safe(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

void write_model_records(FILE* out, const Protein& m, int nquery, const std::vector<SlotExtras>& extras,
                         const ModelInfo& info) {
  remark(out, "MODEL COMPLEX OF RNAPREDICT, RANK " + std::to_string(info.rank));
  remark(out, "QUERY " + pdb_text_safe(info.query));
  if (!info.chain.empty())
    remark(out, "QUERY CHAIN " + pdb_text_safe(info.chain) +
                    (info.assembly.empty() ? ", ALIGNED AND SCORED ALONE" : ", ALIGNED ALONE, PLACED AS PART OF AN ASSEMBLY"));
  for (const std::string& line : info.assembly) remark(out, pdb_text_safe(line));
  remark(out, "TEMPLATE " + pdb_text_safe(info.template_name));
  if (info.aln) {
    // As TMalign printed them, which is what the tables carry.
    remark(out, "TM-SCORE " + pdb_text_safe(info.aln->tmscore) + " (NORMALISED BY THE QUERY)  RMSD " +
                    pdb_text_safe(info.aln->rmsd));
    remark(out, "ALIGNED LENGTH " + pdb_text_safe(info.aln->aligned) + "  SEQUENCE IDENTITY " +
                    pdb_text_safe(fields_or_dash(info.aln->seqid)));
  }
  remark(out, "INTERFACE ENERGY " + number("%.1f", info.energy) + " (LOWER IS BETTER)");
  if (info.clash_pairs >= 0) {
    remark(out, "CLASHES " + std::to_string(info.clash_pairs) + " RNA-PROTEIN ATOM PAIRS CLOSER THAN " +
                    number("%.1f", clash_pair_distance) + " A");
    remark(out, "INTERFACE " + std::to_string(info.contact_pairs) + " ATOM PAIRS CLOSER THAN " +
                    number("%.1f", contact_distance) + " A, " + std::to_string(info.nbinding) + " QUERY RESIDUES");
  }
  if (info.relieved) {
    const Relief& r = info.relieved->relief;
    if (!r.moved) {
      remark(out, "RELIEF: NOT MOVED (" + std::string(r.clash_pairs_before ? "NO POSE WITHIN THE LIMITS CLASHES LESS" : "NO CLASH") + ")");
    } else {
      remark(out, "RELIEF: QUERY MOVED " + number("%.2f", r.shift) + " A AND " + number("%.2f", r.turn) +
                      " DEGREES ABOUT ITS INTERFACE FROM THE SUPERPOSITION; CLASHES " +
                      std::to_string(r.clash_pairs_before) + " BEFORE; ENERGY " +
                      number("%.1f", info.relieved->unrelieved_energy) + " BEFORE");
      std::string m = "RELIEF MOTION (T1 U11 U12 U13 T2 ... U33):";
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) {
          // Appended in two steps: GCC 12 warns of a -Wrestrict overlap in " " + string here.
          m += ' ';
          m += number("%.6f", r.motion[i][j]);
        }
      remark(out, m);
    }
  }
  remark(out, "QUERY MOVED INTO THE TEMPLATE FRAME, THEN THE TEMPLATE RNA");
  const std::vector<bool>* low = info.low_confidence;
  if (!low) {
    if (info.probability) remark(out, "QUERY B-FACTORS: THE PROBABILITY THAT THE RESIDUE BINDS RNA");
  } else {
    const size_t nlow = static_cast<size_t>(std::count(low->begin(), low->end(), true));
    const std::string cut = number("%g", info.plddt_cut);
    remark(out, "PREDICTED MODEL: " + std::to_string(nlow) + " OF " + std::to_string(low->size()) +
                    " QUERY RESIDUES ARE BELOW PLDDT " + cut +
                    " (LOW CONFIDENCE), AT OCCUPANCY 0.00: LEFT OUT OF THE ALIGNMENT, THE SCORING AND THE CALL, "
                    "MOVED WITH THE REST");
    std::string also;
    if (info.low_clash_pairs >= 0)
      also = "; THE LOW-CONFIDENCE RESIDUES WOULD ADD " + std::to_string(info.low_clash_pairs) +
             " ATOM PAIRS CLOSER THAN " + number("%.1f", clash_pair_distance) + " A AND " +
             std::to_string(info.low_contact_pairs) + " CLOSER THAN " + number("%.1f", contact_distance) + " A";
    remark(out, "ENERGY, CLASHES AND INTERFACE ABOVE: OF THE " + std::to_string(low->size() - nlow) +
                    " RESIDUES AT PLDDT " + cut + " OR ABOVE" + also);
    remark(out, info.probability ? "QUERY B-FACTORS: THE PROBABILITY THAT THE RESIDUE BINDS RNA, 0.00 WHERE LOW "
                                   "CONFIDENCE"
                                 : "QUERY B-FACTORS: THE PLDDT OF THE PREDICTED MODEL, AS IN THE QUERY");
  }
  if (info.read) {
    if (info.read->first_of_several_models) remark(out, "QUERY: THE FIRST OF ITS SEVERAL MODELS");
    for (const QueryLeftOut& o : info.read->left_out) {
      std::string list;
      for (size_t i = 0; i < o.examples.size(); ++i) list += (i ? ", " : "") + pdb_text_safe(o.examples[i]);
      std::string what = o.what, why = o.why;
      for (std::string* t : {&what, &why})
        for (char& c : *t)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      remark(out, "LEFT OUT OF THE QUERY: " + std::to_string(o.records) + " " + what +
                      (list.empty() ? "" : " (" + list + ")") + "; " + why);
    }
  }

  static const SlotExtras none{};
  int serial = 0;
  PdbRecord last;
  bool open = false;        // a chain whose TER is still to come
  bool last_query = false;  // of the query's part
  auto ter = [&] {
    if (!open) return;
    char buf[96];
    snprintf(buf, sizeof buf, "TER   %5d      %3s%2s%4s%c", ++serial % 100000, last.resname.c_str(),
             last.chain.c_str(), last.seq.c_str(), last.icode);
    // As the atom records write a control byte of a column.
    for (char& c : buf)
      if ((c > 0 && c < 0x20) || c == 0x7f) c = '_';
    fprintf(out, "%-80s\n", buf);
    open = false;
  };
  for (int ir = 0; ir < m.nres; ++ir) {
    const std::string_view key = m.reskey[ir].view();  // columns 18-27
    if (key.size() < 10) continue;
    const SlotExtras& fields = static_cast<size_t>(ir) < extras.size() ? extras[static_cast<size_t>(ir)] : none;
    PdbRecord r;
    r.resname = m.rnam[ir].str();
    r.chain = std::string(key.substr(3, 2));
    r.seq = std::string(trim_blanks(key.substr(5, 4)));
    r.icode = key[9];
    if (open && ((ir < nquery) != last_query || r.chain != last.chain)) ter();
    for (int ia = 0; ia < m.natm[ir]; ++ia) {
      if (!m.isxyz[ir][ia]) continue;
      const RecordExtras& s = fields[static_cast<size_t>(ia)];
      const std::string name = current_name(m, ir, ia);
      r.element = s.known && !s.element.empty() ? s.element : name.substr(0, 1);
      r.name = aligned_atom_name(name, r.element);
      r.serial = std::to_string(++serial % 100000);
      for (int c = 0; c < 3; ++c) r.xyz[c] = m.xyz[ir][ia][c];
      r.altloc = s.known ? s.altloc : ' ';
      r.have_occupancy = r.have_b = true;
      r.occupancy = s.known ? s.occupancy : 1.0;
      // Occupancy 0 is the record's own way to say a position is not to be
      // trusted; programs that honour it see the complex that was scored.
      if (low && ir < nquery && static_cast<size_t>(ir) < low->size() && (*low)[static_cast<size_t>(ir)])
        r.occupancy = 0.0;
      r.b = s.known ? s.b : 0.0;
      if (info.probability && ir < nquery && static_cast<size_t>(ir) < info.probability->size())
        r.b = (*info.probability)[static_cast<size_t>(ir)];
      // Segments QRY and RNA tell the parts apart even where the template's
      // RNA has a chain name of the query.
      std::string line = format_pdb_record(r);
      line.resize(80, ' ');
      line.replace(72, 3, ir < nquery ? "QRY" : "RNA");
      fprintf(out, "%s\n", line.c_str());
      last = r;
      last_query = ir < nquery;
      open = true;
    }
  }
  ter();
  fputs("END\n", out);
}

bool write_model_file(const Query& q, const std::string& rna_path, const ModelInfo& info, FILE* out,
                      std::string* why) {
  if (!info.aln) {
    if (why) *why = "no alignment";
    return false;
  }
  // What the records gave beyond names and coordinates: the query's from its
  // own read, the RNA's from this one.
  std::vector<SlotExtras> extras(q.extras);
  const auto keep = [&extras](int ir, int ia, const PdbLine& line) {
    if (extras.size() <= static_cast<size_t>(ir)) extras.resize(static_cast<size_t>(ir) + 1);
    extras[static_cast<size_t>(ir)][static_cast<size_t>(ia)] = record_extras(std::string_view(line.c, line.len));
  };
  std::unique_ptr<Molecule> m = build_model(q, rna_path, *info.aln, why, [](std::string_view) {}, keep);
  if (!m) return false;
  if (!info.low_confidence) {
    write_model_records(out, *m, q.mol->nres, extras, info);
    return true;
  }
  ModelInfo counted = info;
  counted.low_clash_pairs = counted.low_contact_pairs = 0;
  for (const ClosePair& p : close_pairs(*m, q.mol->nres, contact_distance)) {
    if (static_cast<size_t>(p.res) >= info.low_confidence->size() || !(*info.low_confidence)[static_cast<size_t>(p.res)])
      continue;
    counted.low_clash_pairs += p.d < clash_pair_distance;
    counted.low_contact_pairs += p.d < contact_distance;
  }
  write_model_records(out, *m, q.mol->nres, extras, counted);
  return true;
}
