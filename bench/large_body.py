#!/usr/bin/python3
"""Large mail bodies: time against body size (1, 10, 50 MB by default), for a body in lines
of about 80 characters and for a body that is one single line. Three measurements each:

- sizing: postrix-send --calc-size with the body (the whole process: composition of the
  message into the byte counter, start and exit included);
- to the connection: the program as deployed, one queued row with the body, from the start
  of the process until it opens its SMTP connection (a plain listening socket that never
  answers): reading the row, logging it, sizing it; the program's CPU time until then;
- sent: the program end to end against the loopback sink (STARTTLS, AUTH LOGIN), from its
  start until it ends by itself with the queue empty; wall, CPU and peak RSS.

--before DIR measures the program of another build folder (for instance one of the commit
before a change) in the same run; it is drawn dashed. Times above --limit seconds are
given up and shown as missing.

Usage: bench/large_body.py [--sizes 1,10,50] [--runs 3] [--before DIR [--before-runs 1]] [--limit 120]
(build postrix, postrix-queue, postrix-send, bench_smtp_sink and bench_child_usage first;
results in bench/results/large_body.{md,png})
"""
import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sendbench"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import program_e2e  # noqa: E402

WORDS = ["riasztás", "tartály", "hőmérséklet", "87", "°C", "nyomás", "a", "szelep", "zárva", "Quendral"]


