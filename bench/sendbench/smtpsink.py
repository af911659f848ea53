#!/usr/bin/python3
"""A fast SMTP sink on loopback for the client benchmarks: STARTTLS, AUTH LOGIN and
PLAIN (only after TLS, like a real submission server), PIPELINING, and DATA that is
counted and dropped. One thread per connection; the DATA transfer is scanned in large
chunks for the terminating line, so the sink costs a small fraction of what any client
spends per message and never decides the measured rate.

Usage: smtpsink.py --port P --cert CHAIN.pem --key KEY.pem --user U --password PW
Prints "ready" on stdout once it listens; SIGTERM ends it and prints the counters
(connections, messages, DATA bytes, CPU seconds) as one JSON line on stdout.
"""
import argparse
import base64
import json
import resource
import signal
import socket
import ssl
import sys
import threading

TERMINATOR = b"\r\n.\r\n"


class Connection:
    def __init__(self, sock, server):
        self.sock = sock
        self.server = server
        self.buf = bytearray()
        self.tls = False

    def recv(self):
        chunk = self.sock.recv(262144)
        if not chunk:
            raise ConnectionError("closed")
        return chunk

    def readline(self):
        while True:
            end = self.buf.find(b"\n")
            if end >= 0:
                line = bytes(self.buf[: end + 1])
                del self.buf[: end + 1]
                return line.rstrip(b"\r\n")
            self.buf += self.recv()

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def read_data(self):
        """Consumes the message up to and including the final "." line; returns its size."""
        # The CR LF that ended the DATA command belongs to the terminator of an empty message.
        window = bytearray(b"\r\n") + self.buf
        self.buf = bytearray()
        size = 0
        while True:
            end = window.find(TERMINATOR)
            if end >= 0:
                size += end
                self.buf = window[end + len(TERMINATOR):]
                return max(size - 2, 0)
            keep = len(TERMINATOR) - 1
            size += len(window) - keep
            window = window[-keep:] + self.recv()

    def ehlo(self):
        lines = ["sink.localhost", "PIPELINING", "8BITMIME"]
        lines.append("AUTH LOGIN PLAIN" if self.tls else "STARTTLS")
        for line in lines[:-1]:
            self.send("250-" + line)
        self.send("250 " + lines[-1])

    def auth(self, args):
        mech = args[0].upper() if args else ""
        if mech == "LOGIN":
            self.send("334 VXNlcm5hbWU6")
            user = base64.b64decode(self.readline())
            self.send("334 UGFzc3dvcmQ6")
            password = base64.b64decode(self.readline())
        elif mech == "PLAIN":
            if len(args) < 2:
                self.send("334 ")
                args = [mech, self.readline().decode()]
            _, user, password = base64.b64decode(args[1]).split(b"\0")
        else:
            self.send("504 5.5.4 Unrecognized authentication type")
            return
        if (user, password) == self.server.credentials:
            self.send("235 2.7.0 Authentication successful")
        else:
            self.send("535 5.7.8 Authentication failed")

    def serve(self):
        self.send("220 sink.localhost ESMTP")
        while True:
            line = self.readline()
            verb, *args = line.decode("latin-1").split(" ")
            verb = verb.upper()
            if verb in ("EHLO", "HELO"):
                self.ehlo()
            elif verb == "STARTTLS" and not self.tls:
                self.send("220 2.0.0 Ready to start TLS")
                self.sock = self.server.context.wrap_socket(self.sock, server_side=True)
                self.buf = bytearray()
                self.tls = True
            elif verb == "AUTH" and self.tls:
                self.auth(args)
            elif verb in ("MAIL", "RCPT", "RSET", "NOOP"):
                self.send("250 2.0.0 Ok")
            elif verb == "DATA":
                self.send("354 End data with <CR><LF>.<CR><LF>")
                size = self.read_data()
                self.server.count(size)
                self.send("250 2.0.0 Ok: queued")
            elif verb == "QUIT":
                self.send("221 2.0.0 Bye")
                if self.tls:
                    # An orderly TLS end as Postfix makes it: close_notify both ways, so the
                    # client may keep the session for a later connection.
                    self.sock = self.sock.unwrap()
                return
            else:
                self.send("502 5.5.2 Error: command not recognized")


class Sink:
    def __init__(self, args):
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(args.cert, args.key)
        self.credentials = (args.user.encode(), args.password.encode())
        self.lock = threading.Lock()
        self.messages = 0
        self.bytes = 0
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", args.port), backlog=128, reuse_port=False)

    def count(self, size):
        with self.lock:
            self.messages += 1
            self.bytes += size

    def handle(self, sock):
        with self.lock:
            self.connections += 1
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Connection(sock, self)
        try:
            conn.serve()
        except (ConnectionError, OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.sock.close()
            except OSError:
                pass

    def run(self):
        print("ready", flush=True)
        while True:
            sock, _ = self.listener.accept()
            threading.Thread(target=self.handle, args=(sock,), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    sink = Sink(p.parse_args())

    def stop(*_):
        ru = resource.getrusage(resource.RUSAGE_SELF)
        print(json.dumps({"messages": sink.messages, "bytes": sink.bytes, "connections": sink.connections, "cpu": ru.ru_utime + ru.ru_stime}),
              flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    sink.run()


if __name__ == "__main__":
    main()
