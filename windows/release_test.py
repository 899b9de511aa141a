#!/usr/bin/python3
"""The Windows release zip as a user gets it, against the Linux programs.

The zip is unpacked (by Python's own zip reader, not the tool that made it)
into a fresh folder, and its programs run there under wine, on pipes, with
nothing beside them but what the zip holds: kalp.exe converts the demo board
through its dialogue, kalpview.exe draws the demo board, every valid and
damaged test board and the error cases of its command line, and each run's
status, standard output, standard error and files must equal those of the
Linux program run the same way. Only the system's own reason for a failed
call (after a message's last ": ") may differ. kalpset.exe runs lharc.bat
from the search path on the zip's kalp.lzh, which holds the zip's kalp.exe.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

ARGS = None
MEMBERS = ["kalp.exe", "kalpview.exe", "kalpset.exe", "README.txt", "LICENSE.txt", "demo.brd", "kalp.lzh"]
PROMPT = b"PRESS ANY KEY TO INSTALL KALP \r\n"


def windows_path(path):
    """The name of a Linux path under wine, through its drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def files_in(folder):
    """Every file below `folder`, by its relative name, with its bytes."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), folder) + "/"] = None
        for name in files:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = read(path)
    return found


def changes(before, after):
    """The files made or changed, with their bytes, and those removed, between two looks."""
    changed = {k: v for k, v in after.items() if k not in before or before[k] != v}
    changed.update({k: "removed" for k in before if k not in after})
    return changed


def wine_env(**more):
    # Wine reads the arguments and names the files in the locale's character set.
    env = dict(os.environ, WINEPREFIX=ARGS.wineprefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               LC_ALL="C.UTF-8")
    env.update(more)
    return env


def run(argv, cwd, stdin=b"", env=None, stdout=None):
    """The status, standard output (unless `stdout`, a file, takes it) and standard error."""
    with open(os.path.join(cwd, stdout), "wb") if stdout else open(os.devnull) as out:
        r = subprocess.run(argv, cwd=cwd, input=stdin, stdout=out if stdout else subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, timeout=300)
    return r.returncode, r.stdout or b"", r.stderr


def same_but_reasons(linux, windows):
    """Whether two message texts are equal line by line, where a line may
    differ only in what follows its last ": " (the system's reason)."""
    a, b = linux.split(b"\n"), windows.split(b"\n")
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if x == y:
            continue
        cut_x, cut_y = x.rfind(b": "), y.rfind(b": ")
        if cut_x < 0 or x[:cut_x] != y[:cut_y] or len(y) == cut_y + 2:
            return False
    return True


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kalp-release-")
        with zipfile.ZipFile(ARGS.zip) as z:
            cls.names = z.namelist()
            bad = z.testzip()
            if bad is not None:
                raise AssertionError(f"{bad} in {ARGS.zip} is damaged")
            z.extractall(os.path.join(cls.work, "unpacked"))
        cls.unpacked = os.path.join(cls.work, "unpacked", ARGS.folder)
        # A wine server that stays until the end, and the prefix's own
        # processes started with it, by a first program whose streams are
        # not ours: a server or process started by a program under test would
        # hold its pipes open, and each run would last until that one ended.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=wine_env())
        subprocess.run([ARGS.wineserver, "-p"], check=True, **quiet)
        subprocess.run([ARGS.wine, os.path.join(cls.unpacked, "kalpview.exe"), "--version"], check=True, **quiet)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)
        # The prefix's wine server, which outlives the last program by a few seconds.
        subprocess.run([ARGS.wineserver, "-k"], env=wine_env(), capture_output=True)
        subprocess.run([ARGS.wineserver, "-w"], env=wine_env(), capture_output=True)

    def fresh(self, name):
        """A copy of the unpacked folder for one test, and an empty one for Linux."""
        base = tempfile.mkdtemp(prefix=name.replace("/", "-") + "-", dir=self.work)
        windows = os.path.join(base, "windows")
        linux = os.path.join(base, "linux")
        shutil.copytree(self.unpacked, windows)
        os.makedirs(linux)
        return windows, linux

    def windows(self, program, args, cwd, stdin=b"", stdout=None):
        if stdout:
            # As a user would, through the command processor, which opens the
            # file itself: wine can tell a file's identity by a handle that it
            # opened, not by one that it made of a descriptor passed to it.
            line = " ".join([program + ".exe"] + args + [">", stdout])
            return run([ARGS.wine, "cmd", "/c", line], cwd, stdin, wine_env())
        return run([ARGS.wine, os.path.join(cwd, program + ".exe")] + args, cwd, stdin, wine_env())

    def test_members_are_one_folder_of_the_programs_texts_board_and_package(self):
        self.assertEqual([ARGS.folder + "/" + m for m in MEMBERS], self.names)
        self.assertEqual(sorted(MEMBERS), sorted(os.listdir(self.unpacked)))

    def test_texts_have_cr_lf_line_ends_and_the_board_is_the_demo_board(self):
        for member, source in (("README.txt", "README.md"), ("LICENSE.txt", "LICENSE")):
            with self.subTest(member):
                original = read(os.path.join(ARGS.source, source))
                text = read(os.path.join(self.unpacked, member))
                self.assertNotIn(b"\r", original)
                self.assertEqual(original.replace(b"\n", b"\r\n"), text)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"))
                self.assertTrue(text.endswith(b"\r\n"))
        self.assertEqual(read(os.path.join(ARGS.source, "examples", "demo.brd")),
                         read(os.path.join(self.unpacked, "demo.brd")))

    def test_programs_need_no_dll_that_windows_does_not_have(self):
        system = os.path.join(ARGS.wineprefix, "drive_c", "windows", "system32")
        have = {name.lower() for name in os.listdir(system)}
        for program in ("kalp.exe", "kalpview.exe", "kalpset.exe"):
            with self.subTest(program):
                dump = subprocess.run([ARGS.objdump, "-p", os.path.join(self.unpacked, program)],
                                      capture_output=True, text=True, check=True).stdout
                dlls = [line.split(":", 1)[1].strip() for line in dump.splitlines() if "DLL Name:" in line]
                self.assertIn("KERNEL32.dll", dlls)
                self.assertEqual([], [d for d in dlls if d.lower() not in have], dump)

    def test_kalp_converts_the_demo_board_as_linux_kalp(self):
        windows, linux = self.fresh("kalp")
        shutil.copy(os.path.join(ARGS.source, "examples", "demo.brd"), linux)
        names = b"demo.brd\ndemo.pcb\n"
        expected = run([ARGS.kalp], linux, names)
        self.assertEqual(0, expected[0], expected)
        self.assertEqual(expected, self.windows("kalp", [], windows, names))
        self.assertEqual(read(os.path.join(linux, "demo.pcb")), read(os.path.join(windows, "demo.pcb")))
        self.assertEqual(read(os.path.join(ARGS.source, "examples", "demo.pcb")), read(os.path.join(windows, "demo.pcb")))

    def test_kalpset_runs_lharc_on_the_package_that_holds_kalp(self):
        windows, linux = self.fresh("kalpset")
        tools = os.path.join(linux, "tools")
        # lharc.bat notes its arguments and its folder and keeps what it was given.
        write(os.path.join(tools, "lharc.bat"),
              b"@echo off\r\necho [%*]> lharc.log\r\ncd >> lharc.log\r\ncopy %2 given.lzh > nul\r\n")
        r = run([ARGS.wine, os.path.join(windows, "kalpset.exe")], windows, b"k",
                wine_env(WINEPATH=windows_path(tools)))
        self.assertEqual((0, PROMPT, b""), r)
        self.assertEqual(b"[e kalp.lzh]\r\n" + windows_path(windows).encode() + b"\r\n",
                         read(os.path.join(windows, "lharc.log")))
        # What lharc would unpack there: kalp.exe, as the zip holds it.
        unpacked = os.path.join(linux, "lharc")
        os.makedirs(unpacked)
        status, out, err = run([ARGS.lhasa, "e", os.path.join(windows, "given.lzh")], unpacked)
        self.assertEqual(0, status, out + err)
        self.assertEqual({"kalp.exe": read(os.path.join(windows, "kalp.exe"))}, files_in(unpacked))

    def compare_kalpview(self, name, args, files=None, stdin=b"", reasons=False, status=None, windows_args=None,
                         spelling=(), stdout=None):
        """kalpview with `args` in a folder with `files` (name: bytes; None: a
        folder) under wine and on Linux: the same status, output, messages and
        files. `windows_args`: the same command line in Windows' own spelling,
        and `spelling`: the (Linux, Windows) texts that differ by it in the
        messages and the files. `stdout`: the file in the folder that takes
        standard output."""
        windows, linux = self.fresh("kalpview-" + name)
        for folder in (windows, linux):
            for file, data in (files or {}).items():
                if data is None:
                    os.makedirs(os.path.join(folder, file))
                else:
                    write(os.path.join(folder, file), data)
            if stdout:
                write(os.path.join(folder, stdout), b"")
        before = {folder: files_in(folder) for folder in (windows, linux)}
        expected = run([ARGS.kalpview] + args, linux, stdin, stdout=stdout)
        got = self.windows("kalpview", windows_args or args, windows, stdin, stdout)
        def spelled(data):
            for linux_text, windows_text in spelling:
                data = data.replace(linux_text.encode(), windows_text.encode())
            return data

        expected = expected[:2] + (spelled(expected[2]),)
        if status is not None:
            self.assertEqual(status, expected[0], expected)
        self.assertEqual(expected[:2], got[:2], name)
        if reasons:
            self.assertTrue(same_but_reasons(expected[2], got[2]), (expected[2], got[2]))
        else:
            self.assertEqual(expected[2], got[2], name)
        made = {k: spelled(v) if isinstance(v, bytes) else v for k, v in changes(before[linux], files_in(linux)).items()}
        self.assertEqual(made, changes(before[windows], files_in(windows)), name)
        return expected

    def test_kalpview_draws_the_demo_board_as_linux_kalpview(self):
        demo_pcb = read(os.path.join(ARGS.source, "examples", "demo.pcb"))
        demo_brd = read(os.path.join(ARGS.source, "examples", "demo.brd"))
        cases = [
            ("picture", ["demo.pcb", "demo.svg"], {}),
            ("beside", ["demo.pcb"], {}),
            ("board", ["-b", "board.brd", "-o", "pictures/new"], {"board.brd": demo_brd}),
            ("summary", ["--summary", "demo.pcb", "demo.brd"], {"demo.brd": demo_brd}),
            ("old picture replaced", ["demo.pcb", "demo.svg"], {"demo.svg": b"old"}),
            ("names beyond ASCII", ["-o", "Bilder ü", "Schaltung ß €.pcb"],
             {"Schaltung ß €.pcb": demo_pcb}),
        ]
        for name, args, files in cases:
            with self.subTest(name):
                r = self.compare_kalpview(name, args, dict(files, **{"demo.pcb": demo_pcb}), status=0)
                self.assertIn(b"components                        2\n", r[1])
        with self.subTest("backslashes"):
            self.compare_kalpview("backslashes", ["sub/demo.pcb", "-o", "pictures/new"],
                                  {"sub/demo.pcb": demo_pcb}, status=0,
                                  windows_args=["sub\\demo.pcb", "-o", "pictures\\new"],
                                  spelling=[("sub/demo.pcb", "sub\\demo.pcb")])
            self.compare_kalpview("beside", ["sub/demo.pcb"], {"sub/demo.pcb": demo_pcb}, status=0,
                                  windows_args=["sub\\demo.pcb"], spelling=[("sub/demo.pcb", "sub\\demo.pcb")])
        with self.subTest("pipes"):
            r = self.compare_kalpview("pipes", ["-", "-"], stdin=demo_pcb, status=0)
            self.assertIn(b"<svg", r[1])

    def test_kalpview_draws_every_test_board_as_linux_kalpview(self):
        boards = os.path.join(self.work, "boards")
        subprocess.run([ARGS.write_boards, boards], check=True)
        names = sorted(os.listdir(boards))
        self.assertGreater(len(names), 20)
        files = {name: read(os.path.join(boards, name)) for name in names}
        r = self.compare_kalpview("boards", ["-b", "-o", "pictures"] + names, files)
        # Damaged boards among them: their messages, and status 1.
        self.assertEqual(1, r[0])
        self.assertIn(b"***", r[2])

    def test_kalpview_fails_as_linux_kalpview(self):
        demo_pcb = read(os.path.join(ARGS.source, "examples", "demo.pcb"))
        usage = [[], ["-b"], ["-x", "a", "b"], ["--svg=1", "a", "b"], ["--help=yes"], ["a", "-o"],
                 ["a", "--output-dir"], ["-o", "", "a"], ["--summary", "-o", "d", "a"], ["-", "a", "-"],
                 ["--summary=x", "a"]]
        for args in usage:
            with self.subTest(args=args):
                self.compare_kalpview("usage", args, status=2)
        for args in (["--help"], ["--version"], ["--", "-demo.pcb", "-demo.svg"]):
            with self.subTest(args=args):
                self.compare_kalpview("other", args, {"-demo.pcb": demo_pcb}, status=0)
        files = {"demo.pcb": demo_pcb, "folder": None, "folder.svg": None, "plain": b"plain",
                 "bad.pcb": b"PCB FILE 4\r\nCOMP\r\n", "drawn.svg": demo_pcb, "sub/demo.pcb": demo_pcb}
        failures = [["missing.pcb", "a.svg"], ["folder", "a.svg"], ["missing.pcb/x", "a.svg"],
                    ["bad.pcb", "a.svg"], ["demo.pcb", "no/such/folder/out.svg"], ["demo.pcb", "folder.svg"],
                    ["demo.pcb", "plain/out.svg"], ["drawn.svg", "drawn.svg"], ["drawn.svg"],
                    ["-o", "plain", "demo.pcb"], ["-o", "plain/pictures", "demo.pcb"],
                    ["missing.pcb", "demo.pcb"], ["fehlt ü.pcb", "a.svg"]]
        for args in failures:
            with self.subTest(args=args):
                self.compare_kalpview("failure", args, files, reasons=True, status=1)
        with self.subTest("picture on standard output's own file"):
            self.compare_kalpview("own output", ["demo.pcb", "out.svg"], files, status=1, stdout="out.svg")
        with self.subTest("one picture name twice"):
            self.compare_kalpview("twice", ["-o", "pictures", "demo.pcb", "sub/demo.pcb"], files, status=1,
                                  spelling=[("pictures/", "pictures\\")])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("zip", "folder", "wine", "wineserver", "wineprefix", "objdump", "lhasa", "kalp", "kalpview",
                 "write-boards", "source"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    for name in ("zip", "wine", "wineserver", "wineprefix", "objdump", "lhasa", "kalp", "kalpview", "write_boards",
                 "source"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