def body(size, in_lines):
    """About `size` bytes of Hungarian words, one blank between them; CR LF after every 12th
    word when in lines."""
    out, n, length = [], 0, 0
    while length < size:
        w = WORDS[(n * 7 + n // 3) % len(WORDS)]
        sep = "" if n == 0 else ("\r\n" if in_lines and n % 12 == 0 else " ")
        out.append(sep + w)
        length += len((sep + w).encode())
        n += 1
    return "".join(out)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sizing(body_file, limit):
    """postrix-send --calc-size: (wall, cpu) of the whole process."""
    cmd = [common.binary("postrix-send"), "--calc-size", "--from", common.FROM, "--to", common.TO,
           "--subject", "Nagy levél", "--body-file", body_file]
    m = common.run(cmd)
    return m.wall, m.cpu


def to_connection(files, body_file, limit):
    """The program from its start to its SMTP connection: (wall, cpu), or None past the limit."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    work = tempfile.mkdtemp(prefix="conn-", dir=files["work"])
    folder, queue = program_e2e.deploy(work, files, port=listener.getsockname()[1])
    queue("add", "--to", common.TO, "--subject", "Nagy levél", "--body-file", body_file)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    start = time.monotonic()
    program = subprocess.Popen([os.path.join(folder, "postrix")], cwd=folder, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    listener.settimeout(limit)
    try:
        conn, _ = listener.accept()
        result = (time.monotonic() - start, cpu_seconds(program.pid))
        conn.close()
    except socket.timeout:
        result = None
    program.send_signal(signal.SIGKILL)
    program.wait()
    listener.close()
    return result


def sent(files, body_file, limit):
    """The program end to end against the sink: common.Measure, or None past the limit."""
    def one(files):
        work = tempfile.mkdtemp(prefix="sent-", dir=files["work"])
        folder, queue = program_e2e.deploy(work, files)
        queue("add", "--to", common.TO, "--subject", "Nagy levél", "--body-file", body_file)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=os.path.join(work, "run"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        cmd = ["timeout", "-s", "KILL", str(limit), os.path.join(folder, "postrix")]
        return common.run(cmd, env=env, cwd=folder, stderr_path=os.path.join(work, "program.err"))
    try:
        m, _ = common.measure(files, one, 1)
        return m
    except RuntimeError:
        return None


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, unit="s"):
    return "-" if v is None else (f"{v:.2f}" if unit == "s" else f"{v:.0f}")


def measure_build(label, sizes, runs, limit, work):
    rows = []
    for mb in sizes:
        for in_lines in (True, False):
            shape = "in lines" if in_lines else "one line"
            path = os.path.join(work, f"body-{mb}-{'lines' if in_lines else 'one'}.txt")
            if not os.path.exists(path):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(body(mb * 1000 * 1000, in_lines))
            with common.bench_files() as files:
                size_runs = [sizing(path, limit) for _ in range(runs)] if label == "postrix" else []
                conn_runs = [to_connection(files, path, limit) for _ in range(runs)]
                sent_runs = [sent(files, path, limit) for _ in range(runs)]
            row = {
                "build": label, "mb": mb, "shape": shape,
                "size_wall": median([w for w, _ in size_runs]), "size_cpu": median([c for _, c in size_runs]),
                "conn_wall": median([r[0] for r in conn_runs if r]) if all(conn_runs) else None,
                "conn_cpu": median([r[1] for r in conn_runs if r]) if all(conn_runs) else None,
                "sent_wall": median([m.wall for m in sent_runs if m]) if all(sent_runs) else None,
                "sent_cpu": median([m.cpu for m in sent_runs if m]) if all(sent_runs) else None,
                "sent_rss": max((m.maxrss_kb for m in sent_runs if m), default=None) if all(sent_runs) else None,
            }
            rows.append(row)
            print(f"{label:8} {mb:3} MB {shape:9} sizing {fmt(row['size_wall'])} s (CPU {fmt(row['size_cpu'])}),"
                  f" to the connection {fmt(row['conn_wall'])} s (CPU {fmt(row['conn_cpu'])}),"
                  f" sent {fmt(row['sent_wall'])} s (CPU {fmt(row['sent_cpu'])},"
                  f" RSS {fmt(row['sent_rss'] and row['sent_rss'] / 1024, 'MB')} MB)", flush=True)
    return rows


def plot(rows, path, limit):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8), sharey=True)
    series = [("size_wall", "sizing (postrix-send --calc-size)", "tab:green"),
              ("conn_wall", "program: start to connection", "tab:blue"),
              ("sent_wall", "program: sent, start to end", "tab:orange")]
    for ax, shape in zip(axes, ("in lines", "one line")):
        for build, style in (("postrix", "-o"), ("before", "--x")):
            for key, name, color in series:
                pts = [(r["mb"], r[key]) for r in rows if r["build"] == build and r["shape"] == shape
                       and r[key] is not None]
                if pts:
                    ax.plot([p[0] for p in pts], [p[1] for p in pts], style, color=color,
                            label=f"{name}{' (before)' if build == 'before' else ''}")
        ax.set_title(f"body {shape}")
        ax.set_xlabel("body size (MB)")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("seconds (wall, median)")
    axes[1].legend(fontsize=7)
    fig.suptitle(f"Large bodies: time against body size (missing points: over {limit:.0f} s)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1,10,50")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--before", help="build folder of the program to compare with")
    ap.add_argument("--before-runs", type=int, default=1, help="runs for the --before build (slow ones)")
    ap.add_argument("--limit", type=float, default=120)
    a = ap.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]

    with tempfile.TemporaryDirectory(prefix="postrix-bodies-") as work:
        rows = measure_build("postrix", sizes, a.runs, a.limit, work)
        if a.before:
            common.BUILD = os.path.abspath(a.before)
            rows += measure_build("before", sizes, a.before_runs, a.limit, work)

    table = [[r["build"], r["mb"], r["shape"], fmt(r["size_wall"]), fmt(r["size_cpu"]), fmt(r["conn_wall"]),
              fmt(r["conn_cpu"]), fmt(r["sent_wall"]), fmt(r["sent_cpu"]),
              fmt(r["sent_rss"] and r["sent_rss"] / 1024, "MB")] for r in rows]
    notes = [
        "Body: Hungarian words, one blank between them; 'in lines' ends a line (CR LF) after every 12th word "
        "(about 80 characters), 'one line' has no line end at all (it goes out cut at blanks into lines of at "
        "most 1,022 bytes).",
        "sizing: postrix-send --calc-size, the whole process. to the connection: the deployed program from its "
        "start until it connects to a socket that never answers (reading the row, logging it whole, sizing it). "
        "sent: the deployed program against bench_smtp_sink until it ends by itself (STARTTLS, AUTH LOGIN, "
        "certificate verified); the sink checks that it got the message.",
        f"Medians of the runs; '-': no result within {a.limit:.0f} s (the program did not connect, or did not "
        "end with the message sent), or not measured (sizing is measured for this build only).",
    ]
    common.write_results(
        "large_body", "Large bodies: time against body size",
        ["build", "MB", "body", "sizing s", "sizing CPU s", "to the connection s", "its CPU s", "sent s",
         "sent CPU s", "sent peak RSS MB"], table, notes, [])
    plot(rows, os.path.join(common.RESULTS, "large_body.png"), a.limit)


if __name__ == "__main__":
    main()
