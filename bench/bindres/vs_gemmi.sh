#!/bin/sh
# bindres against gemmi's contact search at 4.5 A on the three largest shared
# complexes, side by side in one hyperfine run.
# Usage: vs_gemmi.sh path/to/bindres [prdb288 directory]
set -eu
bin=$1
dir=${2:-$(dirname "$0")/../../../shared/data/prdb288}
empty=$(mktemp)
trap 'rm -f "$empty"' EXIT
set --
for id in 7K98 2DU3 6DTD; do
  set -- "$@" -n "bindres $id" "$bin $dir/$id.pdb $empty" \
    -n "gemmi $id" "gemmi contact -d 4.5 --nosym --noh --ignore=1 $dir/$id.pdb"
done
hyperfine -N --warmup 3 --runs 30 "$@"
