#!/usr/bin/env python3
"""Checks the signed log chain of JSON-lines log files (standard library only).

Usage: verify_chain.py (--secret TEXT | --secret-file PATH) FILE... | DIR

The key is the SHA-256 digest of the secret. Files (".gz" ones are read
through gzip) are taken in name order: their names carry their creation time.

What is checked:
  * every line ends in ,"mac":"<64 hex>"} and its MAC is HMAC-SHA256 under
    the key over the line's bytes up to the comma before "mac", followed by
    the raw MAC of the line before it (32 zero bytes for a chain line);
  * a file starts with a chain line ("chain_init":"1", "chain_v":"2");
  * within a chain (one "chain_id") the chain lines number themselves
    0, 1, 2, ...; line n >= 1 carries in "prev_mac" the last MAC before it,
    which ends the previous file (or, when a rotation within one second
    continued a file, the part of the file before it); a chain line 0 starts
    a new chain and has no "prev_mac".

Each line is chained to the MAC written on the line before it, so a changed
line is reported alone and a removed or inserted line is reported at the
line that follows the gap. Lines missing at the very end of the last file
cannot be seen from the files alone.

Reports "<file>:<line>: <what>" for every finding and exits 1; prints a
summary and exits 0 when everything holds.
"""

import argparse
import gzip
import hashlib
import hmac
import json
import os
import re
import sys

MAC_TAIL = re.compile(rb',"mac":"([0-9a-f]{64})"\}$')
ZERO = bytes(32)


def read_lines(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    complete = data.endswith(b"\n") or not data
    if complete:
        lines = lines[:-1]
    return lines, complete


class Verifier:
    def __init__(self, key):
        self.key = key
        self.findings = []
        self.lines = 0
        # chain id -> (last chain_seq seen, last MAC of that chain)
        self.chains = {}

    def report(self, where, what):
        self.findings.append("%s: %s" % (where, what))

    def mac(self, body, prev):
        return hmac.new(self.key, body + prev, hashlib.sha256).digest()

    def chain_line(self, where, body, stated, prev_chain):
        try:
            fields = json.loads(body + b"}")
        except ValueError:
            self.report(where, "chain line is not JSON")
            return prev_chain
        if fields.get("chain_v") != "2":
            self.report(where, "unknown chain format %r" % fields.get("chain_v"))
        if not hmac.compare_digest(self.mac(body, ZERO), stated):
            self.report(where, "chain line MAC does not match (changed, or another key)")
        cid = fields.get("chain_id", "")
        try:
            seq = int(fields.get("chain_seq", ""))
        except ValueError:
            self.report(where, "chain line without a file number")
            return cid
        prev_mac = fields.get("prev_mac")
        known = self.chains.get(cid)
        if seq == 0:
            if prev_mac is not None:
                self.report(where, "first file of a chain carries prev_mac")
            if known is not None:
                self.report(where, "chain %s starts again" % cid)
        elif known is None:
            self.report(where, "chain %s begins at file %d: files 0 to %d are missing"
                        % (cid, seq, seq - 1))
        else:
            last_seq, last_mac = known
            if seq != last_seq + 1:
                self.report(where, "chain %s jumps from file %d to %d: a file is missing or out of order"
                            % (cid, last_seq, seq))
            elif prev_mac != last_mac.hex():
                self.report(where, "prev_mac does not match the last MAC of file %d (lines missing at its end)"
                            % last_seq)
        self.chains[cid] = (seq, stated)
        return cid

    def file(self, path):
        lines, complete = read_lines(path)
        name = os.path.basename(path)
        prev = None  # MAC of the line before, as written
        cid = None
        for no, line in enumerate(lines, 1):
            where = "%s:%d" % (name, no)
            self.lines += 1
            m = MAC_TAIL.search(line)
            if not m:
                self.report(where, "line without a MAC (not signed)")
                continue
            body = line[:m.start()]
            stated = bytes.fromhex(m.group(1).decode())
            if b'"chain_init":"1"' in body:
                cid = self.chain_line(where, body, stated, cid)
            else:
                if no == 1:
                    self.report(where, "file does not start with a chain line")
                elif prev is None:
                    self.report(where, "record before any chain line")
                elif not hmac.compare_digest(self.mac(body, prev), stated):
                    self.report(where, "MAC does not match: the line was changed, "
                                "or a line before it was removed or inserted")
            prev = stated
            if cid in self.chains:
                self.chains[cid] = (self.chains[cid][0], stated)
        if not complete:
            self.report("%s:%d" % (name, len(lines)), "last line is not terminated")
        return len(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    key = ap.add_mutually_exclusive_group(required=True)
    key.add_argument("--secret")
    key.add_argument("--secret-file")
    ap.add_argument("paths", nargs="+")
    args = ap.parse_args()
    secret = args.secret
    if secret is None:
        with open(args.secret_file, "rb") as f:
            secret = f.read().rstrip(b"\r\n").decode()
    files = []
    for p in args.paths:
        if os.path.isdir(p):
            files += [os.path.join(p, n) for n in os.listdir(p)
                      if (n.endswith(".jsonl") or n.endswith(".jsonl.gz"))
                      and not os.path.islink(os.path.join(p, n))]
        else:
            files.append(p)
    files.sort(key=lambda f: os.path.basename(f))
    v = Verifier(hashlib.sha256(secret.encode()).digest())
    for f in files:
        v.file(f)
    if v.findings:
        for line in v.findings:
            print(line)
        return 1
    print("OK: %d files, %d lines, %d chains" % (len(files), v.lines, len(v.chains)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
