# The summary page: per protein its status, the most probable binding
# residues, the probability along the sequence as a small plot, and links to
# its outputs (the view, the scores plot, the tables).
import html
import os

table = snakemake.input[0]
out = snakemake.output[0]
top = int(snakemake.params.top)
base = os.path.dirname(out)


def read_tsv(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    heads = [l for l in lines if l.startswith("#")]
    names = heads[-1].lstrip("#").split("\t") if heads else []
    return [dict(zip(names, l.split("\t"))) for l in lines if not l.startswith("#")]


def plot(probs, width=320, height=48):
    if not probs:
        return ""
    n = len(probs)
    step = width / max(n - 1, 1)
    points = " ".join(f"{i * step:.1f},{height - p * height:.1f}" for i, p in enumerate(probs))
    half = height / 2
    return (f'<svg width="{width}" height="{height}" viewBox="0 0 {width} {height}">'
            f'<rect width="{width}" height="{height}" fill="#f4f4f4"/>'
            f'<line x1="0" y1="{half}" x2="{width}" y2="{half}" stroke="#ccc"/>'
            f'<polyline fill="none" stroke="#c0392b" stroke-width="1" points="{points}"/></svg>')


def label(r):
    chain = r.get("chain", "")
    return f"{chain}:{r.get('name', '')}{r.get('number', '')}{r.get('insertion', '')}"


rows = read_tsv(table)
parts = ["<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Binding residues</title>",
         "<style>body{font-family:sans-serif} td,th{padding:2px 8px;vertical-align:top;text-align:left}"
         " tr:nth-child(even){background:#fafafa}</style></head><body>",
         f"<h1>Binding residues of {len(rows)} proteins</h1>",
         "<table><tr><th>query</th><th>status</th><th>best TM-score</th><th>predicted</th>"
         "<th>expected</th><th>probability along the sequence</th><th>top sites</th><th>outputs</th></tr>"]
for row in rows:
    folder = row.get("output", "")
    status = row.get("status", "")
    sites, svg, links = "", "", ""
    residues = os.path.join(base, folder, "residues.tsv")
    if status != "failed" and os.path.exists(residues):
        res = read_tsv(residues)
        probs = []
        for r in res:
            try:
                probs.append(float(r.get("probability", "0")))
            except ValueError:
                probs.append(0.0)
        svg = plot(probs)
        best = sorted(range(len(res)), key=lambda i: -probs[i])[:top]
        sites = " ".join(f"{html.escape(label(res[i]))}&nbsp;{probs[i]:.2f}" for i in best)
        for name in sorted(os.listdir(os.path.join(base, folder))):
            if name in ("view.pml", "residues.tsv", "summary.tsv") or name.endswith(".png"):
                links += f'<a href="{html.escape(os.path.join(folder, name))}">{html.escape(name)}</a> '
    reason = row.get("reason", "")
    shown = html.escape(status) + (": " + html.escape(reason) if reason else "")
    parts.append(f"<tr><td>{html.escape(row.get('query', ''))}</td><td>{shown}</td>"
                 f"<td>{html.escape(row.get('best_tm', ''))}</td><td>{html.escape(row.get('predicted', ''))}</td>"
                 f"<td>{html.escape(row.get('expected_binding', ''))}</td><td>{svg}</td><td>{sites}</td>"
                 f"<td>{links}</td></tr>")
parts.append("</table></body></html>\n")
tmp = out + ".tmp"
with open(tmp, "w", encoding="utf-8") as f:
    f.write("\n".join(parts))
os.replace(tmp, out)
