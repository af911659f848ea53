#!/usr/bin/python3
"""CalcMsgSize through postrix-send --calc-size, with a 20 MB attachment of random bytes
and a 1 GB sparse file: the whole process (start, composition of the message into the
byte counter, exit), median of several runs, with its CPU time and peak RSS. The base64
attachments are sized from the file length, not read, so both should cost about the
same as an empty message (given as the baseline). The composition itself is
measured by the compose benchmark (compose_bench), the encoders by the encoder benchmarks.

Usage: bench/calc_size.py [--runs 7]   (build first; results in bench/results/)
"""
import argparse
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sendbench"))
import common  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=7)
    a = ap.parse_args()
    send = common.binary("postrix-send")
    rows, bars = [], []
    with tempfile.TemporaryDirectory(prefix="postrix-bench-") as work:
        body = os.path.join(work, "body.txt")
        with open(body, "w") as f:
            f.write("Size calculation.\n")
        twenty = os.path.join(work, "random-20MB.bin")
        with open(twenty, "wb") as f:
            for _ in range(20):
                f.write(os.urandom(1000 * 1000))
        sparse = os.path.join(work, "sparse-1GB.bin")
        with open(sparse, "wb") as f:
            f.truncate(1000 * 1000 * 1000)
        for label, attach in (("no attachment", []), ("20 MB attachment", ["--attach", twenty]),
                              ("1 GB sparse attachment", ["--attach", sparse])):
            cmd = [send, "--calc-size", "--from", common.FROM, "--to", common.TO, "--subject", "Size",
                   "--body-file", body, *attach]
            runs = [common.run(cmd) for _ in range(a.runs)]
            wall = statistics.median(m.wall for m in runs)
            cpu = statistics.median(m.cpu for m in runs)
            rss = max(m.maxrss_kb for m in runs)
            rows.append([label, a.runs, f"{1000 * wall:.1f}", f"{1000 * cpu:.1f}", f"{rss / 1024:.1f}"])
            bars.append((label, 1000 * wall))
            print(f"{label:24} {1000 * wall:7.1f} ms  CPU {1000 * cpu:6.1f} ms  peak RSS {rss / 1024:6.1f} MB",
                  flush=True)
    common.write_results("calc_size", "postrix-send --calc-size (whole process)",
                         ["message", "runs", "median wall ms", "median CPU ms", "peak RSS MB"], rows,
                         ["Each run is a new process: the times include its start and exit.",
                          "The sparse file has no data blocks: reading it would still cost the encoding of 1 GB."],
                         [("median wall ms", bars)])


if __name__ == "__main__":
    main()
