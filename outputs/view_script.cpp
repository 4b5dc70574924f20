#include "outputs/view_script.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace {

// The part of the script that does not depend on the prediction. The
// models' atoms of the query carry segment QRY, the template RNA's RNA.
// Written as one command of PyMOL's (see view_script): no line may end in a
// backslash, and no semicolon, which PyMOL would take for the end of the
// command.
const char* const view_code = R"py(def _rnapredict_view(models, outdir, nlabels, low_cut):
    import math, os
    from pymol import cmd
    # PyMOL names the script it runs, else the folder the models were
    # written to, else where PyMOL was started.
    here = globals().get("__script__") or ""
    dirs = [os.path.dirname(os.path.abspath(here))] if here else []
    dirs += [os.fsdecode(outdir), os.getcwd()]
    text = lambda b: b.decode("utf-8", "replace")
    line = lambda b: text(b).encode("unicode_escape").decode("ascii")
    # Probability from light grey (0) through yellow to red (1), apart from
    # the RNA's blue and the element colours of the other models' sticks.
    ramp = "grey80 yelloworange red"

    def find(name):
        for d in dirs:
            p = os.path.join(d, os.fsdecode(name))
            if os.path.isfile(p):
                return p
        print("rnapredict view: cannot find %s in %s" % (line(name), ", ".join(dirs)))
        return None

    def touch(obj, touched, how):
        if not touched:
            return "it touches no residue"
        return "%d residues touch its RNA (%s_binding%s)" % (len(touched), obj, how)

    hidden = lambda shown: "" if shown is None else ", hidden: enable it to see it"

    def pick(obj, atoms, residues):
        # The atoms of the residues, by index: names cannot reach a selection.
        want = {(text(c), text(r)): text(l) for c, r, l in residues}
        return want, [i for i, c, r, n in atoms if (c, r) in want]

    cmd.bg_color("white")
    cmd.set("ray_opaque_background", 1)
    cmd.set("cartoon_ring_mode", 3)
    cmd.set("cartoon_transparency", 0.0)
    cmd.set("label_size", 12)
    cmd.set("label_font_id", 7)
    cmd.set("label_color", "black")
    cmd.set("label_bg_color", "white")
    cmd.set("label_bg_transparency", 0.25)
    cmd.set("label_padding", (0.3, 0.2, 0.0))
    cmd.set("float_labels", 1)
    cmd.set("label_position", (0.0, 0.0, 12.0))
    shown = None
    keyed = False
    for k, (fname, obj, ref, by_b, template, energy, binding, predicted) in enumerate(models):
        obj, ref = text(obj), text(ref)
        path = find(fname)
        if path is None:
            continue
        cmd.load(path, obj)
        query, rna = obj + " and segi QRY", obj + " and segi RNA"
        cmd.hide("everything", obj)
        cmd.show("cartoon", obj)
        cmd.color("grey80", query)
        cmd.color("slate", rna)
        if ref and ref in cmd.get_names("objects"):
            cmd.align(query, ref + " and segi QRY", cycles=0)
        atoms = []
        cmd.iterate(query, "atoms.append((index, chain, resi, name))", space={"atoms": atoms})
        touched, picked = pick(obj, atoms, binding)
        if picked:
            cmd.select(obj + "_binding", obj + " and index " + "+".join(map(str, picked)))
        if by_b:
            # The B-factor column holds the probability that the residue binds.
            cmd.spectrum("b", ramp, query, minimum=0.0, maximum=1.0)
        # A predicted model's residues below the confidence cut are written at
        # occupancy 0: neither searched nor called, they are set apart.
        low = cmd.count_atoms(query + " and q < 0.5") if low_cut > 0 else 0
        if low:
            cmd.select(obj + "_low_confidence", query + " and q < 0.5")
            cmd.color("grey50", obj + "_low_confidence")
        if by_b:
            keyed = True
            calls, picked = pick(obj, atoms, predicted)
            if picked:
                sel = obj + "_predicted"
                cmd.select(sel, obj + " and index " + "+".join(map(str, picked)))
                cmd.show("sticks", sel + " and not name N+C+O")
            names, picked = pick(obj, atoms, predicted[:nlabels])
            # On the last atom of each residue, the tip of its side chain,
            # which points at the RNA: labels spread out as the side chains do.
            tip = {}
            for i, c, r, n in atoms:
                if (c, r) in names:
                    tip[(c, r)] = i
            for key, i in tip.items():
                cmd.alter(obj + " and index %d" % i, "label = lab", space={"lab": names[key]})
            if tip:
                cmd.show("labels", obj + " and index " + "+".join(map(str, tip.values())))
            print("rnapredict view: %s on %s, energy %.1f: %s%s" %
                  (obj, line(template), energy, touch(obj, touched, ""), hidden(shown)))
            print("    coloured by binding probability (probability_key), %d predicted as sticks (%s_predicted), "
                  "the %d most probable labelled" % (len(calls), obj, len(tip)))
            if low:
                print("    below pLDDT %g, not searched nor called: dark grey (%s_low_confidence)" % (low_cut, obj))
        else:
            if picked:
                sel = obj + "_binding"
                cmd.show("sticks", sel + " and not name N+C+O")
                cmd.color("green", sel + " and elem C")
                cmd.color("red", sel + " and elem O")
                cmd.color("blue", sel + " and elem N")
            print("rnapredict view: %s on %s, energy %.1f: %s%s" %
                  (obj, line(template), energy, touch(obj, touched, ", as sticks"), hidden(shown)))
        if shown is None:
            shown = obj
        else:
            cmd.disable(obj)
    cmd.deselect()
    if shown is None:
        return
    # The complex along its longest axes: the query and its RNA side by side,
    # pulled back to leave room for the key below it.
    cmd.orient(shown)
    view = list(cmd.get_view())
    back = -0.2 * view[11]
    view[11] -= back
    view[15] += back
    view[16] += back
    cmd.set_view(view)
    if not keyed:
        return
    # The key: spheres of probability 0 to 1 along the bottom of the view,
    # in camera space turned back into the model's.
    m, origin, dist = view[0:9], view[12:15], -view[11]
    width, height = cmd.get_viewport()
    half = dist * math.tan(math.radians(cmd.get_setting_float("field_of_view")) / 2)
    wide = half * width / max(height, 1)
    at = lambda x, y: [origin[j] + x * m[3 * j] + y * m[3 * j + 1] for j in range(3)]
    r = 0.035 * half
    for i in range(5):
        x = -0.9 * wide + i * 3 * r
        cmd.pseudoatom("probability_key", name="P%d" % i, pos=at(x, -0.82 * half), b=i / 4.0, vdw=r)
    for name, x, y, lab in (("L0", 0, -0.82 * half - 2.4 * r, "0"), ("L1", 12 * r, -0.82 * half - 2.4 * r, "1"),
                            ("LT", 6 * r, -0.82 * half + 2.6 * r, "binding probability")):
        cmd.pseudoatom("probability_key", name=name, pos=at(-0.9 * wide + x, y), label=lab)
    cmd.hide("everything", "probability_key")
    cmd.show("spheres", "probability_key and name P*")
    cmd.show("labels", "probability_key and name L*")
    cmd.spectrum("b", ramp, "probability_key and name P*", minimum=0.0, maximum=1.0)
    cmd.set("label_position", (0.0, 0.0, 0.0), "probability_key")
    cmd.set("label_bg_transparency", 1.0, "probability_key")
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

