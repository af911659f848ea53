#!/usr/bin/python3
"""Round trips and throughput against the real Postfix: a private Postfix started by this
script (tests/servers/postfix.sh on its own ports and folder, STARTTLS + AUTH LOGIN with a
verified certificate; it announces PIPELINING, CHUNKING, 8BITMIME, SMTPUTF8 and SIZE and
delivers every message to a Maildir), optionally behind a delay proxy of ours
(sendbench/delay_proxy.py) that adds a fixed round-trip time.

  one connection   a 1 KB message N times: postrix-send --count N with its defaults
                   (PIPELINING, BDAT, SIZE=), postrix-send with the extensions off, curl
                   with N uploads in one process, Python smtplib (RSET between); at each
                   round-trip time of --rtt (default 0,20,40 ms). Round trips per message
                   = wall time / (N x RTT).
  connection each  at 0 ms: postrix in one process (bench_send_connections: a new
                   connection, TLS handshake and login per message, TLS session resumed),
                   smtplib in one process, msmtp with a process each; the slowest postrix
                   connection is reported.

Needs root (Postfix) and the binaries: cmake --build build --target postrix-send
bench_send_connections bench_child_usage. Results in bench/results/round_trips.{md,png}.

Usage: bench/round_trips.py [--one N] [--one-delayed N] [--each N] [--rtt 0,20,40]
"""
import argparse
import contextlib
import glob
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sendbench"))
import common  # noqa: E402
from delay_proxy import DelayProxy  # noqa: E402

PORTS = {"AUTH": 12025, "NOAUTH": 12026, "STARTTLS": 12587, "TLS": 12465}
USER, PASSWORD = "postrix", "postrix-secret"


@contextlib.contextmanager
def postfix():
    base = "/tmp/postrix-bench-postfix"
    env = dict(os.environ, POSTRIX_POSTFIX_DIR=base)
    for name, port in PORTS.items():
        env[f"POSTRIX_SMTP_PORT_{name}"] = str(port)
    script = os.path.join(common.ROOT, "tests", "servers", "postfix.sh")
    subprocess.run(["bash", script, "start"], env=env, check=True, stdout=subprocess.DEVNULL)
    try:
        yield base
    finally:
        subprocess.run(["bash", script, "stop"], env=env, check=False, stdout=subprocess.DEVNULL)


def delivered(base):
    return len(glob.glob(os.path.join(base, "mail", "catchall", "new", "*")))


