#!/usr/bin/env python3
"""Writes data/aminorna.dat (residue types, atoms, bonds) and data/template.pdb
(one ideal residue of each type) from the chemical component data that
Debian's python3-openmm and python3-pdbfixer ship, and data/aminorna.mol2
(the SYBYL type of every heavy atom) from the typing rules below:

  bonds:       openmm/app/data/residues.xml
  coordinates: pdbfixer/templates/<RES>.pdb (ideal coordinates)

The atom order is ours: the standard PDB order for amino acids (N, CA, C, O,
CB, ...) and, for the nucleotides, the sugar-phosphate atoms, then the
glycosidic nitrogen at one and the same slot in all four, then the base.
With this order every nucleotide atom from slot 3 on has three reference
atoms before it, which base rebuilding needs. This script is the source of
truth for both files: edit it, not them.

Usage: scripts/make_typedata.py [OUTDIR]   (default: data/)
"""
import os
import sys
import xml.etree.ElementTree as ET

OPENMM_RESIDUES = "/usr/lib/python3/dist-packages/openmm/app/data/residues.xml"
PDBFIXER_TEMPLATES = "/usr/lib/python3/dist-packages/pdbfixer/templates"

BACKBONE = ["N", "CA", "C", "O"]
AMINO = [
    ("ALA", ["CB"]),
    ("ARG", ["CB", "CG", "CD", "NE", "CZ", "NH1", "NH2"]),
    ("ASN", ["CB", "CG", "OD1", "ND2"]),
    ("ASP", ["CB", "CG", "OD1", "OD2"]),
    ("CYS", ["CB", "SG"]),
    ("GLN", ["CB", "CG", "CD", "OE1", "NE2"]),
    ("GLU", ["CB", "CG", "CD", "OE1", "OE2"]),
    ("GLY", []),
    ("HIS", ["CB", "CG", "ND1", "CD2", "CE1", "NE2"]),
    ("ILE", ["CB", "CG1", "CG2", "CD1"]),
    ("LEU", ["CB", "CG", "CD1", "CD2"]),
    ("LYS", ["CB", "CG", "CD", "CE", "NZ"]),
    ("MET", ["CB", "CG", "SD", "CE"]),
    ("PHE", ["CB", "CG", "CD1", "CD2", "CE1", "CE2", "CZ"]),
    ("PRO", ["CB", "CG", "CD"]),
    ("SER", ["CB", "OG"]),
    ("THR", ["CB", "OG1", "CG2"]),
    ("TRP", ["CB", "CG", "CD1", "CD2", "NE1", "CE2", "CE3", "CZ2", "CZ3", "CH2"]),
    ("TYR", ["CB", "CG", "CD1", "CD2", "CE1", "CE2", "CZ", "OH"]),
    ("VAL", ["CB", "CG1", "CG2"]),
]
SUGAR_PHOSPHATE = ["P", "O1P", "O2P", "O5'", "C5'", "C4'", "O4'", "C3'", "O3'", "C2'", "O2'", "C1'"]
NUCLEO = [
    ("A", ["N9", "C8", "N7", "C5", "C6", "N6", "N1", "C2", "N3", "C4"]),
    ("C", ["N1", "C2", "O2", "N3", "C4", "N4", "C5", "C6"]),
    ("G", ["N9", "C8", "N7", "C5", "C6", "O6", "N1", "C2", "N2", "N3", "C4"]),
    ("U", ["N1", "C2", "O2", "N3", "C4", "O4", "C5", "C6"]),
]
RENAME = {"OP1": "O1P", "OP2": "O2P"}

