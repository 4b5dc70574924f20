#!/bin/sh
# The workflow on three queries against the demonstration's library, built by
# the workflow itself: every query in the gathered table and the summary
# page, a second run that does nothing, and the SLURM profile's plan
# (--dry-run). Skipped (77) without snakemake or the demonstration's files.
# Usage: run_workflow.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
command -v snakemake >/dev/null || { echo "snakemake is not installed (apt-get install snakemake); skipped"; exit 77; }
pdbs=/usr/share/doc/mustang-testdata/examples/pdbs
for f in /usr/share/BALL-1.5/structures/1A1F.pdb /usr/share/doc/python-biopython-doc/Tests/PDB/1LCD.cif.gz \
         $pdbs/5znf.pdb $pdbs/1zaa1.pdb $pdbs/1znf.pdb; do
  [ -r "$f" ] || { echo "$f is missing (the demonstration's packages, .ci/install); skipped"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/rnaworkflow.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir complexes queries
ln -s /usr/share/BALL-1.5/structures/1A1F.pdb /usr/share/doc/python-biopython-doc/Tests/PDB/1LCD.cif.gz complexes/
cp $pdbs/5znf.pdb $pdbs/1zaa1.pdb queries/
gzip -c $pdbs/1znf.pdb > queries/1znf.pdb.gz
echo "not a structure" > queries/notes.txt
export DATADIR="$src/data/"
run() {
  snakemake -s "$src/workflow/Snakefile" "$@" --config queries=queries library=lib complexes=complexes out=res \
    bin="$build/tools" rnalib_options=--dna-as-rna batch_size=2 threads=2
}
fail() { echo "FAIL: $*"; exit 1; }

run --cores 2 > first.log 2>&1 || { cat first.log; fail "the first run"; }
[ -s lib/index.tsv ] || fail "no library built"
rows=$(grep -vc '^#' res/batch.tsv)
[ "$rows" = 3 ] || { cat res/batch.tsv; fail "$rows rows in res/batch.tsv, not 3"; }
ok=$(awk -F'\t' '!/^#/ && $11 == "ok"' res/batch.tsv | wc -l)
[ "$ok" = 3 ] || { cat res/batch.tsv; fail "$ok queries ok, not 3"; }
for q in 1zaa1 1znf 5znf; do
  grep -q "queries/$q" res/summary.html || fail "$q is not in summary.html"
  out=$(awk -F'\t' -v q="$q" '!/^#/ && $2 ~ "/" q "$" {print $2}' res/batch.tsv)
  [ -s "res/$out/residues.tsv" ] || fail "res/$out/residues.tsv is missing"
  grep -q "href=\"$out/view.pml\"" res/summary.html || fail "no link to $out/view.pml"
done
grep -q notes res/batch.tsv && fail "notes.txt was taken as a query"

run --cores 2 > second.log 2>&1 || { cat second.log; fail "the second run"; }
grep -q "Nothing to be done" second.log || { cat second.log; fail "the second run did something"; }

# The cluster path, planned only: a new output folder, the library present.
snakemake -s "$src/workflow/Snakefile" --profile "$src/workflow/profiles/slurm" --dry-run \
  --config queries=queries library=lib out=res2 bin="$build/tools" batch_size=2 > dry.log 2>&1 ||
  { cat dry.log; fail "the SLURM profile's dry run"; }
grep -Eq "^batch +2 " dry.log || { cat dry.log; fail "the dry run plans no 2 batches"; }
grep -q "^library" dry.log && fail "the dry run rebuilds a library that is there"
echo "workflow: 3 queries predicted, a second run did nothing, the SLURM plan holds 2 batches"
