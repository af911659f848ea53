"""Shared machinery of the sender benchmarks: where the binaries are, a throw-away test
PKI, the loopback sink, measuring a child process (wall time, CPU time, peak RSS), and
writing a Markdown table and a PNG bar chart into bench/results/."""
import contextlib
import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
RESULTS = os.path.join(ROOT, "bench", "results")
BUILD = os.environ.get("POSTRIX_BUILD_DIR", os.path.join(ROOT, "build"))

USER = "bench"
PASSWORD = "bench-secret"
FROM = "bench@example.test"
TO = "sink@example.test"


def binary(name, required=True):
    path = os.path.join(BUILD, name)
    if os.access(path, os.X_OK):
        return path
    if required:
        sys.exit(f"{path} not found: build it first (cmake --build {BUILD} --target {name})")
    return None


def peer(name):
    """A peer client on PATH, or None (the run then says it was skipped)."""
    return shutil.which(name)


@dataclass
class Measure:
    wall: float = 0.0     # seconds
    cpu: float = 0.0      # user + system seconds of the measured processes
    maxrss_kb: int = 0    # largest peak RSS among them
    runs: int = 0

    def add(self, other):
        self.wall += other.wall
        self.cpu += other.cpu
        self.maxrss_kb = max(self.maxrss_kb, other.maxrss_kb)
        self.runs += other.runs


def run(cmd, stdin_path=None, env=None, cwd=None, stderr_path=None):
    """Runs one child to its end under bench_child_usage; returns its Measure. Raises when it
    fails. (ru_maxrss of a child of this script would never be below this script's own size.)
    Its stderr is kept for the error message, or written to stderr_path (a long run's output
    must never fill a pipe nobody reads)."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    err_file = open(stderr_path, "wb") if stderr_path else subprocess.PIPE
    report_r, report_w = os.pipe()
    try:
        p = subprocess.Popen([binary("bench_child_usage"), str(report_w), *cmd], stdin=stdin,
                             stdout=subprocess.DEVNULL, stderr=err_file, env=env, cwd=cwd, pass_fds=(report_w,))
        os.close(report_w)
        err = ""
        if not stderr_path:
            err = p.stderr.read().decode(errors="replace")
            p.stderr.close()
        p.wait()
        with os.fdopen(report_r) as f:
            report = f.read().split()
    finally:
        if stdin_path:
            stdin.close()
        if stderr_path:
            err_file.close()
    if p.returncode != 0 or len(report) != 3:
        raise RuntimeError(f"{cmd[0]} exited with {p.returncode}: {err.strip()[:500]}")
    wall, cpu, maxrss_kb = float(report[0]), float(report[1]), int(report[2])
    return Measure(wall, cpu, maxrss_kb, 1)


def make_pki(workdir):
    """Test CA and a server certificate for 127.0.0.1 (the project's own generator)."""
    certs = os.path.join(workdir, "certs")
    subprocess.run(["bash", os.path.join(ROOT, "tests", "servers", "make-certs.sh"), certs], check=True,
                   stdout=subprocess.DEVNULL)
    return certs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sink:
    """The loopback SMTP sink (build/bench_smtp_sink, bench/sendbench/smtp_sink.cpp) in a process of its own."""

    def __init__(self, certs):
        self.port = free_port()
        self.proc = subprocess.Popen(
            [binary("bench_smtp_sink"), "--port", str(self.port),
             "--cert", os.path.join(certs, "server-chain.pem"), "--key", os.path.join(certs, "server.key"),
             "--user", USER, "--password", PASSWORD],
            stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the sink did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out = self.proc.stdout.read()
        self.proc.wait()
        return json.loads(out.strip().splitlines()[-1])


@contextlib.contextmanager
def bench_files():
    """A scratch folder with the PKI, the password files and the sink's port (set by measure)."""
    with tempfile.TemporaryDirectory(prefix="postrix-bench-") as work:
        certs = make_pki(work)
        files = {
            "work": work,
            "certs": certs,
            "ca": os.path.join(certs, "ca.pem"),
            "password": os.path.join(work, "password"),
            "netrc": os.path.join(work, "netrc"),
            "port": 0,
        }
        with open(files["password"], "w") as f:
            f.write(PASSWORD + "\n")
        with open(files["netrc"], "w") as f:
            f.write(f"machine 127.0.0.1 login {USER} password {PASSWORD}\n")
        yield files


def measure(files, fn, expected_messages):
    """Runs fn(files) against a fresh sink, so the sink's counters belong to this run alone.
    Returns (Measure of the sender, the sink's counters)."""
    sink = Sink(files["certs"])
    files["port"] = sink.port
    try:
        m = fn(files)
    finally:
        stats = sink.stop()
    if stats["messages"] != expected_messages:
        raise RuntimeError(f"the sink received {stats['messages']} of {expected_messages} messages")
    return m, stats


def postrix_args(files, extra=()):
    """postrix-send options for STARTTLS + AUTH LOGIN against the sink, verifying its certificate."""
    return ["--host", "127.0.0.1", "--port", str(files["port"]), "--tls", "starttls", "--ca-file", files["ca"],
            "--auth", "login", "--user", USER, "--password-file", files["password"], "--from", FROM, "--to", TO,
            *extra]


def curl_args(files):
    return ["curl", "-sS", "--ssl-reqd", "--cacert", files["ca"], "--netrc-file", files["netrc"],
            "--login-options", "AUTH=LOGIN", "--mail-from", FROM, "--mail-rcpt", TO]


def smtp_url(files):
    return f"smtp://127.0.0.1:{files['port']}"


def machine_line():
    cpu = "unknown CPU"
    with contextlib.suppress(OSError):
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    load = os.getloadavg()[0]
    return (f"{time.strftime('%Y-%m-%d %H:%M')} on {platform.node()}: {cpu}, {os.cpu_count()} cores, "
            f"Linux {platform.release()}, load average {load:.1f} at the start")


def write_results(name, title, header, rows, notes, chart):
    """Writes bench/results/<name>.md (table and notes) and <name>.png (chart).

    chart: (ylabel, [(label, value)], ...) groups drawn as bars, one subplot per group; none
    when the caller draws its own chart."""
    os.makedirs(RESULTS, exist_ok=True)
    md = [f"# {title}", "", machine_line(), "", "| " + " | ".join(header) + " |",
          "|" + "|".join("---" for _ in header) + "|"]
    md += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    md += [""] + [f"- {n}" for n in notes] + [""]
    with open(os.path.join(RESULTS, name + ".md"), "w") as f:
        f.write("\n".join(md))
    if chart:
        plot(os.path.join(RESULTS, name + ".png"), title, chart)
    print("\n".join(md))
    print(f"written: bench/results/{name}.md" + (f", bench/results/{name}.png" if chart else ""))


def plot(path, title, groups):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(groups), figsize=(6 * len(groups), 4.5), squeeze=False)
    for ax, (ylabel, bars) in zip(axes[0], groups):
        labels = [b[0] for b in bars]
        values = [b[1] for b in bars]
        colors = ["tab:blue" if l.startswith("postrix") else "tab:gray" for l in labels]
        ax.bar(range(len(bars)), values, color=colors)
        ax.set_xticks(range(len(bars)))
        ax.set_xticklabels(labels, rotation=25, ha="right", fontsize=8)
        ax.set_ylabel(ylabel)
        for i, v in enumerate(values):
            ax.annotate(f"{v:.3g}", (i, v), ha="center", va="bottom", fontsize=8)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
