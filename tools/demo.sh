#!/bin/sh
# The bundled demonstration: what the built programs do on the bundled data.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
echo "Residue type library $here/data/aminorna.dat:"
awk '!/^#/ && !/^END/ && NF >= 6 { if ($2 != r) { n++; r = $2; names = names " " r } k++ }
     END { printf "  %d residue types (%s ), %d atom kinds\n", n, names, k }' "$here/data/aminorna.dat"
