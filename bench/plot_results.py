#!/usr/bin/python3
"""Turns a Google Benchmark JSON file into a Markdown table and a bar chart of MB/s.

Usage: plot_results.py RESULTS.json   (writes RESULTS.md and RESULTS.png beside it)
Benchmarks are named BM_<name>/<bytes>; the rate is the bytes_per_second counter (CPU time),
the median when the run had repetitions.
"""
import json
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main() -> None:
    src = Path(sys.argv[1])
    data = json.loads(src.read_text())
    rows = {}
    sizes = []
    # With repetitions only the medians are used; a single run is used as it is.
    medians = any(b.get("aggregate_name") == "median" for b in data["benchmarks"])
    for b in data["benchmarks"]:
        if medians and b.get("aggregate_name") != "median":
            continue
        name, size = b.get("run_name", b["name"]).split("/")[:2]
        name = name.removeprefix("BM_")
        size = int(size)
        rows.setdefault(name, {})[size] = b["bytes_per_second"] / 1e6
        if size not in sizes:
            sizes.append(size)
    sizes.sort()

    def label(n: int) -> str:
        return f"{n >> 20} MB"

    ctx = data["context"]
    lines = [f"Host: {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, {ctx.get('date')}", "",
             "| benchmark | " + " | ".join(f"{label(s)} (MB/s)" for s in sizes) + " |",
             "|---|" + "---:|" * len(sizes)]
    for name, by_size in rows.items():
        lines.append(f"| {name} | " + " | ".join(f"{by_size.get(s, float('nan')):.0f}" for s in sizes) + " |")
    ours, theirs = rows.get("Base64EncodeStreamPiece"), rows.get("EVP_EncodeBlock")
    if ours and theirs:
        lines += ["", "Base64EncodeStreamPiece / EVP_EncodeBlock: " +
                  ", ".join(f"{label(s)} {ours[s] / theirs[s]:.2f}" for s in sizes if s in ours and s in theirs)]
    src.with_suffix(".md").write_text("\n".join(lines) + "\n")

    fig, ax = plt.subplots(figsize=(8, 4.5))
    width = 0.8 / max(len(sizes), 1)
    names = list(rows)
    for i, s in enumerate(sizes):
        xs = [k + i * width for k in range(len(names))]
        ax.bar(xs, [rows[n].get(s, 0) for n in names], width, label=label(s))
    ax.set_xticks([k + width * (len(sizes) - 1) / 2 for k in range(len(names))])
    ax.set_xticklabels(names, rotation=15, ha="right")
    ax.set_ylabel("MB/s (CPU time)")
    ax.set_title("MIME encoders")
    ax.legend()
    fig.tight_layout()
    fig.savefig(src.with_suffix(".png"), dpi=100)


if __name__ == "__main__":
    main()
