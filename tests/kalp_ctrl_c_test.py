#!/usr/bin/python3
"""kalp.exe stopped by Ctrl-C on a Windows console: wine on a pseudo-terminal gives it one.

Ctrl-C typed on the terminal reaches kalp as the console's control event. A
TRAX file that has not got its name by then is gone with the program (its
delete disposition is set from the start); files that got their names are
whole. The test waits, by polling the folder, until kalp has made its
temporary file (one board read from a pipe that stays open) or has written
its first TRAX file and drawn its progress (a batch), and only then types
Ctrl-C.
"""
import argparse
import os
import pty
import select
import shutil
import sys
import tempfile
import time
import unittest

PATIENCE = 60  # seconds to wait for what wine does
ARGS = None


class ConsoleRun:
    """kalp.exe under wine on a pseudo-terminal of its own, in `folder`; with
    `stdin`, a pipe's reading end in place of the terminal's input."""

    def __init__(self, folder, args, stdin=None):
        self.output = b""
        env = dict(os.environ, TERM="xterm")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                if stdin is not None:
                    os.dup2(stdin, 0)
                os.chdir(folder)
                os.execve(ARGS.wine, [ARGS.wine, ARGS.kalp] + args, env)
            finally:
                os._exit(127)

    def pump(self, done):
        """Reads what wine shows until done() or PATIENCE passes; done()'s last answer."""
        deadline = time.monotonic() + PATIENCE
        while not done() and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.005)
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    break
                self.output += data
        return done()

    def ctrl_c(self):
        os.write(self.fd, b"\x03")

    def finish(self):
        """Reads to the end and waits for the program."""
        self.pump(lambda: False)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


class CtrlC(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kalp-ctrl-c-")
        with open(ARGS.board, "rb") as f:
            self.board = f.read()
        with open(ARGS.trax, "rb") as f:
            self.trax = f.read()

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_a_board_being_read_leaves_nothing(self):
        read_end, write_end = os.pipe()
        run = ConsoleRun(self.folder, ["-", "OUT.PCB"], stdin=read_end)
        os.close(read_end)
        # Half a board: kalp has made its file and waits for the rest.
        os.write(write_end, self.board[: len(self.board) // 2])
        made = run.pump(lambda: os.listdir(self.folder))
        self.assertTrue(made, run.output)
        names = os.listdir(self.folder)
        self.assertEqual(1, len(names), names)
        self.assertTrue(names[0].startswith(".OUT.PCB.kalp-"), names)
        run.ctrl_c()
        run.finish()
        os.close(write_end)
        self.assertEqual([], os.listdir(self.folder))

    def test_a_batch_leaves_whole_files_only(self):
        boards = os.path.join(self.folder, "boards")
        os.mkdir(boards)
        count = 200
        for i in range(count):
            with open(os.path.join(boards, "B%03d.BRD" % i), "wb") as f:
                f.write(self.board)
        out = os.path.join(self.folder, "out")
        run = ConsoleRun(self.folder, ["-j", "1", "-r", "-o", "out", "boards"])
        written = lambda: os.path.isdir(out) and any(n.endswith(".PCB") for n in os.listdir(out))
        self.assertTrue(run.pump(written), run.output)
        # Standard error is the console: the batch draws its progress there.
        self.assertTrue(run.pump(lambda: b"of %d boards" % count in run.output), run.output)
        run.ctrl_c()
        run.finish()
        names = sorted(os.listdir(out))
        self.assertTrue(names)
        for name in names:
            self.assertTrue(name.startswith("B") and name.endswith(".PCB"), names)
            with open(os.path.join(out, name), "rb") as f:
                self.assertEqual(self.trax, f.read(), name)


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
