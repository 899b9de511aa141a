#!/usr/bin/python3
"""kalp.exe under wine on standard streams that wine made of Linux descriptors.

A file given to wine64 as standard output or input by the shell that starts
it has no Windows name, and its volume cannot be told; kalp.exe still knows
it by its file index, so that the board never receives its own TRAX file.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


class StandardStreams(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kalp-streams-")
        with open(ARGS.board, "rb") as f:
            self.board = f.read()
        with open(ARGS.trax, "rb") as f:
            self.trax = f.read()
        self.board_name = os.path.join(self.folder, "B.BRD")
        with open(self.board_name, "wb") as f:
            f.write(self.board)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def kalp(self, args, stdin, stdout):
        r = subprocess.run([ARGS.wine, ARGS.kalp] + args, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                           cwd=self.folder, timeout=120)
        return r.returncode, r.stderr

    def test_the_board_is_never_its_own_standard_output(self):
        for args, stdin_board in ((["B.BRD", "-"], False), (["-", "-"], True)):
            with self.subTest(args=args):
                with open(self.board_name, "ab") as out, open(self.board_name, "rb") as board:
                    status, err = self.kalp(args, board if stdin_board else subprocess.DEVNULL, out)
                name = b"B.BRD" if not stdin_board else b"-"
                self.assertEqual(b"kalp: " + name + b": TRAX file name error ! (standard output is the board file itself)\n",
                                 err)
                self.assertEqual(255, status)
                with open(self.board_name, "rb") as f:
                    self.assertEqual(self.board, f.read())

    def test_bytes_pass_through_unchanged(self):
        out_name = os.path.join(self.folder, "OUT.PCB")
        with open(out_name, "wb") as out, open(self.board_name, "rb") as board:
            status, err = self.kalp(["-", "-"], board, out)
        self.assertEqual((0, b""), (status, err))
        with open(out_name, "rb") as f:
            self.assertEqual(self.trax, f.read())


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--wine", required=True, help="wine64, with WINEPREFIX and friends in the environment")
    p.add_argument("--kalp", required=True, help="the built kalp.exe")
    p.add_argument("--board", required=True, help="a board file")
    p.add_argument("--trax", required=True, help="its TRAX file")
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
