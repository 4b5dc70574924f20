#!/bin/sh
# The bundled demonstration, from PDB files to energies: a small template
# library built from protein-DNA complexes that Debian packages ship (their DNA
# taken as RNA: a demonstration, not a real library), zinc-finger domains
# aligned onto it with rnaalign, every model scored with rnascore and the
# bundled potential, the binding residues of the best model, and last the
# whole prediction for one zinc finger with rnapredict (its outputs are kept
# in BUILD_DIR/rnapredict-demo).
# Usage: scripts/demo.sh BUILD_DIR
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)

packages="libball1.5-data python-biopython-doc mustang-testdata"
complexes="/usr/share/BALL-1.5/structures/1A1F.pdb
/usr/share/doc/python-biopython-doc/Tests/PDB/1LCD.cif.gz"
queries=/usr/share/doc/mustang-testdata/examples/pdbs

for f in $complexes $queries/1zaa1.pdb $queries/5znf.pdb; do
  if [ ! -r "$f" ]; then
    echo "demo: $f is missing; install the Debian packages $packages (apt-get install $packages)" >&2
    exit 1
  fi
done
for p in tools/rnalib tools/rnaalign tools/rnapredict scoring/rnascore bindres/bindres; do
  if [ ! -x "$build/$p" ]; then
    echo "demo: $build/$p is not built" >&2
    exit 1
  fi
done
potential=$here/data/potential.txt
if [ ! -r "$potential" ]; then
  echo "demo: the bundled potential $potential is missing" >&2
  exit 1
fi
export DATADIR="$here/data/"

work=$(mktemp -d "${TMPDIR:-/tmp}/rnademo.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "Template library from protein-DNA complexes, their DNA taken as RNA (a demonstration only):"
# shellcheck disable=SC2086
"$build/tools/rnalib" --dna-as-rna "$work/lib" $complexes 2>"$work/rnalib.err" || { cat "$work/rnalib.err" >&2; exit 1; }
awk -F'\t' 'NR == 1 { printf "  %-8s %-6s %9s %12s  %s\n", "template", "chain", "residues", "nucleotides", "source"; next }
            { printf "  %-8s %-6s %9d %12d  %s\n", $1, $3, $4, $5, $2 }' "$work/lib/index.tsv"

mkdir "$work/queries"
for f in "$queries"/*.pdb; do ln -s "$f" "$work/queries/"; done
nq=$(ls "$work/queries" | wc -l)
echo
echo "Aligning $nq zinc-finger domains of mustang-testdata onto the templates with rnaalign (TMalign)..."
"$build/tools/rnaalign" "$work/lib" "$work/queries/" >"$work/list.txt"

# rnascore names the template but not the query on its lines: score one
# query's records at a time.
: >"$work/energies.txt"
for q in $(awk 'NR % 4 == 1 { print $1 }' "$work/list.txt" | sort -u); do
  awk -v q="$q" 'NR % 4 == 1 { keep = ($1 == q) } keep' "$work/list.txt" >"$work/one.txt"
  "$build/scoring/rnascore" "$potential" "$work/lib/rna/" "$work/one.txt" "$work/queries/" |
    awk -v q="$q" '{ print q, $0 }' >>"$work/energies.txt"
done

echo
echo "Interface energies of the models with TM-score >= 0.401 (rnascore, data/potential.txt), lowest first:"
sort -k4,4g "$work/energies.txt" >"$work/sorted.txt"
awk 'BEGIN { printf "  %-10s %-12s %8s %8s\n", "query", "template", "TM-score", "energy" }
     { printf "  %-10s %-12s %8s %8s\n", $1, $2, $3, $4 }' "$work/sorted.txt"

if [ ! -s "$work/sorted.txt" ]; then
  echo "demo: no model reached TM-score 0.401" >&2
  exit 1
fi
read -r bq bt btm be <"$work/sorted.txt"
# The best model: the query moved into the template's frame with its record's
# transform, beside the template's RNA.
awk -v q="$bq" -v t="$bt" 'NR % 4 == 1 { n = split($2, p, "/"); keep = ($1 == q && p[n] == t); next }
                           keep { print }' "$work/list.txt" >"$work/matrix.txt"
awk 'NR == FNR { t[FNR] = $1; u[FNR, 1] = $2; u[FNR, 2] = $3; u[FNR, 3] = $4; next }
     /^ATOM/ { x = substr($0, 31, 8) + 0; y = substr($0, 39, 8) + 0; z = substr($0, 47, 8) + 0
               for (k = 1; k <= 3; k++) X[k] = t[k] + u[k, 1] * x + u[k, 2] * y + u[k, 3] * z
               printf "%s%8.3f%8.3f%8.3f%s\n", substr($0, 1, 30), X[1], X[2], X[3], substr($0, 55) }' \
  "$work/matrix.txt" "$work/queries/$bq" >"$work/model_protein.pdb"
echo
echo "Best model: $bq on $bt (TM-score $btm, energy $be). Its binding residues (bindres):"
printf "  "
"$build/bindres/bindres" "$work/model_protein.pdb" "$work/lib/rna/$bt"

echo
echo "The whole prediction in one command: rnapredict -l LIBRARY $queries/5znf.pdb"
"$build/tools/rnapredict" --force -l "$work/lib" -o "$build/rnapredict-demo" "$queries/5znf.pdb" 2>"$work/predict.err" ||
  { cat "$work/predict.err" >&2; exit 1; }
