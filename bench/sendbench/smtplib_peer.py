#!/usr/bin/python3
"""The Python peer of the sender benchmarks: smtplib with STARTTLS (certificate verified)
and AUTH LOGIN, doing the work postrix-send does.

  smtplib_peer.py one  PORT CA PWFILE MESSAGE N   N messages over one connection, RSET between
  smtplib_peer.py each PORT CA PWFILE MESSAGE N   N connections in this process, one message each
  smtplib_peer.py attach PORT CA PWFILE BODY FILE one message composed with the email package,
                                                  FILE as a base64 attachment
"""
import os
import smtplib
import ssl
import sys
from email.message import EmailMessage

USER = os.environ.get("BENCH_USER", "bench")
FROM = "bench@example.test"
TO = "sink@example.test"


def session(port, context, password):
    s = smtplib.SMTP("127.0.0.1", port)
    s.starttls(context=context)
    s.ehlo()
    # login() would pick PLAIN; every sender of the benchmark logs in with LOGIN.
    s.user, s.password = USER, password
    s.auth("LOGIN", s.auth_login, initial_response_ok=False)
    return s


def main():
    mode, port, ca, pwfile = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    with open(pwfile) as f:
        password = f.readline().rstrip("\r\n")
    context = ssl.create_default_context(cafile=ca)
    if mode == "attach":
        with open(sys.argv[5], "rb") as f:
            body = f.read().decode()
        msg = EmailMessage()
        msg["From"], msg["To"], msg["Subject"] = FROM, TO, "large attachment"
        msg.set_content(body)
        path = sys.argv[6]
        with open(path, "rb") as f:
            msg.add_attachment(f.read(), maintype="application", subtype="octet-stream",
                               filename=os.path.basename(path))
        s = session(port, context, password)
        s.send_message(msg)
        s.quit()
        return
    with open(sys.argv[5], "rb") as f:
        message = f.read()
    n = int(sys.argv[6])
    if mode == "one":
        s = session(port, context, password)
        for i in range(n):
            if i:
                s.rset()
            s.sendmail(FROM, [TO], message)
        s.quit()
    elif mode == "each":
        for _ in range(n):
            s = session(port, context, password)
            s.sendmail(FROM, [TO], message)
            s.quit()
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
