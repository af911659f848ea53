#!/usr/bin/python3
"""The mail dispatch over a long queue: N mails (default 5,000) queued in SentEmail, sent
one session each through the scripted fake SMTP server with a real TLS upgrade, in the
program's own event loop (the dispatch test DispatchQueue.LongQueueEachProcessedOnceWithoutNesting
run with POSTRIX_QUEUE_MAILS=N, so every row is still checked: processed once, one
connection and one log line per mail, SendNextEmail never nested). Prints the rate.

Usage: bench/dispatch_queue.py [--mails 5000]   (build test_dispatch first)
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "sendbench"))
import common  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mails", type=int, default=5000)
    a = ap.parse_args()
    test = common.binary(os.path.join("tests", "test_dispatch"))
    env = dict(os.environ, POSTRIX_QUEUE_MAILS=str(a.mails), QT_QPA_PLATFORM="offscreen", LC_ALL="C.UTF-8")
    run = subprocess.run([test, "--gtest_filter=DispatchQueue.LongQueueEachProcessedOnceWithoutNesting"],
                         env=env, capture_output=True, text=True)
    found = re.search(r"^(\d+) mails in ([\d.]+) s \(([\d.]+) mails/s\)$", run.stdout, re.M)
    if run.returncode != 0 or not found:
        sys.exit(run.stdout + run.stderr)
    print(common.machine_line())
    print(f"{found.group(1)} mails in {found.group(2)} s: {found.group(3)} mails/s")


if __name__ == "__main__":
    main()
