#!/bin/bash
# rnapredict on the unbound proteins of ../shared/data/prdbv3-unbound/, each
# case left out of everything: its templates (the bound entry, its chains'
# homologs, and --max-seqid 0.3 against the query itself) and every trained
# part (potential, structure model, call model), which rnatrain fits once per
# homology fold on a copy of the library without the fold's entries.
#
#   eval/unbound.sh [-j N] [--lib LIBDIR] [--shared DIR] [--reuse-models | --retrain | --models-from OUT0]
#                   BUILD_DIR OUT_DIR [-- RNAPREDICT_OPTION...]
#
# BUILD_DIR is a build configured with -DRNA_BUILD_EVAL=ON. OUT_DIR (outside
# the repository) gets plan/ (what each case leaves out, its fold), folds/<k>/
# (the fold's library and models, what rnatrain printed), pred/<bound>/
# (rnapredict's output per case), cases.tsv (the per-case scores) and
# summary.md (the table). The models are kept: a run on another build whose
# training is the same takes them with --reuse-models (or those of another
# OUT_DIR with --models-from, which also takes its plan); a change to the
# training needs --retrain. Options after -- go to every rnapredict run.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
jobs=6 lib="" shared="$here/../shared/data" models=new from=""
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --lib) lib=$2; shift 2 ;;
    --shared) shared=$2; shift 2 ;;
    --reuse-models) models=reuse; shift ;;
    --retrain) models=retrain; shift ;;
    --models-from) models=from from=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unbound.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || { echo "usage: eval/unbound.sh [options] BUILD_DIR OUT_DIR [-- RNAPREDICT_OPTION...]" >&2; exit 2; }
build=$(cd "$1" && pwd) out=$2; shift 2
[ "${1-}" = "--" ] && shift
extra=("$@")
[ -d "$shared" ] || { echo "unbound.sh: no shared data at $shared (--shared)" >&2; exit 1; }
shared=$(cd "$shared" && pwd)
set_dir="$shared/prdbv3-unbound"
for f in "$build/tools/rnapredict" "$build/tools/rnatrain" "$build/eval/unbound_plan" "$build/eval/unbound_score"; do
  [ -x "$f" ] || { echo "unbound.sh: $f is missing (configure the build with -DRNA_BUILD_EVAL=ON)" >&2; exit 1; }
done
[ -f "$set_dir/cases.tsv" ] || { echo "unbound.sh: no unbound set at $set_dir (--shared)" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
case "$out/" in
  "$here"/*) echo "unbound.sh: $out is inside the repository; the per-case numbers stay outside it" >&2; exit 1 ;;
esac
start=$(date +%s)
log() { echo "unbound.sh: $* ($(( $(date +%s) - start )) s)" >&2; }

if [ $models = from ]; then
  from=$(cd "$from" && pwd)
  plan=$from/plan folds=$from/folds
  [ -f "$plan/plan.tsv" ] || { echo "unbound.sh: $from has no plan/plan.tsv" >&2; exit 1; }
else
  plan=$out/plan folds=$out/folds
  if [ -z "$lib" ]; then
    lib=$out/library
    if [ ! -f "$lib/index.tsv" ]; then
      log "building the library of the shared complexes into $lib"
      rm -rf "$lib"
      "$build/tools/rnalib" "$lib" "$shared"/prdb288/*.pdb > /dev/null
    fi
  fi
  # The plan depends on the set, the library and TMalign's table only.
  if [ ! -f "$plan/plan.tsv" ]; then
    log "planning the leave-outs and folds"
    "$build/eval/unbound_plan" -j "$jobs" --table "$shared/prdb288-tmalign.tsv.gz" "$set_dir" "$lib" "$plan"
  fi
fi
nfolds=$(ls "$plan"/fold*.exclude | wc -l)

for ((k = 0; k < nfolds; ++k)); do
  d=$folds/$k
  if [ -f "$d/trained-by" ]; then
    case $models in
      reuse|from) log "fold $k: reusing the models trained by $(head -1 "$d/trained-by")"; continue ;;
      new)
        echo "unbound.sh: $d holds models trained by $(head -1 "$d/trained-by"); give --reuse-models to use" \
          "them (the training unchanged) or --retrain" >&2
        exit 1 ;;
    esac
  fi
  [ $models = from ] && { echo "unbound.sh: $d has no models" >&2; exit 1; }
  log "fold $k: training without $(grep -vc '^#' "$plan/fold$k.exclude") entries"
  # Trained in place (the models note their library's path); trained-by,
  # written last, says the fold is whole.
  rm -rf "$d"
  mkdir -p "$d"
  cp -a "$lib" "$d/lib"
  rm -rf "$d/lib/models"
  if ! "$build/tools/rnatrain" -j "$jobs" --table "$shared/prdb288-tmalign.tsv.gz" \
      --exclude-list "$plan/fold$k.exclude" "$d/lib" > "$d/train.out" 2> "$d/train.err"; then
    echo "unbound.sh: rnatrain failed on fold $k; see $d/train.err" >&2
    exit 1
  fi
  "$build/tools/rnatrain" --version | head -1 > "$d/trained-by"
done

mkdir -p "$out/pred"
failed=0
while IFS=$'\t' read -r bound unbound fold group pairs from homologs exclude; do
  [ "${bound:0:1}" = "#" ] && continue
  args=()
  for p in $exclude; do args+=(--exclude "$p"); done
  o=$out/pred/$bound
  rm -rf "$o"
  if ! "$build/tools/rnapredict" -j "$jobs" -l "$folds/$fold/lib" "${args[@]}" --max-seqid 0.3 \
      ${extra[@]+"${extra[@]}"} -o "$o" "$set_dir/queries/$bound.pdb" < /dev/null > /dev/null 2> "$o.err"; then
    echo "unbound.sh: rnapredict failed on $bound; see $o.err" >&2
    failed=$((failed + 1))
  fi
done < "$plan/plan.tsv"
log "predicted"
[ $failed -eq 0 ] || { echo "unbound.sh: $failed cases unanswered; no scores" >&2; exit 1; }

# The summary whole or not at all.
{
  echo "rnapredict: $("$build/tools/rnapredict" --version | head -1)"
  echo "models: $(cat "$folds"/*/trained-by | sort | uniq -c | sed 's/^ *//' | paste -sd';')"
  echo "rnapredict options: --max-seqid 0.3 ${extra[*]-}"
  echo
  "$build/eval/unbound_score" "$set_dir" "$plan/plan.tsv" "$out/pred" "$out/cases.tsv"
} > "$out/summary.md.tmp" || { rm -f "$out/summary.md.tmp"; echo "unbound.sh: scoring failed" >&2; exit 1; }
mv "$out/summary.md.tmp" "$out/summary.md"
cat "$out/summary.md"
log "done"
