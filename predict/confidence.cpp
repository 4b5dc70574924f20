#include "predict/confidence.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "app/interrupt.h"
#include "app/program.h"
#include "common/escape.h"
#include "common/path.h"
#include "common/text.h"
#include "formats/structure_file.h"
#include "types/restype.h"

std::vector<double> residue_confidence(const Query& q) {
  const Molecule& m = *q.mol;
  std::vector<double> out(static_cast<size_t>(m.nres), 0.0);
  for (int ir = 0; ir < m.nres; ++ir) {
    const auto& extras = q.extras[static_cast<size_t>(ir)];
    double sum = 0.0;
    int n = 0;
    bool ca = false;
    for (int ia = 0; ia < Protein::mratm; ++ia) {
      if (!m.isxyz[ir][ia] || !extras[static_cast<size_t>(ia)].known) continue;
      const double b = extras[static_cast<size_t>(ia)].b;
      if (trim_blanks(m.atnam[ir][ia].view()) == "CA") {
        out[static_cast<size_t>(ir)] = b;
        ca = true;
        break;
      }
      sum += b;
      ++n;
    }
    if (!ca) out[static_cast<size_t>(ir)] = n > 0 ? sum / n : 0.0;
  }
  return out;
}

std::string confident_part(const Query& whole, const std::vector<double>& confidence, double cut, Query& part,
                           std::vector<int>& kept) {
  const Molecule& m = *whole.mol;
  kept.assign(static_cast<size_t>(m.nres), -1);
  part = Query();
  part.path = whole.path;
  part.name = whole.name;
  part.read = whole.read;  // what the file lacks is as true of the part
  part.mol = std::make_unique<Molecule>();
  Molecule& pm = *part.mol;
  std::set<std::string> keys;  // columns 18-27 of the residues kept
  for (int ir = 0; ir < m.nres; ++ir) {
    if (confidence[static_cast<size_t>(ir)] < cut) continue;
    kept[static_cast<size_t>(ir)] = pm.nres;
    append_residue(whole, ir, part);
    keys.insert(std::string(m.reskey[ir].view()));
  }
  for (const QueryResidue& r : part.res)
    if (r.chain_name != part.res[0].chain_name) part.multichain = true;
  if (pm.nres == 0) return "";
  // TMalign reads the same residues: the records of the file it reads for
  // the whole whose columns 18-27 name a residue kept.
  const StructureText file = load_structure(whole.align_path);
  if (!file) return "cannot read the query " + whole.path + " again: " + file.error;
  std::string text;
  for_each_line(first_model(file.text), [&](std::string_view line) {
    if (!starts_with(line, "ATOM  ") && !starts_with(line, "HETATM")) return;
    if (line.size() < 27 || !keys.count(std::string(line.substr(17, 10)))) return;
    text.append(line);
    text += '\n';
  });
  part.copy = std::make_unique<TempPdbFile>();
  std::string why;
  if (!part.copy->create(text + "END\n", file_stem(whole.path) + "_confident", &why)) return why;
  part.align_path = part.copy->path();
  remove_on_signal(part.align_path);
  return "";
}

void apply_confidence_cut(const PredictOptions& o, Prediction& p) {
  if (!o.predicted_model && !p.query.read.model_quality) return;
  auto c = std::make_unique<ConfidenceCut>();
  c->cut = o.plddt_cut;
  c->plddt = residue_confidence(p.query);
  Query part;
  const std::string why = confident_part(p.query, c->plddt, o.plddt_cut, part, c->kept);
  if (!why.empty()) die("%s: %s\n", program_name().c_str(), escape_name(why).c_str());
  const size_t n = c->plddt.size(), left = n - static_cast<size_t>(part.mol->nres);
  if (part.mol->nres == 0)
    die("%s: every residue of the predicted model %s is below pLDDT %g; nothing to predict from\n",
        program_name().c_str(), escape_name(p.query.path).c_str(), o.plddt_cut);
  fprintf(stderr,
          "%s: %s is a predicted model: %zu of %zu residues below pLDDT %g are left out of the alignment and "
          "the features (residues.tsv reports them, low_confidence 1)\n",
          program_name().c_str(), escape_name(p.query.path).c_str(), left, n, o.plddt_cut);
  c->whole = std::move(p.query);
  p.query = std::move(part);
  p.confidence = std::move(c);
}

WholeChain whole_chain(const ConfidenceCut& cut, const Query& searched) {
  WholeChain out;
  const Query& whole = cut.whole;
  out.query.path = whole.path;
  out.query.name = searched.name;
  out.query.read = whole.read;
  out.query.multichain = searched.multichain;
  out.query.mol = std::make_unique<Molecule>();
  const std::string chain = searched.res.empty() ? std::string() : searched.res[0].chain_name;
  // The chain searched holds its residues kept in the order of the whole,
  // so the j-th kept residue of the chain is its j-th.
  int j = 0;
  for (int ir = 0; ir < whole.mol->nres; ++ir) {
    if (whole.res[static_cast<size_t>(ir)].chain_name != chain) continue;
    append_residue(whole, ir, out.query);
    const bool kept = cut.kept[static_cast<size_t>(ir)] >= 0;
    out.low.push_back(!kept);
    out.searched.push_back(kept ? j++ : -1);
  }
  return out;
}
