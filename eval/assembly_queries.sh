#!/bin/bash
# Queries of several chains against queries of one: every entry of a library
# of the shared complexes is one query, its chains that touch the RNA (the
# library's protein files of the entry, one after the other), predicted by
# rnapredict with its own entry excluded and templates above 30 % sequence
# identity left out; the call of residues.tsv over all the query's chains
# against the index's binding residues (those bindres finds in the complex).
#
#   eval/assembly_queries.sh BUILD LIB OUT [multi|single|both]
#
# Two queries run at once, JOBS (default 3) TMalign runs each; DATADIR, when
# set, is passed on (the models of another commit). Writes OUT/q/ENTRY.pdb,
# OUT/ENTRY/ (rnapredict's outputs) and one line per query to
# OUT/rows.tsv (entry, chains, assemblies found, TP FP FN TN, MCC), then the
# mean and median MCC of the queries of several chains and of one. A query
# whose folder holds residues.tsv already is not run again.
set -euo pipefail
B=$1 LIB=$2 OUT=$3 WHICH=${4:-both}
mkdir -p "$OUT/q"
entries=$(tail -n +2 "$LIB/index.tsv" | cut -f1 | awk '{e = $0; sub(/_[^_]*$/, "", e); n[e]++; c[e] = c[e] " " $0}
  END { for (e in n) print e, n[e], c[e] }' | sort)
run_one() {
  local e=$1; shift
  local q="$OUT/q/$e.pdb"
  [ -f "$OUT/$e/residues.tsv" ] && return 0
  : > "$q"
  for c in "$@"; do grep -E '^(ATOM  |HETATM)' "$LIB/protein/$c.pdb" >> "$q"; echo TER >> "$q"; done
  echo END >> "$q"
  "$B/tools/rnapredict" -l "$LIB" --exclude "$e" --max-seqid 0.3 -j "${JOBS:-3}" --force -o "$OUT/$e" "$q" \
    > "$OUT/$e.out" 2> "$OUT/$e.err" || echo "$e failed" >&2
}
export -f run_one
export B LIB OUT
echo "$entries" | awk -v w="$WHICH" '(w == "both") || (w == "multi" && $2 > 1) || (w == "single" && $2 == 1)' |
  cut -d' ' -f1,3- | xargs -P 2 -L 1 bash -c 'run_one "$@"' _
rows="$OUT/rows.tsv"
printf '#entry\tchains\tassemblies\ttp\tfp\tfn\ttn\tmcc\n' > "$rows"
echo "$entries" | while read -r e n chains; do
  [ -f "$OUT/$e/residues.tsv" ] || continue
  truth=$(for c in $chains; do awk -F'\t' -v c="$c" -v ch="${c##*_}" '$1==c{n = split($6, t, " "); for (i = 1; i <= n; ++i) print ch ":" t[i]}' "$LIB/index.tsv"; done | tr '\n' ' ')
  nasm=$(grep -c '"name": "assembly_' "$OUT/$e/summary.json" || true)
  counts=$(awk -F'\t' -v truth="$truth" -v several=$((n > 1)) '
    BEGIN { split("ALA A ARG R ASN N ASP D CYS C GLN Q GLU E GLY G HIS H ILE I LEU L LYS K MET M PHE F PRO P SER S THR T TRP W TYR Y VAL V", a, " ");
            for (i = 1; i < 41; i += 2) one[a[i]] = a[i + 1]; k = split(truth, t, " ");
            for (i = 1; i <= k; ++i) { if (!several) sub(/^[^:]*:/, "", t[i]); bound[t[i]] = 1 } }
    /^#/ { next }
    { l = (several ? $1 ":" : "") (($4 in one) ? one[$4] : "X") $2 $3; p = $6 == 1; b = l in bound;
      tp += p && b; fp += p && !b; fn += !p && b; tn += !p && !b }
    END { d = sqrt((tp + fp) * (tp + fn) * (tn + fp) * (tn + fn)); mcc = 0; if (d > 0) mcc = (tp * tn - fp * fn) / d
          printf "%d\t%d\t%d\t%d\t%.4f", tp, fp, fn, tn, mcc }' "$OUT/$e/residues.tsv")
  printf '%s\t%s\t%s\t%s\n' "$e" "$n" "$nasm" "$counts" >> "$rows"
done
for kind in several one; do
  awk -F'\t' -v k=$kind '!/^#/ && ((k == "several") == ($2 > 1)) {print $8}' "$rows" | sort -g |
    awk -v k=$kind '{v[NR] = $1; s += $1} END {if (NR) printf "queries of %s chain(s): %d, mean MCC %.4f, median %.4f\n", k, NR, s / NR, NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
done
