#include "outputs/view_script.h"

#include <cstdio>

namespace {

// The part of the script that does not depend on the prediction. The
// models' atoms of the query carry segment QRY, the template RNA's RNA.
const char* const view_code = R"py(
def _rnapredict_view(models, outdir):
    import os
    from pymol import cmd
    # PyMOL names the script it runs; else the folder the models were
    # written to, else where PyMOL was started.
    here = globals().get("__script__") or ""
    dirs = [os.path.dirname(os.path.abspath(here))] if here else []
    dirs += [os.fsdecode(outdir), os.getcwd()]
    text = lambda b: b.decode("utf-8", "replace")
    line = lambda b: text(b).encode("unicode_escape").decode("ascii")

    def find(name):
        for d in dirs:
            p = os.path.join(d, os.fsdecode(name))
            if os.path.isfile(p):
                return p
        raise RuntimeError("rnapredict view: cannot find %s in %s" % (line(name), ", ".join(dirs)))

    cmd.bg_color("white")
    cmd.set("ray_opaque_background", 1)
    cmd.set("cartoon_ring_mode", 3)
    cmd.set("cartoon_transparency", 0.0)
    cmd.set("label_size", 14)
    cmd.set("label_font_id", 7)
    cmd.set("label_color", "black")
    cmd.set("label_bg_color", "white")
    cmd.set("label_bg_transparency", 0.25)
    cmd.set("label_padding", (0.3, 0.2, 0.0))
    cmd.set("float_labels", 1)
    cmd.set("label_position", (0.0, 0.0, 12.0))
    for k, (fname, obj, ref, by_b, template, energy, binding) in enumerate(models):
        obj, ref = text(obj), text(ref)
        cmd.load(find(fname), obj)
        query, rna = obj + " and segi QRY", obj + " and segi RNA"
        cmd.hide("everything", obj)
        cmd.show("cartoon", obj)
        cmd.color("grey80", query)
        cmd.color("orange", rna)
        if by_b:
            # The B-factor column holds the probability that the residue binds.
            cmd.spectrum("b", "blue_white_red", query, minimum=0.0, maximum=1.0)
        else:
            cmd.set("cartoon_color", "grey80", query)
        if ref:
            cmd.align(query, ref + " and segi QRY", cycles=0)
        atoms = []
        cmd.iterate(query, "atoms.append((index, chain, resi, name))", space={"atoms": atoms})
        want = {(text(c), text(r)): text(l) for c, r, l in binding}
        picked = [i for i, c, r, n in atoms if (c, r) in want]
        if picked:
            sel = obj + "_binding"
            cmd.select(sel, obj + " and index " + "+".join(map(str, picked)))
            cmd.show("sticks", sel + " and not name N+C+O")
            cmd.color("marine", sel + " and elem C" + (" and not name CA" if by_b else ""))
            cmd.color("red", sel + " and elem O")
            cmd.color("blue", sel + " and elem N")
            # On the last atom of each residue, the tip of its side chain,
            # which points at the RNA: labels spread out as the side chains do.
            tip = {}
            for i, c, r, n in atoms:
                if (c, r) in want:
                    tip[(c, r)] = i
            for key, i in tip.items():
                cmd.alter(obj + " and index %d" % i, "label = lab", space={"lab": want[key]})
            cmd.show("labels", sel)
        print("rnapredict view: %s on %s, energy %.1f, %d binding residues%s%s"
              % (obj, line(template), energy, len(want),
                 ", coloured by binding probability (blue 0, red 1)" if by_b else "",
                 "" if k == 0 else " (hidden; enable it to see it)"))
        if k > 0:
            cmd.disable(obj)
    cmd.deselect()
    # The complex along its longest axes: the query and its RNA side by side.
    cmd.orient(text(models[0][1]))
)py";

}  // namespace

std::string python_bytes(std::string_view s) {
  std::string out = "b\"";
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.' || c == '/' || c == ':' || c == '+' || c == ' ';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string view_script(const std::vector<ViewModel>& models, const std::string& outdir) {
  std::string s =
      "# The best models of rnapredict with their predicted binding residues.\n"
      "# Open it from any folder: pymol /path/to/view.pml (the models stay beside it).\n"
      "# The first model is shown, the others are in the object list to compare.\n"
      "python\n";
  s += view_code;
  s += "_rnapredict_view([\n";
  for (const ViewModel& m : models) {
    char energy[32];
    snprintf(energy, sizeof energy, "%.1f", m.energy);
    s += "    (" + python_bytes(m.file) + ", " + python_bytes(m.object) + ", " + python_bytes(m.reference) + ", " +
         (m.by_probability ? "True" : "False") + ", " + python_bytes(m.template_name) + ", " + energy + ", [";
    for (size_t k = 0; k < m.binding.size(); ++k) {
      const ViewResidue& r = m.binding[k];
      s += (k ? ", (" : "(") + python_bytes(r.chain) + ", " + python_bytes(r.resi) + ", " + python_bytes(r.label) + ")";
    }
    s += "]),\n";
  }
  s += "], " + python_bytes(outdir) + ")\n";
  s += "del _rnapredict_view\npython end\n";
  return s;
}
