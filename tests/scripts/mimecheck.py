#!/usr/bin/env python3
"""Parses one e-mail message with Python's email package (an independent MIME parser)
and prints what it found as JSON, so tests can check composed messages against it.

Usage: mimecheck.py FILE    (FILE "-" reads standard input)

Output (UTF-8 JSON object):
  headers      [[name, decoded value], ...] of the top-level header block, in order
  content_type the message's content type
  defects      ["<where>: <DefectName>: <text>", ...] from the parser, for the whole tree
  parts        one entry per leaf part, in tree order:
                 path ("1", "2.1" ...; "" for a single-part message), content_type,
                 charset, filename (decoded), disposition, transfer_encoding,
                 length and sha256 of the decoded payload, text (text parts only,
                 decoded with the declared charset)
Exit status: 0 clean, 1 the parser reported a defect (reasons on stderr, JSON still
printed), 2 unreadable input or usage error.
Undecodable header bytes show as U+FFFD and count as a defect.
"""
import email
import email.policy
import hashlib
import json
import sys


def clean(text, where, defects):
    """Strings from undecodable bytes carry lone surrogates that JSON readers reject."""
    out = text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    if out != text:
        defects.append(f"{where}: UndecodableBytes: header holds bytes that are not UTF-8/ASCII")
    return out


def describe(part, path, defects):
    where = f"part {path or 'message'}"
    payload = part.get_payload(decode=True) or b""
    entry = {
        "path": path,
        "content_type": part.get_content_type(),
        "charset": part.get_content_charset(),
        "filename": None,
        "disposition": part.get_content_disposition(),
        "transfer_encoding": (part.get("Content-Transfer-Encoding") or "7bit").strip().lower(),
        "length": len(payload),
        "sha256": hashlib.sha256(payload).hexdigest(),
    }
    filename = part.get_filename()
    if filename is not None:
        entry["filename"] = clean(str(filename), where, defects)
    if part.get_content_maintype() == "text":
        try:
            entry["text"] = part.get_content()
        except LookupError as e:
            defects.append(f"{where}: UnknownCharset: {e}")
            entry["text"] = None
    for d in part.defects:  # filled in while decoding, so read after get_payload
        defects.append(f"{where}: {type(d).__name__}: {d}")
    return entry


def walk(part, path, defects, parts):
    if part.is_multipart():
        for d in part.defects:
            defects.append(f"part {path or 'message'}: {type(d).__name__}: {d}")
        for i, sub in enumerate(part.get_payload(), 1):
            walk(sub, f"{path}.{i}" if path else str(i), defects, parts)
    else:
        parts.append(describe(part, path, defects))


def check(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects, parts, headers = [], [], []
    for name, value in msg.items():
        where = f"header {name}"
        headers.append([name, clean(str(value), where, defects)])
        for d in getattr(value, "defects", ()):
            defects.append(f"{where}: {type(d).__name__}: {d}")
    walk(msg, "", defects, parts)
    return {
        "headers": headers,
        "content_type": msg.get_content_type(),
        "defects": list(dict.fromkeys(defects)),  # decoding twice reports a defect twice
        "parts": parts,
    }


def main(argv):
    if len(argv) != 2:
        print("usage: mimecheck.py FILE|-", file=sys.stderr)
        return 2
    try:
        if argv[1] == "-":
            raw = sys.stdin.buffer.read()
        else:
            with open(argv[1], "rb") as f:
                raw = f.read()
    except OSError as e:
        print(f"mimecheck: {e}", file=sys.stderr)
        return 2
    result = check(raw)
    sys.stdout.buffer.write(json.dumps(result, ensure_ascii=False, indent=1).encode("utf-8"))
    sys.stdout.buffer.write(b"\n")
    for d in result["defects"]:
        print(f"mimecheck: defect: {d}", file=sys.stderr)
    return 1 if result["defects"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
