#!/usr/bin/python3
"""Large attachment: one message with a 200 MB attachment (random bytes, base64) and a
short text, sent with STARTTLS (server certificate verified) and AUTH LOGIN to the
loopback sink, by postrix-send, by curl composing the MIME message itself (-F) and by
Python's email package with smtplib. Each sender runs in its own process; reported are
MB/s of attachment, CPU seconds and peak RSS, with the ratios of postrix-send to each
peer (time and RSS below 1.0: postrix-send is faster / smaller).

Usage: bench/large_attachment.py [--mb 200]   (build first; results in bench/results/)
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sendbench"))
import common  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", type=int, default=200, help="attachment size in MB (10^6 bytes)")
    a = ap.parse_args()
    send = common.binary("postrix-send")
    results = []

    with common.bench_files() as files:
        attachment = os.path.join(files["work"], "attachment.bin")
        with open(attachment, "wb") as f:
            for _ in range(a.mb):
                f.write(os.urandom(1000 * 1000))
        body = os.path.join(files["work"], "body.txt")
        with open(body, "w") as f:
            f.write("The attached file is a measurement.\n")
        senders = [("postrix-send", lambda f: common.run(
            [send, *common.postrix_args(f, ["--subject", "Large", "--body-file", body, "--attach", attachment,
                                            "--timeout", "600"])]))]
        if common.peer("curl"):
            senders.append(("curl -F", lambda f: common.run(
                common.curl_args(f) + ["-H", f"From: {common.FROM}", "-H", f"To: {common.TO}", "-H", "Subject: Large",
                                       "-F", "=The attached file is a measurement.;type=text/plain",
                                       "-F", f"=@{attachment};encoder=base64", common.smtp_url(f)])))
        senders.append(("python email + smtplib", lambda f: common.run(
            [sys.executable, os.path.join(common.HERE, "smtplib_peer.py"), "attach", str(f["port"]), f["ca"],
             f["password"], body, attachment])))
        for name, fn in senders:
            m, stats = common.measure(files, fn, 1)
            results.append((name, m, stats))
            print(f"{name:24} {a.mb / m.wall:7.1f} MB/s  CPU {m.cpu:6.2f} s  peak RSS {m.maxrss_kb / 1024:7.1f} MB  "
                  f"(sink got {stats['bytes'] / 1e6:.1f} MB)", flush=True)

    ours = results[0][1]
    rows = []
    for name, m, stats in results:
        peer = name != "postrix-send"
        rows.append([name, f"{a.mb / m.wall:.1f}", f"{m.wall:.2f}", f"{m.cpu:.2f}", f"{m.maxrss_kb / 1024:.1f}",
                     f"{ours.wall / m.wall:.2f}" if peer else "-", f"{ours.maxrss_kb / m.maxrss_kb:.3f}" if peer else "-",
                     f"{stats['bytes'] / 1e6:.1f}", f"{stats['cpu']:.2f}"])
    notes = [
        f"Attachment: {a.mb} MB of random bytes, sent base64-encoded; every sender composes the message its own "
        "way (postrix-send: the client's MIME composition; curl: -F with encoder=base64; Python: "
        "email.message.EmailMessage.add_attachment, then smtplib.send_message).",
        "Sink: bench_smtp_sink (bench/sendbench/smtp_sink.cpp), STARTTLS + AUTH LOGIN; DATA is counted and dropped (sink MB and CPU "
        "in the last columns).",
        "Ratios: postrix-send's time or peak RSS divided by the peer's; below 1.0 postrix-send is faster or "
        "smaller.",
    ]
    common.write_results("large_attachment", f"{a.mb} MB attachment, STARTTLS + AUTH LOGIN",
                         ["sender", "MB/s", "wall s", "CPU s", "peak RSS MB", "time ratio postrix/peer",
                          "RSS ratio postrix/peer", "sink MB", "sink CPU s"], rows, notes,
                         [("MB/s of attachment", [(r[0], a.mb / r[1].wall) for r in results]),
                          ("peak RSS MB", [(r[0], r[1].maxrss_kb / 1024) for r in results])])


if __name__ == "__main__":
    main()
