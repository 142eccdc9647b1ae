#!/usr/bin/env python3
"""The signed log chain end to end: the logger (logweave_chain_writer) writes
a chain over several rotated, compressed files; verify_chain.py accepts it,
every archive passes gzip -t, and tampered copies are reported at the line
where the change is.

Usage: chain_e2e.py --writer PATH --verifier PATH
"""

import argparse
import glob
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SECRET = "auditable log passphrase"
ARGS = None


def verify(paths, secret=SECRET):
    r = subprocess.run([sys.executable, ARGS.verifier, "--secret", secret] + paths,
                       capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout.splitlines()


class SignedChain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kx-chain-")
        cls.logs = os.path.join(cls.tmp, "logs")
        subprocess.run([ARGS.writer, cls.logs, SECRET, "4"], check=True, timeout=90)
        names = sorted(n for n in os.listdir(cls.logs)
                       if not os.path.islink(os.path.join(cls.logs, n)))
        cls.names = names

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def plain_copy(self):
        """The log files decompressed into a fresh folder, in name order."""
        out = tempfile.mkdtemp(dir=self.tmp)
        paths = []
        for n in self.names:
            src = os.path.join(self.logs, n)
            dst = os.path.join(out, n[:-3] if n.endswith(".gz") else n)
            opener = gzip.open if n.endswith(".gz") else open
            with opener(src, "rb") as f, open(dst, "wb") as g:
                g.write(f.read())
            paths.append(dst)
        return paths

    @staticmethod
    def edit(path, change):
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")[:-1]
        lines = change(lines)
        with open(path, "wb") as f:
            f.write(b"".join(l + b"\n" for l in lines))

    def test_logger_output_verifies(self):
        archives = [n for n in self.names if n.endswith(".jsonl.gz")]
        self.assertGreaterEqual(len(archives), 3, self.names)  # at least three rotated files
        rc, out = verify([self.logs])
        self.assertEqual(rc, 0, out)
        self.assertTrue(out[-1].startswith("OK: %d files" % len(self.names)), out)
        self.assertTrue(out[-1].endswith(" 1 chains"), out)

    def test_archives_pass_gzip_t(self):
        for n in self.names:
            if n.endswith(".gz"):
                subprocess.run(["gzip", "-t", os.path.join(self.logs, n)], check=True)

    def test_flipped_byte_reported_at_its_line(self):
        paths = self.plain_copy()
        target = paths[1]

        def flip(lines):
            line = bytearray(lines[2])
            at = line.index(b'"user":"alice"') + 9
            line[at] ^= 0x01  # alice -> amice
            lines[2] = bytes(line)
            return lines

        self.edit(target, flip)
        rc, out = verify(paths)
        self.assertEqual(rc, 1)
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith(os.path.basename(target) + ":3: MAC does not match"), out)

    def test_removed_line_reported_where_it_was(self):
        paths = self.plain_copy()
        self.edit(paths[0], lambda lines: lines[:3] + lines[4:])  # line 4 goes
        rc, out = verify(paths)
        self.assertEqual(rc, 1)
        self.assertEqual(out, [os.path.basename(paths[0]) + ":4: MAC does not match: the line was "
                               "changed, or a line before it was removed or inserted"])

    def test_removed_last_line_reported_by_the_next_file(self):
        paths = self.plain_copy()
        self.edit(paths[1], lambda lines: lines[:-1])
        rc, out = verify(paths)
        self.assertEqual(rc, 1)
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith(os.path.basename(paths[2]) + ":1: prev_mac does not match"),
                        out)

    def test_removed_file_reported(self):
        paths = self.plain_copy()
        os.remove(paths[1])
        rc, out = verify(paths[:1] + paths[2:])
        self.assertEqual(rc, 1)
        self.assertEqual(len(out), 1, out)
        self.assertIn(os.path.basename(paths[2]) + ":1: chain", out[0])
        self.assertIn("a file is missing or out of order", out[0])

    def test_wrong_secret_fails_everywhere(self):
        rc, out = verify([self.logs], secret="another passphrase")
        self.assertEqual(rc, 1)
        self.assertGreaterEqual(len(out), len(self.names))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--writer", required=True)
    ap.add_argument("--verifier", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
