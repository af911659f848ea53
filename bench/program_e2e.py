#!/usr/bin/python3
"""The program end to end: N queued mails (default 1,000) in a deployed program folder,
delivered by build/postrix (offscreen) to the loopback sink with STARTTLS (certificate
verified) and AUTH LOGIN, one session per mail, until the queue is empty and the program
ends by itself. Reported: mails per second, wall and CPU time per mail, and the share of
the run spent in the fixed 100 ms pause after each completed session (before its row is
recorded), which the program sleeps once per mail.

Usage: bench/program_e2e.py [--mails 1000]   (build postrix and postrix-queue first;
results in bench/results/program_e2e.{md,png})
"""
import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sendbench"))
import common  # noqa: E402

PAUSE_S = 0.100  # the pause after "Done!" (DispatchSettings::CompletionPauseMs in the program)
PASS_PHRASE = "bluekite"

BODY = ("Kedves Kolléga!\r\n\r\nA 3. tartály hőmérséklete túllépte a határértéket (87 °C).\r\n"
        "Kérem, ellenőrizze a hűtőkört.\r\n\r\nÜdvözlettel: Quendral")


def deploy(work, files, port=None):
    """A deployed folder: binaries, Quendral.ini, Settings pointing at 127.0.0.1:port (the sink's port
    by default), PEM; no mail queued. Returns the folder and a function that runs postrix-queue in it."""
    folder = os.path.join(work, "program")
    pem = os.path.join(folder, "PEM")
    os.makedirs(os.path.join(pem, "TrustedCaStore"))
    for name in ("postrix", "postrix-queue"):
        shutil.copy2(common.binary(name), folder)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "30",
                    "-subj", "/CN=Quendral bench client", "-passout", "pass:" + PASS_PHRASE,
                    "-keyout", os.path.join(pem, "01key.pem"), "-out", os.path.join(pem, "01cert.pem")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.copy(files["ca"], os.path.join(pem, "TrustedCABundle.pem"))
    shutil.copy(files["ca"], os.path.join(pem, "TrustedCaStore"))
    subprocess.run(["openssl", "rehash", os.path.join(pem, "TrustedCaStore")], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(folder, "Quendral.ini"), "w") as f:
        f.write("[Database]\nName=Quendral.accdb\nMsSql adat szerver=0\n"
                f"[Email]\nVerifyPeer=1\nPemPassPhrase={PASS_PHRASE}\n")

    def queue(*args):
        subprocess.run([os.path.join(folder, "postrix-queue"), *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL)

    # Any local port: a fixed one would make every new connection wait for the last one's TIME_WAIT.
    queue("init", "--smtp-host", "127.0.0.1", "--smtp-port", str(port or files["port"]), "--smtp-user", common.USER,
          "--smtp-password-file", files["password"], "--local-port", "", "--from", "Quendral <quendral@example.test>")
    return folder, queue


def program_folder(work, files, mails):
    """A deployed folder with N queued rows."""
    folder, queue = deploy(work, files)
    queue("add", "--to", common.TO, "--subject", "Riasztás 1: árvíztűrő tükörfúrógép", "--body", BODY)
    # The rest as copies of the row the tool wrote, in one transaction.
    db = sqlite3.connect(os.path.join(folder, "ADAT", "QuendralData.mdb"))
    with db:
        db.executemany("insert into SentEmail (ToAddr, Uzenet, Subject, SendTime, Processed, SentFiles) "
                       "select ToAddr, Uzenet, ?, SendTime, Processed, SentFiles from SentEmail where ID=1",
                       [(f"Riasztás {i}: árvíztűrő tükörfúrógép",) for i in range(2, mails + 1)])
    db.close()
    return folder


def run_program(folder, work):
    """Runs the program until it ends by itself; returns common.Measure. Its output goes to a file,
    so a full pipe can never stop it."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    return common.run([os.path.join(folder, "postrix")], env=env, cwd=folder,
                      stderr_path=os.path.join(work, "program.err"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mails", type=int, default=1000)
    a = ap.parse_args()
    n = a.mails

    with common.bench_files() as files:
        sink = common.Sink(files["certs"])
        files["port"] = sink.port
        try:
            work = tempfile.mkdtemp(prefix="e2e-", dir=files["work"])
            folder = program_folder(work, files, n)
            print(f"{n} mails queued; running the program ...", flush=True)
            m = run_program(folder, work)
        finally:
            stats = sink.stop()
        db = sqlite3.connect(os.path.join(folder, "ADAT", "QuendralData.mdb"))
        rows, done = db.execute("select count(*), sum(Processed) from SentEmail").fetchone()
        db.close()
        log = ""
        for name in os.listdir(os.path.join(folder, "LOG")):
            with open(os.path.join(folder, "LOG", name), "rb") as f:
                log += f.read().decode("utf-8", errors="replace")
        closed = log.count("Email lezárva : ")

    if stats["messages"] != n or done != n or closed != n:
        raise SystemExit(f"incomplete run: sink got {stats['messages']}, {done} of {rows} rows processed, "
                         f"{closed} 'Email lezárva' lines")

    per_mail = m.wall / n
    pause_share = n * PAUSE_S / m.wall
    rest = per_mail - PAUSE_S
    print(f"{n} mails in {m.wall:.1f} s: {n / m.wall:.2f} mails/s, {per_mail * 1000:.1f} ms per mail, "
          f"pause {pause_share * 100:.1f} % of the run", flush=True)
    rows_out = [[
        n, f"{m.wall:.1f}", f"{n / m.wall:.2f}", f"{per_mail * 1000:.1f}", f"{rest * 1000:.1f}",
        f"{pause_share * 100:.1f} %", f"{m.cpu * 1000 / n:.2f}", f"{m.maxrss_kb / 1024:.1f}",
        f"{stats['cpu'] * 1000 / n:.2f}", f"{1 / rest:.1f}",
    ]]
    notes = [
        "The program as deployed: a copy of build/postrix and build/postrix-queue in a temporary folder with "
        "Quendral.ini, SQLite databases (Settings pointing at the sink; SentEmail with N unprocessed rows of "
        "Hungarian text, no attachment), and PEM/ with a client key encrypted with the fixed pass phrase, its "
        "certificate and the sink's CA; run offscreen until the queue is empty and the program ends by itself.",
        "Every row: a fresh query for the pending rows, the message size, one connection with EHLO, STARTTLS "
        "(RSA 2048 certificate verified), EHLO, AUTH LOGIN, MAIL FROM, RCPT TO, DATA, QUIT, the 100 ms pause, "
        "the update of the row, and a log line for every step, each appended to the monthly log file (opened and closed per line).",
        "Checked after the run: the sink counted N messages, every row has Processed = 1 and the log has N "
        "'Email lezárva' lines.",
        "Pause share: N x 100 ms of the wall time (the pause is a fixed sleep, once per mail). 'Without the "
        "pause' is the wall time per mail minus 100 ms: the rate the same run would reach without it.",
        "Sink: bench_smtp_sink (bench/sendbench/smtp_sink.cpp), one thread per connection, DATA counted and dropped.",
    ]
    common.write_results(
        "program_e2e", f"Program end to end: {n} queued mails, STARTTLS + AUTH LOGIN",
        ["mails", "wall s", "mails/s", "ms per mail", "ms per mail without the pause", "pause share",
         "program CPU ms/mail", "program peak RSS MB", "sink CPU ms/mail", "mails/s without the pause"],
        rows_out, notes,
        [("ms per mail", [("postrix: whole mail", per_mail * 1000), ("postrix: 100 ms pause", PAUSE_S * 1000),
                          ("postrix: session and recording", rest * 1000)]),
         ("mails per second", [("postrix", n / m.wall), ("postrix without the pause", 1 / rest)])])


if __name__ == "__main__":
    main()
