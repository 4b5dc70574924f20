#!/bin/bash
# The clashes of rank-1 models and the call's MCC with and without --relief,
# by rnapredict over chains of a library of the shared complexes, each with
# its own PDB entry excluded (the potential and the call model are the
# bundled ones, fitted on every chain: the two arms share that).
#
#   eval/clash_relief.sh BUILD LIB OUT N [SEED]
#
# Runs the first N chains of LIB/index.tsv in a seeded random order, writes
# OUT/<arm>/<chain>/ and one line per chain and arm to OUT/rows.tsv (chain,
# arm, rank-1 template, its clash pairs, contact pairs and energy, TP FP FN
# TN of residues.tsv against the index's binding residues, MCC), then the
# medians and means.
set -euo pipefail
B=$1 LIB=$2 OUT=$3 N=$4 SEED=${5:-1}
mkdir -p "$OUT"
chains=$(tail -n +2 "$LIB/index.tsv" | cut -f1 | awk -v s="$SEED" 'BEGIN{srand(s)}{print rand()"\t"$0}' | sort | cut -f2 | head -n "$N")
rows="$OUT/rows.tsv"
printf '#chain\tarm\ttemplate\tclash_pairs\tcontact_pairs\tenergy\ttp\tfp\tfn\ttn\tmcc\n' > "$rows"
for c in $chains; do
  truth=$(awk -F'\t' -v c="$c" '$1==c{print $6}' "$LIB/index.tsv")
  for arm in plain relief; do
    mkdir -p "$OUT/$arm"; o="$OUT/$arm/$c"
    flag=""; [ $arm = relief ] && flag=--relief
    "$B/tools/rnapredict" $flag -j "${JOBS:-4}" -l "$LIB" --exclude "${c%_*}" --force -o "$o" "$LIB/protein/$c.pdb" \
      > /dev/null 2> "$o.err" || { echo "$c $arm failed" >&2; continue; }
    top=$(awk -F'\t' '$1=="1"{print $2"\t"$9"\t"$10"\t"$7}' "$o/scored.tsv")
    [ -z "$top" ] && top=$(printf -- '-\tNA\tNA\tNA')
    counts=$(awk -F'\t' -v truth="$truth" '
      BEGIN { split("ALA A ARG R ASN N ASP D CYS C GLN Q GLU E GLY G HIS H ILE I LEU L LYS K MET M PHE F PRO P SER S THR T TRP W TYR Y VAL V", a, " ");
              for (i = 1; i < 41; i += 2) one[a[i]] = a[i + 1]; n = split(truth, t, " "); for (i = 1; i <= n; ++i) bound[t[i]] = 1 }
      /^#/ { next }
      { l = (($4 in one) ? one[$4] : "X") $2 $3; p = $6 == 1; b = l in bound;
        tp += p && b; fp += p && !b; fn += !p && b; tn += !p && !b }
      END { d = sqrt((tp + fp) * (tp + fn) * (tn + fp) * (tn + fn)); mcc = 0; if (d > 0) mcc = (tp * tn - fp * fn) / d
            printf "%d\t%d\t%d\t%d\t%.4f", tp, fp, fn, tn, mcc }' "$o/residues.tsv")
    printf '%s\t%s\t%s\t%s\n' "$c" "$arm" "$top" "$counts" >> "$rows"
  done
done
for arm in plain relief; do
  awk -F'\t' -v arm=$arm '$2==arm{print $4}' "$rows" | grep -v NA | sort -n | awk -v arm=$arm '{v[NR]=$1} END{m = NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "%s: rank-1 models %d, median clash pairs %s\n", arm, NR, m}'
  awk -F'\t' -v arm=$arm '$2==arm{s+=$11; n++} END{printf "%s: chains %d, mean MCC %.4f\n", arm, n, s/n}' "$rows"
done