# SYBYL atom types. Twelve names, so that the protein classes (0-11) and the
# nucleotide classes (12-23) of the mol2 table never overlap. The guanidinium
# carbon of arginine, C.cat in the full SYBYL set, is typed as the sp2 carbon
# C.2 it is: phosphorus needs the twelfth name.
SYBYL = ["C.3", "C.2", "C.ar", "N.am", "N.pl3", "N.ar", "N.4", "O.3", "O.2", "O.co2", "S.3", "P.3"]
BACKBONE_SYBYL = {"N": "N.am", "CA": "C.3", "C": "C.2", "O": "O.2"}
AROMATIC_RING = {
    "HIS": ["CG", "ND1", "CD2", "CE1", "NE2"],
    "PHE": ["CG", "CD1", "CD2", "CE1", "CE2", "CZ"],
    "TRP": ["CG", "CD1", "CD2", "NE1", "CE2", "CE3", "CZ2", "CZ3", "CH2"],
    "TYR": ["CG", "CD1", "CD2", "CE1", "CE2", "CZ"],
}
SIDECHAIN_SYBYL = {
    "ARG": {"NE": "N.pl3", "CZ": "C.2", "NH1": "N.pl3", "NH2": "N.pl3"},
    "ASN": {"CG": "C.2", "OD1": "O.2", "ND2": "N.am"},
    "ASP": {"CG": "C.2", "OD1": "O.co2", "OD2": "O.co2"},
    "GLN": {"CD": "C.2", "OE1": "O.2", "NE2": "N.am"},
    "GLU": {"CD": "C.2", "OE1": "O.co2", "OE2": "O.co2"},
    "LYS": {"NZ": "N.4"},
}
# The base rings are aromatic (the lactam rings of G, C and U included, as in
# the usual aromaticity models); their exocyclic amino groups are planar
# amines and their exocyclic oxygens carbonyl oxygens.
BASE_EXOCYCLIC = {"N6": "N.pl3", "N4": "N.pl3", "N2": "N.pl3", "O2": "O.2", "O4": "O.2", "O6": "O.2"}


def ours(name):
    return RENAME.get(name, name)


def read_bonds():
    bonds = {}
    for res in ET.parse(OPENMM_RESIDUES).getroot():
        pairs = []
        for b in res.findall("Bond"):
            a, c = b.get("from"), b.get("to")
            if a[0] in "-+" or c[0] in "-+":
                continue  # bond to the neighbouring residue
            if a.startswith("H") or c.startswith("H") or "OXT" in (a, c) or "OP3" in (a, c):
                continue
            pairs.append((ours(a), ours(c)))
        bonds[res.get("name")] = pairs
    return bonds


def read_template(res):
    atoms = {}
    with open(os.path.join(PDBFIXER_TEMPLATES, res + ".pdb")) as f:
        for line in f:
            if not line.startswith("ATOM"):
                continue
            name = line[12:16].strip()
            if name.startswith("H") or name in ("OXT", "OP3"):
                continue
            atoms[ours(name)] = tuple(float(line[30 + 8 * k:38 + 8 * k]) for k in range(3))
    return atoms


def element(name):
    return name[0]


def atom_class(res, name):
    if len(res) == 3:
        return "bb" if name in BACKBONE else "sc"
    if name in ("P", "O1P", "O2P", "O5'"):
        return "phos"
    return "sug" if name.endswith("'") else "base"