def wait_delivered(base, count, timeout=120):
    end = time.time() + timeout
    while delivered(base) < count and time.time() < end:
        time.sleep(0.2)
    return delivered(base)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--one", type=int, default=1000, help="messages over one connection at 0 ms")
    ap.add_argument("--one-delayed", type=int, default=100, help="messages over one connection with a delay")
    ap.add_argument("--each", type=int, default=200, help="messages with a connection each")
    ap.add_argument("--rtt", default="0,20,40", help="round-trip times in ms")
    a = ap.parse_args()
    send = common.binary("postrix-send")
    per_conn = common.binary("bench_send_connections")
    curl = common.peer("curl")
    msmtp = common.peer("msmtp")
    py = "/usr/bin/python3"
    peer_script = os.path.join(common.HERE, "smtplib_peer.py")
    rows, results = [], []

    with postfix() as base, tempfile.TemporaryDirectory(prefix="postrix-rtt-") as work:
        ca = os.path.join(base, "certs", "ca.pem")
        pwfile = os.path.join(work, "password")
        netrc = os.path.join(work, "netrc")
        with open(pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        with open(netrc, "w") as f:
            f.write(f"machine 127.0.0.1 login {USER} password {PASSWORD}\n")
        body = os.path.join(work, "body.txt")
        with open(body, "w") as f:
            line = "The quick brown fox jumps over the lazy dog, 0123456789 abcdefghij.\n"
            f.write((line * 15)[:1023] + "\n")
        message = os.path.join(work, "message.eml")
        common.run([send, "--to-file", message, "--from", common.FROM, "--to", common.TO, "--subject", "Round trips",
                    "--body-file", body])
        peer_env = dict(os.environ, BENCH_USER=USER)

        def ours(port, extra=()):
            return [send, "--host", "127.0.0.1", "--port", str(port), "--tls", "starttls", "--ca-file", ca,
                    "--auth", "login", "--user", USER, "--password-file", pwfile, "--from", common.FROM, "--to",
                    common.TO, "--subject", "Round trips", "--body-file", body, *extra]

        def curl_cmd(port, n):
            cmd = ["curl", "-sS", "--ssl-reqd", "--cacert", ca, "--netrc-file", netrc, "--login-options",
                   "AUTH=LOGIN", "--mail-from", common.FROM, "--mail-rcpt", common.TO]
            for _ in range(n):
                cmd += ["-T", message, f"smtp://127.0.0.1:{port}"]
            return cmd

        def measure(label, mode, rtt, n, fn):
            before = delivered(base)
            m = fn()
            got = wait_delivered(base, before + n) - before
            if got != n:
                raise RuntimeError(f"{label}: Postfix delivered {got} of {n}")
            results.append((mode, label, rtt, n, m))
            rt = f"{m.wall / (n * rtt / 1000):.2f}" if rtt else "-"
            print(f"{mode:16} {label:34} rtt {rtt:3} ms {n / m.wall:8.1f} msg/s {1000 * m.cpu / n:7.3f} ms CPU/msg"
                  f"  round trips/msg {rt}", flush=True)
            return m

        for rtt in [int(x) for x in a.rtt.split(",")]:
            n = a.one if rtt == 0 else a.one_delayed
            with contextlib.ExitStack() as stack:
                port = PORTS["STARTTLS"]
                if rtt:
                    port = stack.enter_context(DelayProxy(PORTS["STARTTLS"], rtt)).port
                measure("postrix-send", "one connection", rtt, n,
                        lambda: common.run(ours(port, ["--count", str(n)])))
                measure("postrix-send, extensions off", "one connection", rtt, n,
                        lambda: common.run(ours(port, ["--count", str(n), "--no-pipelining", "--no-chunking",
                                                       "--no-envelope-params"])))
                if curl:
                    measure("curl", "one connection", rtt, n, lambda: common.run(curl_cmd(port, n)))
                measure("python smtplib", "one connection", rtt, n,
                        lambda: common.run([py, peer_script, "one", str(port), ca, pwfile, message, str(n)],
                                           env=peer_env))

        ne = a.each
        times_file = os.path.join(work, "times")
        port = PORTS["STARTTLS"]
        measure("postrix, one process", "connection each", 0, ne,
                lambda: common.run([per_conn, str(ne), *ours(port)[1:]],
                                   env=dict(os.environ, BENCH_CONNECTION_TIMES=times_file)))
        with open(times_file) as f:
            times = sorted(float(x) for x in f)
        slowest = times[-1]
        p99 = times[int(0.99 * (len(times) - 1))]
        measure("python smtplib, one process", "connection each", 0, ne,
                lambda: common.run([py, peer_script, "each", str(port), ca, pwfile, message, str(ne)], env=peer_env))
        if msmtp:
            cmd = ["msmtp", "--host=127.0.0.1", f"--port={port}", "--tls=on", "--tls-starttls=on",
                   f"--tls-trust-file={ca}", "--auth=login", f"--user={USER}", f"--passwordeval=cat {pwfile}",
                   f"--from={common.FROM}", common.TO]

            def msmtp_each():
                total = common.Measure()
                for _ in range(ne):
                    total.add(common.run(cmd, message))
                return total
            measure("msmtp, process each", "connection each", 0, ne, msmtp_each)

    for mode in ("one connection", "connection each"):
        for rtt in sorted({r[2] for r in results if r[0] == mode}):
            group = [r for r in results if r[0] == mode and r[2] == rtt]
            ref = group[0]
            peers = [r for r in group if not r[1].startswith("postrix")]
            best = min(peers, key=lambda r: r[4].wall / r[3]) if peers else None
            for _, label, _, n, m in group:
                wall_ms, cpu_ms = 1000 * m.wall / n, 1000 * m.cpu / n
                ratio = f"{(1000 * ref[4].wall / ref[3]) / wall_ms:.2f}" if label != ref[1] else "-"
                rt = f"{m.wall / (n * rtt / 1000):.2f}" if rtt else "-"
                rows.append([mode, rtt, label, n, f"{n / m.wall:.1f}", f"{wall_ms:.2f}", f"{cpu_ms:.3f}", rt, ratio])
            if best:
                print(f"{mode}, {rtt} ms: postrix/best peer ({best[1]}) time "
                      f"{(ref[4].wall / ref[3]) / (best[4].wall / best[3]):.2f}")
    notes = [
        "Server: Postfix 3.7 started by the script (tests/servers/postfix.sh on ports 12025-12587, its own "
        "folder), STARTTLS with the test CA verified, AUTH LOGIN, every message delivered to a Maildir; the "
        "script checks that each one arrived. RTT: the delay proxy (bench/sendbench/delay_proxy.py) holds "
        "every chunk for half the round-trip time in each direction.",
        "postrix-send by default uses PIPELINING and BDAT (MAIL FROM, RCPT TO and BDAT LAST with the message "
        "in one write; the next message, behind an RSET, or QUIT written at once behind it) and SIZE=; "
        "'extensions off' is --no-pipelining --no-chunking --no-envelope-params "
        "(MAIL, RCPT, DATA, text: four round trips, no RSET between accepted messages). curl sends no RSET; "
        "smtplib sends RSET between messages.",
        f"Connection each: slowest postrix connection {slowest:.1f} ms, 99th percentile {p99:.1f} ms "
        f"(of {ne}, the first one a full TLS handshake, the others resumed).",
        "Ratio: postrix-send's time per message divided by that row's (below 1.0: postrix-send is faster).",
    ]
    charts = []
    for mode, unit in (("one connection", "messages/s"),):
        for rtt in sorted({r[2] for r in results if r[0] == mode}):
            charts.append((f"{mode}, {rtt} ms: {unit}",
                           [(r[1], r[3] / r[4].wall) for r in results if r[0] == mode and r[2] == rtt]))
    charts.append(("connection each, 0 ms: messages/s",
                   [(r[1], r[3] / r[4].wall) for r in results if r[0] == "connection each"]))
    common.write_results("round_trips", "Round trips and throughput against Postfix, 1 KB message",
                         ["mode", "RTT ms", "sender", "messages", "messages/s", "wall ms/msg", "CPU ms/msg",
                          "round trips/msg", "time ratio postrix/row"], rows, notes, charts)


if __name__ == "__main__":
    main()
