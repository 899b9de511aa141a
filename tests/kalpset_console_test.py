#!/usr/bin/python3
"""kalpset.exe on a Windows console: wine on a pseudo-terminal gives it one.

Under wine the console's own terminal stays in raw mode for the whole run and
wine draws the screen itself, so the console's input mode cannot be read from
the terminal's settings as on Linux: what the test sees is what a user sees.
A key (a letter, an arrow) ends the wait without being shown; the console is
back in its line mode with echo when the command processor runs lharc.bat
(which reads a line that is shown as it is typed); Ctrl-C during the wait
ends kalpset before lharc runs.
"""
import argparse
import os
import pty
import re
import select
import shutil
import sys
import tempfile
import termios
import time
import unittest

PATIENCE = 30  # seconds to wait for what wine shows
ARGS = None

# Notes its arguments, then reads one line from the console and notes it.
LHARC = "@echo off\r\necho [%*]> lharc.log\r\nset /p line=\r\necho [%line%]> lharc.line\r\n"


def shown(output):
    """The text that the terminal shows, without wine's screen control and blanks
    (wine draws each character with the cursor hidden around it)."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", output).replace(b" ", b"")


PROMPT = b"PRESSANYKEYTOINSTALLKALP"


def windows_path(path):
    """The name of a Linux path under wine, through its drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class ConsoleRun:
    """kalpset.exe under wine on a pseudo-terminal of its own, in `folder`."""

    def __init__(self, folder, tools):
        self.folder = folder
        self.output = b""
        env = dict(os.environ, TERM="xterm", WINEPATH=windows_path(tools))
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(folder)
                os.execve(ARGS.wine, [ARGS.wine, ARGS.kalpset], env)
            finally:
                os._exit(127)

    def pump(self, done):
        """Reads what wine shows until done() or PATIENCE passes; done()'s last answer."""
        deadline = time.monotonic() + PATIENCE
        while not done() and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    break
                self.output += data
        return done()

    def wait_for_text(self, text, since=0):
        return self.pump(lambda: text in shown(self.output[since:]))

    def wait_for_line(self, name):
        """Waits until the file holds a whole line: cmd's echo writes the
        text and its line end in two writes."""
        def whole():
            try:
                with open(os.path.join(self.folder, name), "rb") as f:
                    return f.read().endswith(b"\r\n")
            except FileNotFoundError:
                return False
        return self.pump(whole)

    def wait_for_console_input(self):
        """Wine's console switches its terminal to raw mode when a program
        first reads from it; until then the terminal itself would echo."""
        return self.pump(lambda: not termios.tcgetattr(self.fd)[3] & (termios.ECHO | termios.ICANON))

    def type(self, keys):
        os.write(self.fd, keys)

    def finish(self):
        """Reads to the end and gives the exit status."""
        self.pump(lambda: False)
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


class KalpsetConsole(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kalpset-console-")
        self.tools = tempfile.mkdtemp(prefix="kalpset-tools-")
        with open(os.path.join(self.tools, "lharc.bat"), "w", newline="") as f:
            f.write(LHARC)

    def tearDown(self):
        shutil.rmtree(self.folder)
        shutil.rmtree(self.tools)

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    def test_a_key_is_not_shown_and_the_console_is_put_back_for_lharc(self):
        # The letter must not show; an arrow key's bytes are wine's own
        # cursor movements too, so only its effect is looked at.
        for name, key, unseen in (("letter", b"x", b"x"), ("arrow", b"\x1b[A", None)):
            with self.subTest(name):
                for old in ("lharc.log", "lharc.line"):
                    if os.path.exists(os.path.join(self.folder, old)):
                        os.remove(os.path.join(self.folder, old))
                run = ConsoleRun(self.folder, self.tools)
                self.assertTrue(run.wait_for_text(PROMPT), run.output)
                self.assertTrue(run.wait_for_console_input())
                run.type(key)
                self.assertTrue(run.wait_for_line("lharc.log"), run.output)
                self.assertEqual(b"[e kalp.lzh]\r\n", self.read("lharc.log"))
                before_line = len(run.output)
                # Line mode with echo: the line shows as it is typed, and
                # reaches lharc whole.
                run.type(b"abc\r")
                self.assertTrue(run.wait_for_text(b"abc", before_line), run.output[before_line:])
                self.assertTrue(run.wait_for_line("lharc.line"), run.output)
                self.assertEqual(0, run.finish())
                self.assertEqual(b"[abc]\r\n", self.read("lharc.line"))
                if unseen:
                    self.assertNotIn(unseen, shown(run.output[:before_line]).split(PROMPT, 1)[1], run.output)

    def test_ctrl_c_during_the_wait_ends_kalpset_before_lharc_runs(self):
        run = ConsoleRun(self.folder, self.tools)
        self.assertTrue(run.wait_for_text(PROMPT), run.output)
        self.assertTrue(run.wait_for_console_input())
        run.type(b"\x03")
        run.finish()
        self.assertEqual([], os.listdir(self.folder))


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--wine", required=True, help="wine64, with WINEPREFIX and friends in the environment")
    p.add_argument("--kalpset", required=True, help="the built kalpset.exe")
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