def sybyl(res, name):
    if len(res) == 3:
        if name in BACKBONE_SYBYL:
            return BACKBONE_SYBYL[name]
        if name in AROMATIC_RING.get(res, []):
            return "C.ar" if name[0] == "C" else "N.ar"
        if name in SIDECHAIN_SYBYL.get(res, {}):
            return SIDECHAIN_SYBYL[res][name]
        by_element = {"C": "C.3", "O": "O.3", "S": "S.3"}
        if name[0] not in by_element:
            sys.exit(f"{res} {name}: no SYBYL type rule")
        return by_element[name[0]]
    if name == "P":
        return "P.3"
    if name in ("O1P", "O2P"):
        return "O.co2"  # the two terminal phosphate oxygens share one charge
    if name.endswith("'"):
        return {"C": "C.3", "O": "O.3"}[name[0]]
    if name in BASE_EXOCYCLIC:
        return BASE_EXOCYCLIC[name]
    return {"C": "C.ar", "N": "N.ar"}[name[0]]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "data"
    bonds = read_bonds()
    types = [(r, BACKBONE + sc) for r, sc in AMINO] + [(r, SUGAR_PHOSPHATE + b) for r, b in NUCLEO]

    dat = [
        "# aminorna.dat: residue and atom types of rnascore.",
        "# Generated by scripts/make_typedata.py; edit the script, not this file.",
        "# 20 amino acids (kinds 0-166) and the ribonucleotides A, C, G, U (kinds 167-251),",
        "# heavy atoms only, in the order the structure record keeps them. Atoms and bonds",
        "# come from the chemical component data in Debian's python3-openmm (residues.xml).",
        "# Fields: number, residue, atom, element, class, neighbour count, bonded atoms.",
        "# A neighbour count of 1 bonds the atom to the atom of the line before; -n names",
        "# the n atoms it is bonded to; every bond is given once, at its later atom.",
    ]
    tpl = [
        "REMARK rnascore residue templates: one ideal residue of each type, heavy atoms only.",
        "REMARK Generated by scripts/make_typedata.py from the ideal coordinates in Debian's",
        "REMARK python3-pdbfixer (templates/*.pdb); atom names as in aminorna.dat.",
    ]
    mol2 = [
        "# aminorna.mol2: SYBYL atom type of every heavy atom of the residue types in aminorna.dat.",
        "# Generated by scripts/make_typedata.py; edit the script, not this file.",
        "# The types follow from each residue's chemistry by the rules in the script: sp3 and sp2",
        "# carbons, aromatic rings (HIS, PHE, TRP, TYR and the four bases), amide nitrogens, planar",
        "# amines, carboxylate and phosphate oxygens. The TYPE line lists the 12 names used.",
        "# Fields: residue, atom, SYBYL type.",
        "TYPE " + " ".join(SYBYL),
    ]
    kind = 0
    serial = 0
    for ires, (res, names) in enumerate(types):
        xyz = read_template(res)
        if set(xyz) != set(names):
            sys.exit(f"{res}: template atoms {sorted(xyz)} differ from {sorted(names)}")
        slot = {n: i for i, n in enumerate(names)}
        earlier = {n: [] for n in names}
        for a, c in bonds[res]:
            if a not in slot or c not in slot:
                sys.exit(f"{res}: bond {a}-{c} names an atom that is not in the residue")
            first, last = sorted((a, c), key=slot.get)
            earlier[last].append(first)
        for i, n in enumerate(names):
            partners = sorted(earlier[n], key=slot.get)
            if len(partners) == 1 and i > 0 and partners[0] == names[i - 1]:
                nnb = ["1"]
            else:
                nnb = [str(-len(partners))] + partners if partners else ["0"]
            fields = [str(kind + 1), res, n, element(n), atom_class(res, n)] + nnb
            dat.append(" ".join(f"{f:<4}" for f in fields).rstrip())
            mol2.append(f"{res:<4} {n:<4} {sybyl(res, n)}")
            kind += 1
            serial += 1
            x, y, z = xyz[n]
            tpl.append("ATOM  %5d %-4s %3s A%4d    %8.3f%8.3f%8.3f  1.00  0.00           %s"
                       % (serial, n if len(n) == 4 else " " + n, res, ires + 1, x, y, z, element(n)))
    unused = set(SYBYL) - {line.split()[2] for line in mol2 if not line.startswith(("#", "TYPE"))}
    if unused:
        sys.exit(f"SYBYL names never used: {sorted(unused)}")
    dat.append("END")
    tpl.append("END")
    with open(os.path.join(out, "aminorna.dat"), "w") as f:
        f.write("\n".join(dat) + "\n")
    with open(os.path.join(out, "template.pdb"), "w") as f:
        f.write("\n".join(tpl) + "\n")
    with open(os.path.join(out, "aminorna.mol2"), "w") as f:
        f.write("\n".join(mol2) + "\n")
    print(f"{len(types)} residue types, {kind} atom kinds", file=sys.stderr)


if __name__ == "__main__":
    main()
