#!/bin/sh
# Draws energy against distance for pairs of atom kinds of a potential file,
# into a PNG, with gnuplot (Debian package gnuplot-nox).
#   scripts/plot_potential.sh [-o OUT.png] [-r RNAPOT] POTENTIAL RES:ATOM,RES:ATOM...
set -eu
usage() {
  echo "usage: plot_potential.sh [-o OUT.png] [-r RNAPOT] POTENTIAL RES:ATOM,RES:ATOM..." >&2
  exit 1
}
out=potential.png
rnapot=rnapot
while getopts o:r: opt; do
  case $opt in
    o) out=$OPTARG ;;
    r) rnapot=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || usage
potential=$1
shift
here=$(dirname "$0")
table=$(mktemp)
trap 'rm -f "$table"' EXIT
"$rnapot" --energies "$potential" "$@" > "$table"
gnuplot -c "$here/plot_potential.gp" "$table" "$out" "$#" "Pair energies of $(basename "$potential")"