std::vector<size_t> most_probable(const std::vector<double>& probability, const std::vector<bool>& predicted) {
  std::vector<size_t> order;
  for (size_t i = 0; i < predicted.size() && i < probability.size(); ++i)
    if (predicted[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return probability[a] > probability[b]; });
  return order;
}

namespace {

std::string residues(const std::vector<ViewResidue>& list) {
  std::string s = "[";
  for (size_t k = 0; k < list.size(); ++k) {
    const ViewResidue& r = list[k];
    s += (k ? ", (" : "(") + python_bytes(r.chain) + ", " + python_bytes(r.resi) + ", " + python_bytes(r.label) + ")";
  }
  return s + "]";
}

}  // namespace

std::string view_script(const std::vector<ViewModel>& models, const std::string& outdir, size_t nlabels,
                        double low_confidence_cut) {
  // PyMOL echoes each command of a .pml and each line of a python block;
  // not a command that starts with "/" (Python) or "_ " (quiet), continued
  // by a backslash at the end of the line. So the Python is one such
  // command, "/" then its lines after "_ ".
  std::string code = view_code;
  code += "_rnapredict_view([\n";
  for (const ViewModel& m : models) {
    char energy[32];
    snprintf(energy, sizeof energy, "%.1f", m.energy);
    code += "    (" + python_bytes(m.file) + ", " + python_bytes(m.object) + ", " + python_bytes(m.reference) + ", " +
            (m.by_probability ? "True" : "False") + ", " + python_bytes(m.template_name) + ", " + energy + ", " +
            residues(m.binding) + ",\n     " + residues(m.predicted) + "),\n";
  }
  // The last numbers: how many of the most probable residues are labelled, and
  // a predicted model's confidence cut (0: an ordinary query).
  char cut[32];
  snprintf(cut, sizeof cut, "%.6g", low_confidence_cut > 0 ? low_confidence_cut : 0.0);
  code += "], " + python_bytes(outdir) + ", " + std::to_string(nlabels) + ", " + cut + ")\n";
  code += "del _rnapredict_view\n";
  std::string s =
      "# The best models of rnapredict with their predicted binding residues.\n"
      "# Open it from any folder: pymol /path/to/view.pml (the models stay beside it).\n"
      "# The first model is shown, the others are in the object list to compare.\n"
      "# The Python below is one command that PyMOL runs without echoing it: its\n"
      "# first line starts with \"/\", the others with \"_ \", each but the last\n"
      "# ends with a backslash.\n";
  for (size_t at = 0, n = 0; at < code.size(); ++n) {
    const size_t end = code.find('\n', at);
    const std::string l = code.substr(at, end - at);
    at = end + 1;
    s += (n ? "_ " : "/") + l + (at < code.size() ? " \\\n" : "\n");
  }
  return s;
}
