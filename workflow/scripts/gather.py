# The batches' tables as one: each row's output folder given from the
# workflow's output folder (batches/<i>/<stem>).
import os

out = snakemake.output[0]
top = os.path.dirname(out)
header = None
rows = []
for path in snakemake.input:
    batch = os.path.relpath(os.path.dirname(path), top)
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("#"):
                header = header or line
                continue
            if not line:
                continue
            fields = line.split("\t")
            fields[1] = os.path.join(batch, fields[1])
            rows.append("\t".join(fields))
tmp = out + ".tmp"
with open(tmp, "w", encoding="utf-8", errors="surrogateescape") as f:
    f.write((header or "#query\toutput") + "\n")
    for r in rows:
        f.write(r + "\n")
os.replace(tmp, out)
