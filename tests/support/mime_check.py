#!/usr/bin/python3
"""Reads Internet messages with Python's email package and reports what a
standard reader makes of them, as JSON on standard output.

    /usr/bin/python3 tests/support/mime_check.py FILE...

prints one JSON list, one entry per file:

    {"defects": ["ClassName: text", ...],        every defect of every part
     "headers": {"from": ..., "to": ..., "cc": ..., "bcc": ..., "subject": ...,
                 "date": ISO 8601 with offset, "message_id": ..., "reply_to": ...},
     "header_lines": ["Name: raw value", ...],   as written, unfolded
     "parts": [{"content_type", "params", "disposition", "filename",
                "charset", "transfer_encoding", "data_b64", "text"}]}

"parts" walks the whole tree (multipart entities included, without data);
"text" is the decoded text of text/* leaves, "data_b64" the Base64 of every
leaf's decoded bytes. Absent headers are null.
"""
import base64
import email
import email.policy
import json
import sys


def describe(path):
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    defects = []
    parts = []
    for part in msg.walk():
        defects += ["%s: %s" % (type(d).__name__, d) for d in part.defects]
        entry = {
            "content_type": part.get_content_type(),
            "params": {k: v for k, v in part["Content-Type"].params.items()} if part["Content-Type"] else {},
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "charset": part.get_content_charset(),
            "transfer_encoding": part.get("Content-Transfer-Encoding"),
        }
        if not part.is_multipart():
            data = part.get_payload(decode=True)
            entry["data_b64"] = base64.b64encode(data or b"").decode()
            if part.get_content_maintype() == "text":
                entry["text"] = part.get_content()
        parts.append(entry)
    headers = {}
    for name in ("from", "to", "cc", "bcc", "subject", "message-id", "reply-to"):
        value = msg[name]
        headers[name.replace("-", "_")] = None if value is None else str(value)
        if value is not None:
            defects += ["%s: %s (%s)" % (type(d).__name__, d, name) for d in value.defects]
    date = msg["date"]
    headers["date"] = date.datetime.isoformat() if date is not None and date.datetime else None
    raw = [name + ": " + value for name, value in msg.raw_items()]
    return {"defects": defects, "headers": headers, "header_lines": raw, "parts": parts}


def main():
    print(json.dumps([describe(p) for p in sys.argv[1:]]))


if __name__ == "__main__":
    main()
