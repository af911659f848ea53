#!/usr/bin/python3
"""Client throughput: a 1 KB message sent N times with STARTTLS (server certificate
verified) and AUTH LOGIN to the loopback sink (build/bench_smtp_sink), by
postrix-send and by its peers in the same run against the same sink:

  one connection   postrix-send --count N (pipelined where the sink allows, no RSET between
                   accepted messages); curl with N uploads in one process (it reuses the
                   connection); Python smtplib (RSET between messages). msmtp sends one
                   message per process and has no such mode.
  connection each  postrix in one process (bench_send_connections: the tool's session, a
                   new connection, handshake and login per message); Python smtplib in one
                   process; and, paying a process start per message, postrix-send, curl and
                   msmtp.

Reports messages/s, wall and CPU milliseconds per message, and the ratios of postrix's
time per message to each peer's (below 1.0: postrix is faster). CPU is the sender's own
(user + system of its processes); the sink's CPU per message is given to show it is not
what limits the rate.

Usage: bench/client_throughput.py [--one N] [--each N]   (build first; results in bench/results/)
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sendbench"))
import common  # noqa: E402


def compose_message(files, body):
    """The bytes postrix-send sends, so every peer transmits the same message."""
    path = os.path.join(files["work"], "message.eml")
    common.run([common.binary("postrix-send"), "--to-file", path, "--from", common.FROM, "--to", common.TO,
                "--subject", "Throughput", "--body-file", body])
    return path


def repeat(n, cmd, stdin_path=None):
    total = common.Measure()
    for _ in range(n):
        total.add(common.run(cmd, stdin_path))
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--one", type=int, default=1000, help="messages over one connection")
    ap.add_argument("--each", type=int, default=200, help="messages with a connection each")
    a = ap.parse_args()
    send = common.binary("postrix-send")
    per_conn = common.binary("bench_send_connections", required=False)
    py = sys.executable
    peer_script = os.path.join(common.HERE, "smtplib_peer.py")
    results = []  # (mode, sender, n, Measure, sink cpu)

    with common.bench_files() as files:
        body = os.path.join(files["work"], "body.txt")
        with open(body, "w") as f:
            line = "The quick brown fox jumps over the lazy dog, 0123456789 abcdefghij.\n"  # 70 bytes
            f.write((line * 15)[:1023] + "\n")
        message = compose_message(files, body)
        curl = common.peer("curl")
        msmtp = common.peer("msmtp")
        n1, ne = a.one, a.each
        ours = ["--subject", "Throughput", "--body-file", body]

        def smtplib_peer(mode, n):
            return lambda f: common.run([py, peer_script, mode, str(f["port"]), f["ca"], f["password"], message,
                                         str(n)])

        def curl_uploads(f, n):
            uploads = []
            for _ in range(n):
                uploads += ["-T", message, common.smtp_url(f)]
            return common.curl_args(f) + uploads

        def msmtp_cmd(f):
            return ["msmtp", "--host=127.0.0.1", f"--port={f['port']}", "--tls=on", "--tls-starttls=on",
                    f"--tls-trust-file={f['ca']}", "--auth=login", f"--user={common.USER}",
                    f"--passwordeval=cat {f['password']}", f"--from={common.FROM}", common.TO]

        runs = [("one connection", "postrix-send", n1,
                 lambda f: common.run([send, *common.postrix_args(f, [*ours, "--count", str(n1)])]))]
        if curl:
            runs.append(("one connection", "curl", n1, lambda f: common.run(curl_uploads(f, n1))))
        runs.append(("one connection", "python smtplib", n1, smtplib_peer("one", n1)))
        if per_conn:
            runs.append(("connection each", "postrix (one process)", ne,
                         lambda f: common.run([per_conn, str(ne), *common.postrix_args(f, ours)])))
        runs.append(("connection each", "python smtplib", ne, smtplib_peer("each", ne)))
        runs.append(("connection each", "postrix-send (process each)", ne,
                     lambda f: repeat(ne, [send, *common.postrix_args(f, ours)])))
        if curl:
            runs.append(("connection each", "curl (process each)", ne, lambda f: repeat(ne, curl_uploads(f, 1))))
        if msmtp:
            runs.append(("connection each", "msmtp (process each)", ne,
                         lambda f: repeat(ne, msmtp_cmd(f), message)))
        for mode, sender, n, fn in runs:
            m, stats = common.measure(files, fn, n)
            results.append((mode, sender, n, m, stats["cpu"]))
            print(f"{mode:16} {sender:28} {n / m.wall:8.1f} msg/s  {1000 * m.cpu / n:7.3f} ms CPU/msg", flush=True)

    rows, notes, charts = [], [], []
    for mode in ("one connection", "connection each"):
        group = [r for r in results if r[0] == mode]
        ours = next((r for r in group if r[1].startswith("postrix") and "process each" not in r[1]), None)
        for _, sender, n, m, scpu in group:
            wall_ms, cpu_ms = 1000 * m.wall / n, 1000 * m.cpu / n
            ratio_t = f"{(1000 * ours[3].wall / ours[2]) / wall_ms:.2f}" if ours and ours[1] != sender else "-"
            ratio_c = f"{(1000 * ours[3].cpu / ours[2]) / cpu_ms:.2f}" if ours and ours[1] != sender else "-"
            rows.append([mode, sender, n, f"{n / m.wall:.1f}", f"{wall_ms:.3f}", f"{cpu_ms:.3f}", ratio_t, ratio_c,
                         f"{1000 * scpu / n:.3f}"])
        charts.append((f"{mode}: messages/s", [(r[1], r[2] / r[3].wall) for r in group]))
    charts.append(("CPU ms per message (sender)", [(f"{r[1]} [{r[0][:3]}]", 1000 * r[3].cpu / r[2])
                                                   for r in results]))
    notes = [
        "Sink: bench_smtp_sink (bench/sendbench/smtp_sink.cpp: C++ and OpenSSL, one thread per connection, one "
        "TLS context for all, DATA scanned in large reads, STARTTLS + AUTH LOGIN, certificate chain of "
        "tests/servers/make-certs.sh, RSA 2048). Its CPU per message "
        "(last column) stays well below each sender's wall time per message.",
        "Ratios are postrix's time (or CPU) per message divided by the peer's: below 1.0 postrix is faster. "
        "In 'connection each' the reference is postrix in one process (bench_send_connections).",
        "curl, msmtp and postrix-send marked 'process each' pay a process start per message; every sender is "
        "given the test CA file only, so none of them loads the system CA store.",
        "msmtp sends one message per process: it has no one-connection mode.",
        "postrix in one process resumes the TLS session of its previous connection (a TLS 1.3 ticket: no "
        "certificate, no signature); smtplib makes a full handshake every time, and a process per message "
        "leaves nothing to resume.",
        "One connection: the sink announces PIPELINING (not CHUNKING): postrix-send sends MAIL FROM, RCPT TO and "
        "DATA in one write, and after the 354 the text, the dot and the next message's MAIL FROM, RCPT TO and "
        "DATA (QUIT after the last) in one write: one round trip per message, no RSET. curl makes four round "
        "trips per message, smtplib five (RSET between messages).",
    ]
    common.write_results("client_throughput", "Client throughput, 1 KB message, STARTTLS + AUTH LOGIN",
                         ["mode", "sender", "messages", "messages/s", "wall ms/msg", "CPU ms/msg",
                          "time ratio postrix/peer", "CPU ratio postrix/peer", "sink CPU ms/msg"],
                         rows, notes, charts)


if __name__ == "__main__":
    main()
