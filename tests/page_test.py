#!/usr/bin/python3
"""The page kalp.html in a real browser, opened straight from disk.

Selenium drives headless Chromium through its driver. The page is given the
demo board, damaged boards, the largest board and one of random content, a TRAX file, a text file, files
far larger than any board, a folder of every test board and 1,000 demo boards;
each row must say what kalp's own run says, and each TRAX file that the page
gives (downloaded, one by one and in the zip) must be byte for byte kalp's.
The picture and the summary are those of kalpview; the page is looked at in
screenshots at 1280x800 and 800x600, and must not have asked for anything
outside itself. The rows' verdicts are the command line's; a folder gives
rows only for its boards and TRAX files, in the bytewise order of their
paths; the preview zooms and pans; the content security policy names the
page's own script and style by their hashes and runs nothing else.

Exit status 77 (a skip for CTest) when Selenium, Chromium or its driver is
missing: tools/setup web installs them.
"""
import argparse
import base64
import hashlib
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

SKIP = 77


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--page", required=True, help="the built kalp.html")
    p.add_argument("--kalp", required=True, help="the kalp program, for the reference conversions")
    p.add_argument("--kalpview", required=True, help="the kalpview program, for the reference pictures")
    p.add_argument("--write-max-board", required=True, help="writes the largest board: PROGRAM OUT FRACTION")
    p.add_argument("--write-boards", required=True, help="writes every test board into a folder: PROGRAM FOLDER")
    p.add_argument("--examples", required=True, help="the examples folder (demo.brd, demo.pcb)")
    p.add_argument("--cmake", required=True, help="cmake, for the install check")
    p.add_argument("--build-dir", required=True, help="the build folder, for the install check and the screenshots")
    return p.parse_known_args()


ARGS, UNITTEST_ARGS = parse_args()

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("skipped: Selenium is missing (Debian: python3-selenium; tools/setup web)")
    sys.exit(SKIP)

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if CHROMIUM is None or CHROMEDRIVER is None:
    print("skipped: chromium or chromedriver is not on the search path (Debian: chromium, chromium-driver)")
    sys.exit(SKIP)

THOUSAND = 1000


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# What the programs themselves give.


class Reference:
    """kalp's conversion of one board through its dialogue: status, TRAX bytes, messages."""

    def __init__(self, board, work):
        out = os.path.join(work, "reference.pcb")
        if os.path.exists(out):
            os.remove(out)
        run = subprocess.run(
            [ARGS.kalp], input=f"{board}\n{out}\n".encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work
        )
        self.status = run.returncode
        self.console = run.stdout.decode("latin-1")
        with open(out, "rb") as f:
            self.trax = f.read()
        self.messages = [line.strip() for line in self.console.split("\n") if line.strip().startswith("***")]
        self.damaged = self.status != 0
        self.refused = "***This program Only for double-side board !" in self.messages
        # The command line's verdict on the same board: it fails a refused track layer too.
        cli_out = os.path.join(work, "cli.pcb")
        if os.path.exists(cli_out):
            os.remove(cli_out)
        cli = subprocess.run([ARGS.kalp, board, cli_out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.verdict = "ok" if cli.returncode == 0 else "failed"
        # The command line writes no TRAX file for a file that holds nothing of a board, nor does the page.
        line = subprocess.run([ARGS.kalp, board, "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work)
        said = line.stderr.decode("latin-1")
        marker = ": not an orCAD PCB board file ("
        self.not_a_board = said[said.index(marker) + 2 : -1] if marker in said else None

    def words(self):
        if self.damaged:
            return "damaged; track layer refused" if self.refused else "damaged"
        return "track layer refused" if self.refused else "converted"


def kalpview(trax_file, work):
    """kalpview's summary and picture of a TRAX file."""
    svg = os.path.join(work, "reference.svg")
    run = subprocess.run([ARGS.kalpview, trax_file, svg], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    with open(svg, encoding="utf-8") as f:
        return run.stdout.decode(), f.read()


# ---------------------------------------------------------------------------
# Screenshots.


def decode_png(data):
    """(width, height, channels, rows of bytes) of an 8-bit, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat = 8, b""
    width = height = channels = 0
    while at + 12 <= len(data):
        (length,) = struct.unpack(">I", data[at : at + 4])
        kind = data[at + 4 : at + 8]
        body = data[at + 8 : at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0, "unexpected PNG form"
            channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1) : (y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            a = row[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(row))
        prev = row
    return width, height, channels, rows


# ---------------------------------------------------------------------------
# The page.


ROWS_SCRIPT = """
return [...document.querySelectorAll('#rows .row')].map((tr) => ({
  path: tr.querySelector('button.select').textContent,
  state: tr.dataset.state,
  verdict: tr.dataset.verdict,
  status: tr.dataset.status === undefined ? null : Number(tr.dataset.status),
  words: tr.querySelector('.words').textContent,
  messages: [...tr.querySelectorAll('.messages p')].map((p) => p.textContent),
  counts: Object.fromEntries([...tr.querySelectorAll('.count')].map((td) => [td.dataset.count, td.textContent])),
  download: tr.querySelector('a.trax-link') ? tr.querySelector('a.trax-link').getAttribute('download') : null,
}));
"""


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kalp-page-")
        cls.downloads = os.path.join(cls.work, "downloads")
        os.mkdir(cls.downloads)
        cls.make_files()
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in (
            "--headless=new",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--hide-scrollbars",
            f"--user-data-dir={os.path.join(cls.work, 'profile')}",
            "--window-size=1280,800",
        ):
            options.add_argument(flag)
        # The browser's sandbox refuses to start as root.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        cls.driver.set_script_timeout(120)
        cls.page_url = "file://" + os.path.abspath(ARGS.page)
        cls.driver.get(cls.page_url)
        cls.set_window(1280, 800)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def make_files(cls):
        single = os.path.join(cls.work, "single")
        os.mkdir(single)
        demo = read(os.path.join(ARGS.examples, "demo.brd"))
        files = {
            "DEMO.BRD": demo,
            # Cut inside the component section, behind its first record.
            "cut.brd": demo[:300],
            "demo.pcb": read(os.path.join(ARGS.examples, "demo.pcb")),
            # As an earlier kalp wrote a pattern name that held a line feed.
            "old.pcb": b"PCB FILE 4\r\nCOMP\r\nR1\r\nAB\r\nCDEFG\r\n10K\r\n0 0 0 0 10 8\r\n0 0 0 0 10 8\r\n"
            b"0 0 1 1 2\r\nENDCOMP\r\nENDPCB",
            # Files that hold nothing of a board: no TRAX file is made of them.
            "notes.txt": b"Old boards from the second floppy.\nNone of them is a TRAX file, and two of them\n"
            b"were cut short when the disk was copied.\n",
            "photo.png": read(os.path.join(ARGS.examples, "demo.png")),
        }
        for name, data in files.items():
            with open(os.path.join(single, name), "wb") as f:
                f.write(data)
        subprocess.run([ARGS.write_max_board, os.path.join(single, "full.brd"), "1"], check=True)
        subprocess.run([ARGS.write_max_board, os.path.join(single, "random.brd"), "random"], check=True)
        # Far larger than any board (zeros: the empty board), and a TRAX file far beyond the limit.
        with open(os.path.join(single, "huge.brd"), "wb") as f:
            f.truncate(5 << 30)
        with open(os.path.join(single, "huge.pcb"), "wb") as f:
            f.write(b"PCB FILE 4\r\n")
            f.truncate(100 << 20)
        cls.single = single
        cls.single_files = sorted(os.listdir(single))

        boards = os.path.join(cls.work, "boards")
        subprocess.run([ARGS.write_boards, boards], check=True, stdout=subprocess.DEVNULL)
        cls.boards = boards
        cls.board_files = sorted(os.listdir(boards))

        # A folder as an old disk holds it: boards in every case of .brd, a
        # TRAX file under another name, other files, and names that sort
        # differently by their bytes than by UTF-16 or by the locale.
        mixed = os.path.join(cls.work, "mixed")
        trax = read(os.path.join(ARGS.examples, "demo.pcb"))
        cls.mixed_files = {
            "a.Brd": demo,
            "b.BRD": demo,
            "Z.brd": demo,
            "\u00e9.brd": demo,
            "\uff21.brd": demo,
            "\U0001f600.brd": demo,
            "disk 1/projects/A_VERY_LONG_BOARD_NAME_FROM_1991.BRD": demo,
            "layout.txt": trax,
            "README.TXT": b"Boards of the amplifier, 1991.\r\n",
            "photo.png": b"\x89PNG\r\n\x1a\n" + bytes(40),
            "disk 1/empty.doc": b"",
        }
        cls.mixed_passed = ["README.TXT", "disk 1/empty.doc", "photo.png"]
        for name, data in cls.mixed_files.items():
            os.makedirs(os.path.dirname(os.path.join(mixed, name)), exist_ok=True)
            with open(os.path.join(mixed, name), "wb") as f:
                f.write(data)
        cls.mixed = mixed

        # Three boards of one name in three folders, given as files: their TRAX files share a name.
        twins = os.path.join(cls.work, "twins")
        cls.twin_files = []
        for folder, data in (("a", demo), ("b", demo[:300]), ("c", demo[:400])):
            os.makedirs(os.path.join(twins, folder))
            cls.twin_files.append(os.path.join(twins, folder, "TWIN.BRD"))
            with open(cls.twin_files[-1], "wb") as f:
                f.write(data)

        thousand = os.path.join(cls.work, "thousand")
        os.mkdir(thousand)
        cls.thousand_files = []
        for i in range(THOUSAND):
            path = os.path.join(thousand, f"demo{i:04}.brd")
            os.link(os.path.join(single, "DEMO.BRD"), path)
            cls.thousand_files.append(path)

        refs = os.path.join(cls.work, "refs")
        os.mkdir(refs)
        cls.refs = {}
        for folder, names in ((single, cls.single_files), (boards, cls.board_files)):
            for name in names:
                if name.endswith(".pcb"):
                    continue
                cls.refs[os.path.join(folder, name)] = Reference(os.path.join(folder, name), refs)
        for path in cls.twin_files:
            cls.refs[path] = Reference(path, refs)

    # ---- helpers

    @classmethod
    def set_window(cls, width, height):
        cls.driver.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
        )

    def rows(self):
        return self.driver.execute_script(ROWS_SCRIPT)

    def wait_for_rows(self, count, timeout=180):
        def done(driver):
            states = driver.execute_script(
                "return [...document.querySelectorAll('#rows .row')].map((tr) => tr.dataset.state || 'waiting');"
            )
            return len(states) == count and "waiting" not in states

        try:
            WebDriverWait(self.driver, timeout, poll_frequency=0.2).until(done)
        except TimeoutException:
            self.fail(f"not {count} rows, all done, after {timeout} s: {self.rows()}")
        return self.rows()

    def clear(self):
        button = self.driver.find_element(By.ID, "clear")
        if button.is_enabled():
            button.click()
        self.assertEqual([], self.rows())

    def add_files(self, paths):
        self.driver.find_element(By.ID, "pick-files").send_keys("\n".join(paths))

    def download(self, click, name, timeout=60):
        """The bytes of the file that the click downloads, under its name."""
        folder = tempfile.mkdtemp(dir=self.downloads)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder})
        click()
        path = os.path.join(folder, name)
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(path) and not any(n.endswith(".crdownload") for n in os.listdir(folder)):
                with open(path, "rb") as f:
                    return f.read()
            time.sleep(0.1)
        self.fail(f"{name} was not downloaded; the folder holds {os.listdir(folder)}")

    def check_board_row(self, row, board_path):
        ref = self.refs[board_path]
        if ref.not_a_board:
            self.assertEqual("failed", row["words"], row["path"])
            self.assertEqual([ref.not_a_board], row["messages"], row["path"])
            self.assertEqual(255, row["status"], row["path"])
            self.assertIsNone(row["download"], row["path"])
            self.assertEqual(ref.verdict, row["verdict"], row["path"])
            return
        self.assertEqual(ref.words(), row["words"], row["path"])
        self.assertEqual(ref.messages, row["messages"], row["path"])
        self.assertEqual(ref.status, row["status"], row["path"])
        self.assertEqual(ref.verdict, row["verdict"], row["path"])

    def select(self, path):
        for button in self.driver.find_elements(By.CSS_SELECTOR, "#rows button.select"):
            if button.text == path:
                # Clear of the list's sticky heads, wherever the list was scrolled to.
                self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", button)
                button.click()
                return
        self.fail(f"no row {path}")

    def row_element(self, path):
        for line in self.driver.find_elements(By.CSS_SELECTOR, "#rows .row"):
            if line.find_element(By.CSS_SELECTOR, "button.select").text == path:
                self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", line)
                return line
        self.fail(f"no row {path}")

    def failed_in_progress(self):
        text = self.driver.find_element(By.ID, "progress-text").text
        return int(text.split(", ")[1].split()[0]) if ", " in text else 0

    def wait_for_picture(self):
        WebDriverWait(self.driver, 60, poll_frequency=0.1).until(
            lambda d: d.execute_script(
                "return !document.getElementById('preview-body').hidden && !!document.querySelector('#picture svg');"
            )
        )

    PICTURE_STATE = """
        const picture = document.getElementById('picture'), svg = picture.querySelector('svg');
        const at = (x, y) => { const m = svg.getScreenCTM(); return [(x - m.e) / m.a, (y - m.f) / m.d]; };
        const r = picture.getBoundingClientRect(), side = document.getElementById('preview-side').getBoundingClientRect();
        const box = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };
        return {viewBox: svg.getAttribute('viewBox').split(' ').map(Number), zoom: Number(picture.dataset.zoom),
                under: at(r.left + r.width / 2 + arguments[0], r.top + r.height / 2 + arguments[1]),
                picture: [r.left, r.top, r.right, r.bottom], side: [side.left, side.top, side.right, side.bottom],
                texts: [...document.querySelectorAll('#summary, .layer-switch')].map((e) =>
                         [parseFloat(getComputedStyle(e).fontSize), ...box(e)]),
                pane: box(document.getElementById('preview-pane')), innerWidth, innerHeight};
    """

    def screenshot(self, name):
        """Keeps a screenshot for people to look at, beside the build."""
        shots = os.path.join(ARGS.build_dir, "web", "screenshots")
        os.makedirs(shots, exist_ok=True)
        with open(os.path.join(shots, f"page-{name}.png"), "wb") as f:
            f.write(self.driver.get_screenshot_as_png())

    def picture_state(self, dx=0, dy=0):
        return self.driver.execute_script(self.PICTURE_STATE, dx, dy)

    def check_zoom(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.actions.wheel_input import ScrollOrigin

        picture = self.driver.find_element(By.ID, "picture")
        fitted = self.picture_state(40, 25)
        self.assertAlmostEqual(1.0, fitted["zoom"], places=3)
        # The picture takes the window's free height and the pane's width but the legend's column.
        self.assertGreater(fitted["picture"][3], fitted["innerHeight"] - 40)
        self.assertGreater(fitted["picture"][3] - fitted["picture"][1], fitted["innerHeight"] / 2)
        self.assertGreater(fitted["picture"][2], fitted["pane"][2] - (fitted["side"][2] - fitted["side"][0]) - 60)

        # The wheel zooms in about the point under the pointer, which stays where it was.
        ActionChains(self.driver).scroll_from_origin(ScrollOrigin.from_element(picture, 40, 25), 0, -300).perform()
        WebDriverWait(self.driver, 10).until(lambda d: self.picture_state()["zoom"] > 1.2)
        zoomed = self.picture_state(40, 25)
        self.assertLess(zoomed["viewBox"][2], fitted["viewBox"][2])
        for a, b in zip(fitted["under"], zoomed["under"]):
            self.assertAlmostEqual(a, b, delta=fitted["viewBox"][2] / 500)

        # Dragging moves the picture with the pointer.
        ActionChains(self.driver).move_to_element_with_offset(picture, 40, 25).click_and_hold().move_by_offset(
            60, 30
        ).release().perform()
        dragged = self.picture_state(100, 55)
        self.assertAlmostEqual(zoomed["zoom"], dragged["zoom"], places=3)
        for a, b in zip(zoomed["under"], dragged["under"]):
            self.assertAlmostEqual(a, b, delta=zoomed["viewBox"][2] / 100)

        # Two fingers moving apart zoom in further.
        r = fitted["picture"]
        cx, cy = (r[0] + r[2]) / 2, (r[1] + r[3]) / 2
        def touch(kind, spread):
            points = [] if kind == "touchEnd" else [
                {"x": cx - spread, "y": cy, "id": 1}, {"x": cx + spread, "y": cy, "id": 2}]
            self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})
        touch("touchStart", 30)
        for spread in (40, 50, 60):
            touch("touchMove", spread)
        touch("touchEnd", 0)
        pinched = self.picture_state()
        self.assertGreater(pinched["zoom"], dragged["zoom"] * 1.5)

        # The legend and the summary are the page's text beside the picture, at their own size whatever the zoom.
        for (size, *box), (size_fitted, *_) in zip(pinched["texts"], fitted["texts"]):
            self.assertEqual(size_fitted, size)
            self.assertGreaterEqual(size, 11)
            self.assertTrue(box[0] >= pinched["picture"][2] or box[1] >= pinched["picture"][3], "text over the picture")

        self.screenshot("zoomed-1280x800")

        # One button fits it again.
        self.driver.find_element(By.ID, "fit").click()
        refitted = self.picture_state()
        self.assertAlmostEqual(1.0, refitted["zoom"], places=3)
        for a, b in zip(fitted["viewBox"], refitted["viewBox"]):
            self.assertAlmostEqual(a, b, places=3)

    # ---- the tests, in order

    def test_1_single_files(self):
        self.clear()
        self.add_files([os.path.join(self.single, n) for n in self.single_files])
        rows = {r["path"]: r for r in self.wait_for_rows(len(self.single_files))}
        self.assertEqual(set(self.single_files), set(rows))

        self.assertEqual("converted", rows["DEMO.BRD"]["words"])
        self.assertEqual({"tracks": "6", "vias": "2", "components": "2", "freeTexts": "3"}, rows["DEMO.BRD"]["counts"])
        self.assertEqual("DEMO.PCB", rows["DEMO.BRD"]["download"])
        self.assertEqual("damaged", rows["cut.brd"]["words"])
        self.assertTrue(rows["cut.brd"]["messages"][0].startswith("***Component section"), rows["cut.brd"])
        self.assertEqual("converted", rows["full.brd"]["words"])
        self.assertEqual(
            {"tracks": "43690", "vias": "14564", "components": "257", "freeTexts": "1638"}, rows["full.brd"]["counts"]
        )
        # Read only as far as its head reaches: all zeros, so the empty board.
        self.assertEqual("converted", rows["huge.brd"]["words"])
        self.assertEqual("TRAX file", rows["demo.pcb"]["words"])
        self.assertEqual({"tracks": "6", "vias": "2", "components": "2", "freeTexts": "3"}, rows["demo.pcb"]["counts"])
        self.assertIsNone(rows["demo.pcb"]["download"])
        self.assertEqual("TRAX file", rows["old.pcb"]["words"])
        self.assertEqual(
            ["line 4: a pattern name made up from lines 4 to 5 (each line end inside it read as a blank)"],
            rows["old.pcb"]["messages"],
        )
        self.assertEqual("1", rows["old.pcb"]["counts"]["components"])
        self.assertEqual("TRAX file not read", rows["huge.pcb"]["words"])
        self.assertIn("104857600 bytes", rows["huge.pcb"]["messages"][0])
        # A TRAX file given is only shown; one that cannot be read is a failure.
        self.assertEqual("ok", rows["demo.pcb"]["verdict"])
        self.assertEqual("failed", rows["huge.pcb"]["verdict"])
        self.assertEqual(
            sum(1 for r in rows.values() if r["verdict"] == "failed"), self.failed_in_progress(), "the failures counted"
        )
        no_record = "not an orCAD PCB board file (no record of any section could be read before the damage at byte 48)"
        for name in ("notes.txt", "photo.png"):
            self.assertEqual("failed", rows[name]["words"], name)
            self.assertEqual([no_record], rows[name]["messages"], name)
            self.assertEqual(255, rows[name]["status"], name)
            self.assertIsNone(rows[name]["download"], name)

        for name in self.single_files:
            if name.endswith(".pcb"):
                continue
            path = os.path.join(self.single, name)
            self.check_board_row(rows[name], path)
            if self.refs[path].not_a_board:
                continue
            link = self.driver.find_element(
                By.XPATH, f"//div[@role='row'][.//button[normalize-space(.)='{name}']]//a[contains(@class, 'trax-link')]"
            )
            data = self.download(link.click, rows[name]["download"])
            self.assertEqual(self.refs[path].trax, data, f"the TRAX file of {name} is not kalp's")

    def test_2_preview_layers_and_keyboard(self):
        self.select("DEMO.BRD")
        self.wait_for_picture()
        summary, svg = kalpview(os.path.join(ARGS.examples, "demo.pcb"), self.work)
        self.assertEqual(summary, self.driver.find_element(By.ID, "summary").text + "\n")
        page = self.driver.execute_script(
            """
            const svg = document.querySelector('#picture svg');
            const classes = {};
            for (const e of svg.querySelectorAll('[class]')) classes[e.getAttribute('class')] = (classes[e.getAttribute('class')] || 0) + 1;
            const box = svg.getBoundingClientRect(), pane = document.getElementById('picture').getBoundingClientRect();
            return {groups: [...svg.querySelectorAll('#board > g')].map((g) => g.id), classes,
                    viewBox: svg.getAttribute('viewBox'), width: box.width, paneWidth: pane.width,
                    height: box.height, paneHeight: pane.height,
                    switches: [...document.querySelectorAll('#layers input')].map((i) => i.dataset.group)};
            """
        )
        groups = [part.split('"')[1] for part in svg.split("<g id=")[1:] if not part.startswith('"board"')]
        self.assertEqual([g for g in groups if g != "legend"], page["groups"])
        self.assertEqual(page["groups"], page["switches"])
        for kind, count in page["classes"].items():
            self.assertEqual(svg.count(f' class="{kind}"'), count, kind)
        # Fitted to what is drawn: inside the picture's own box, the legend left to the page.
        own = [float(v) for v in svg.split('viewBox="', 1)[1].split('"', 1)[0].split()]
        fit = [float(v) for v in page["viewBox"].split()]
        self.assertGreaterEqual(fit[0], own[0] - 0.01)
        self.assertGreaterEqual(fit[1], own[1] - 0.01)
        self.assertLessEqual(fit[0] + fit[2], own[0] + own[2] + 0.01)
        self.assertLessEqual(fit[1] + fit[3], own[1] + own[3] + 0.01)
        # Fitted to its pane.
        self.assertAlmostEqual(page["paneWidth"], page["width"], delta=3)
        self.assertLessEqual(page["height"], page["paneHeight"] + 1)

        # One layer off and on again.
        box = self.driver.find_element(By.CSS_SELECTOR, "#layers input[data-group='layer-1']")
        shown = "return getComputedStyle(document.querySelector('#picture svg #layer-1')).display;"
        box.click()
        self.assertEqual("none", self.driver.execute_script(shown))
        box.send_keys(Keys.SPACE)
        self.assertNotEqual("none", self.driver.execute_script(shown))

        # The arrow keys move the selection, and the preview follows.
        buttons = self.driver.find_elements(By.CSS_SELECTOR, "#rows button.select")
        names = [b.text for b in buttons]
        at = names.index("DEMO.BRD")
        buttons[at].send_keys(Keys.ARROW_DOWN)
        following = names[at + 1]
        WebDriverWait(self.driver, 30).until(
            lambda d: d.find_element(By.ID, "preview-title").text == following
            and d.switch_to.active_element.text == following
        )
        self.assertEqual("true", buttons[at + 1].get_attribute("aria-pressed"))
        self.assertEqual("false", buttons[at].get_attribute("aria-pressed"))

        # A click anywhere on a row selects it, and the keys go on from there.
        for path, where in (("cut.brd", ".count"), ("DEMO.BRD", ".result")):
            self.row_element(path).find_element(By.CSS_SELECTOR, where).click()
            WebDriverWait(self.driver, 30).until(lambda d: d.find_element(By.ID, "preview-title").text == path)
            self.assertEqual("true", self.row_element(path).find_element(By.CSS_SELECTOR, "button.select").get_attribute("aria-pressed"))
        self.driver.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
        WebDriverWait(self.driver, 30).until(lambda d: d.find_element(By.ID, "preview-title").text == following)
        self.select("DEMO.BRD")
        self.wait_for_picture()
        self.check_zoom()

        # A TRAX file is previewed the same way.
        self.select("demo.pcb")
        WebDriverWait(self.driver, 30).until(lambda d: d.find_element(By.ID, "preview-title").text == "demo.pcb")
        self.wait_for_picture()
        self.assertEqual(summary, self.driver.find_element(By.ID, "summary").text + "\n")

    def test_3_folder_and_zip(self):
        self.clear()
        self.driver.find_element(By.ID, "pick-folder").send_keys(self.boards)
        rows = self.wait_for_rows(len(self.board_files))
        folder = os.path.basename(self.boards)
        self.assertEqual(sorted(f"{folder}/{n}" for n in self.board_files), sorted(r["path"] for r in rows))
        for row in rows:
            self.check_board_row(row, os.path.join(self.boards, row["path"].split("/", 1)[1]))
        self.assertTrue(any(r["words"] == "damaged" for r in rows))
        self.assertTrue(any(r["words"] == "track layer refused" for r in rows))
        # As the command line counts them: a refused track layer is a failure.
        self.assertEqual({"failed"}, {r["verdict"] for r in rows if r["words"] == "track layer refused"})
        self.assertEqual(sum(1 for r in rows if r["verdict"] == "failed"), self.failed_in_progress())
        self.assertEqual(sorted((r["path"] for r in rows), key=str.encode), [r["path"] for r in rows])

        data = self.download(self.driver.find_element(By.ID, "download-all").click, "trax-files.zip")
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            self.assertIsNone(z.testzip())
            entries = {info.filename: z.read(info) for info in z.infolist()}
        expected = {}
        for name in self.board_files:
            ref = self.refs[os.path.join(self.boards, name)]
            if not ref.not_a_board:
                expected[f"{folder}/{name[: -len('.brd')]}.pcb"] = ref.trax
        self.assertEqual(sorted(expected), sorted(entries))
        for name, trax in expected.items():
            self.assertEqual(trax, entries[name], name)

    def test_3b_folder_keeps_boards_and_trax_files_in_bytewise_order(self):
        self.clear()
        self.set_window(800, 600)
        self.driver.find_element(By.ID, "pick-folder").send_keys(self.mixed)
        kept = [n for n in self.mixed_files if n not in self.mixed_passed]
        rows = self.wait_for_rows(len(kept))
        # Every board and the TRAX file, in the order of their paths' bytes.
        expected = sorted((f"mixed/{n}" for n in kept), key=str.encode)
        self.assertEqual(expected, [r["path"] for r in rows])
        words = {r["path"]: r["words"] for r in rows}
        self.assertEqual("TRAX file", words.pop("mixed/layout.txt"))
        self.assertEqual({"converted"}, set(words.values()))
        # The rest is listed once, as passed over, and nowhere else.
        WebDriverWait(self.driver, 30).until(lambda d: d.find_element(By.ID, "passed-over").is_displayed())
        listed = [li.get_attribute("textContent") for li in self.driver.find_elements(By.CSS_SELECTOR, "#passed-over-list li")]
        self.assertEqual([f"mixed/{n}" for n in self.mixed_passed], listed)
        self.assertIn("3 files passed over", self.driver.find_element(By.ID, "passed-over-count").text)
        self.assertEqual(f"{len(kept)} of {len(kept)} files done", self.driver.find_element(By.ID, "progress-text").text)

        # No name breaks inside a part: each part of a path is one line box,
        # inside its cell, in a window where the long name must wrap.
        broken = self.driver.execute_script(
            """
            const bad = [];
            for (const part of document.querySelectorAll('#rows .part')) {
              const cell = part.closest('[role=cell]').getBoundingClientRect();
              const box = part.getBoundingClientRect();
              if (part.getClientRects().length !== 1 || box.right > cell.right + 0.5 || box.left < cell.left - 0.5)
                bad.push(part.textContent);
            }
            return bad;
            """
        )
        self.assertEqual([], broken)
        long_name = self.row_element("mixed/disk 1/projects/A_VERY_LONG_BOARD_NAME_FROM_1991.BRD")
        lines = self.driver.execute_script(
            "return new Set([...arguments[0].querySelectorAll('button.select .part')]"
            ".map((p) => Math.round(p.getBoundingClientRect().top))).size;",
            long_name,
        )
        self.assertGreater(lines, 1, "the long name does not wrap at its '/'")
        self.screenshot("folder-800x600")

        data = self.download(self.driver.find_element(By.ID, "download-all").click, "trax-files.zip")
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            names = sorted(info.filename for info in z.infolist())
        boards = [n for n in kept if n.lower().endswith(".brd")]
        self.assertEqual(sorted(f"mixed/{n[:-4]}{'.PCB' if n[-3:].isupper() else '.pcb'}" for n in boards), names)
        self.set_window(1280, 800)

    def test_4_screenshots(self):
        self.clear()
        self.add_files([os.path.join(self.single, n) for n in ("DEMO.BRD", "cut.brd", "full.brd", "demo.pcb")])
        self.wait_for_rows(4)
        self.select("DEMO.BRD")
        self.wait_for_picture()
        shots = os.path.join(ARGS.build_dir, "web", "screenshots")
        os.makedirs(shots, exist_ok=True)
        for width, height in ((1280, 800), (800, 600)):
            with self.subTest(window=f"{width}x{height}"):
                self.set_window(width, height)
                time.sleep(0.3)
                layout = self.driver.execute_script(
                    """
                    const seen = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                                           return r.width > 0 && r.left >= 0 && r.right <= innerWidth + 1; };
                    return {innerWidth, innerHeight, scrollWidth: document.documentElement.scrollWidth,
                            visible: ['pick-files', 'pick-folder', 'download-all', 'list', 'picture', 'layers']
                                     .filter((id) => !seen(id))};
                    """
                )
                self.assertEqual((width, height), (layout["innerWidth"], layout["innerHeight"]))
                self.assertLessEqual(layout["scrollWidth"], width, "the page is wider than the window")
                self.assertEqual([], layout["visible"], "controls outside the window or not shown")
                png = self.driver.get_screenshot_as_png()
                with open(os.path.join(shots, f"page-{width}x{height}.png"), "wb") as f:
                    f.write(png)
                w, h, channels, pixels = decode_png(png)
                self.assertEqual((width, height), (w, h))
                colours = set()
                inked = 0
                for row in pixels[::2]:
                    for x in range(0, len(row), channels * 2):
                        pixel = row[x : x + 3]
                        colours.add(pixel)
                        if pixel != b"\xff\xff\xff":
                            inked += 1
                self.assertGreater(len(colours), 30, "the screenshot is nearly blank")
                self.assertGreater(inked, w * h // 4 // 50, "the screenshot is nearly blank")
        self.set_window(1280, 800)

    def test_5_a_thousand_boards(self):
        self.clear()
        started = time.time()
        self.add_files(self.thousand_files)
        rows = self.wait_for_rows(THOUSAND, timeout=600)
        print(f"\n{THOUSAND} demo boards converted in {time.time() - started:.1f} s", file=sys.stderr)
        self.assertEqual([f"demo{i:04}.brd" for i in range(THOUSAND)], [r["path"] for r in rows])
        self.assertEqual({"converted"}, {r["words"] for r in rows})
        self.assertEqual(
            f"{THOUSAND} of {THOUSAND} files done", self.driver.find_element(By.ID, "progress-text").text
        )

    def test_5b_a_dropped_file(self):
        self.clear()
        demo = os.path.join(self.single, "DEMO.BRD")
        # A drop as a script can make it: plain files, without the folder entries of a real drag.
        self.driver.execute_script(
            """
            const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
            const transfer = new DataTransfer();
            transfer.items.add(new File([bytes], 'DROPPED.BRD'));
            for (const type of ['dragover', 'drop']) {
              document.getElementById('list').dispatchEvent(
                new DragEvent(type, {dataTransfer: transfer, bubbles: true, cancelable: true}));
            }
            """,
            base64.b64encode(read(demo)).decode(),
        )
        (row,) = self.wait_for_rows(1)
        self.assertEqual("DROPPED.BRD", row["path"])
        self.check_board_row(row, demo)
        link = self.driver.find_element(By.CSS_SELECTOR, "#rows a.trax-link")
        self.assertEqual(self.refs[demo].trax, self.download(link.click, "DROPPED.PCB"))

    def expect_violation(self, required=True):
        """Waits for the browser's report of a violation of the page's policy, and reads the log
        up to it: nothing else may have gone wrong (the log is emptied as it is read). Where the
        report is not required, the log is only read and checked."""
        seen = []
        deadline = time.time() + (30 if required else 0)
        while not any("Content Security Policy" in e["message"] for e in seen) and time.time() < deadline:
            seen += self.driver.get_log("browser")
            time.sleep(0.1)
        if required:
            self.assertTrue(any("Content Security Policy" in e["message"] for e in seen), "no violation was reported")
        time.sleep(0.5)
        seen += self.driver.get_log("browser")
        self.assertEqual(
            [], [e["message"][:300] for e in seen if e["level"] == "SEVERE" and "Content Security Policy" not in e["message"]]
        )

    def test_5c_policy_runs_only_the_pages_own_script(self):
        # No 'unsafe-inline': the page's inline script and style are named by their hashes.
        with open(ARGS.page, encoding="utf-8") as f:
            html = f.read()
        policy = self.driver.execute_script(
            "return document.querySelector('meta[http-equiv=Content-Security-Policy]').content;"
        )
        self.assertNotIn("unsafe-inline", policy)
        directives = {d.split()[0]: d.split()[1:] for d in policy.split(";") if d.strip()}
        for kind, directive in (("script", "script-src"), ("style", "style-src")):
            texts = [m.group(2) for m in re.finditer(rf"<{kind}([^>]*)>(.*?)</{kind}>", html, re.S)
                     if "text/plain" not in m.group(1)]
            self.assertTrue(texts, kind)
            for text in texts:
                digest = base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()
                self.assertIn(f"'sha256-{digest}'", directives[directive], kind)

        # The browser holds to it: an inline handler added to the page does not run.
        self.driver.execute_script(
            """
            const b = document.createElement('button');
            b.setAttribute('onclick', 'window.kalpInline = 1');
            b.id = 'inline-probe';
            document.body.appendChild(b);
            b.click();
            b.remove();
            """
        )
        self.assertIsNone(self.driver.execute_script("return window.kalpInline === undefined ? null : 1;"))
        self.expect_violation()

        # A picture that holds an event attribute or a script is not shown, whatever the policy.
        self.clear()
        self.add_files([os.path.join(self.single, "DEMO.BRD")])
        self.wait_for_rows(1)
        self.driver.execute_script(
            """
            window.kalpParse = DOMParser.prototype.parseFromString;
            DOMParser.prototype.parseFromString = function (text, type) {
              const doc = window.kalpParse.call(this, text, type);
              const g = doc.querySelector('#board > g');
              g.setAttribute('onmouseover', 'window.kalpHostile = 1');
              return doc;
            };
            """
        )
        self.select("DEMO.BRD")
        WebDriverWait(self.driver, 30).until(
            lambda d: "not shown" in d.find_element(By.ID, "preview-status").text
        )
        self.assertIn("onmouseover", self.driver.find_element(By.ID, "preview-status").text)
        self.assertEqual(0, len(self.driver.find_elements(By.CSS_SELECTOR, "#picture svg")))
        self.assertIsNone(self.driver.execute_script("return window.kalpHostile === undefined ? null : 1;"))
        # Whether setting the attribute in the parsed document is itself reported as a violation
        # differs between browser set-ups; either way nothing else may have gone wrong.
        self.expect_violation(required=False)
        self.driver.execute_script("DOMParser.prototype.parseFromString = window.kalpParse;")
        self.select("DEMO.BRD")
        self.wait_for_picture()
        self.assertEqual(
            0, self.driver.execute_script("return [...document.querySelectorAll('#picture *')].filter("
                                          "(e) => [...e.attributes].some((a) => /^on/i.test(a.name))).length;")
        )

    def test_5d_twins_in_the_zip(self):
        self.clear()
        self.add_files(self.twin_files)
        rows = self.wait_for_rows(3)
        self.assertEqual(["TWIN.BRD"] * 3, [r["path"] for r in rows])
        data = self.download(self.driver.find_element(By.ID, "download-all").click, "trax-files.zip")
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            entries = {info.filename: z.read(info) for info in z.infolist()}
        # Each keeps its file: the later ones numbered before the extension, in the order of the list.
        self.assertEqual(["TWIN (2).PCB", "TWIN (3).PCB", "TWIN.PCB"], sorted(entries))
        self.assertEqual(sorted(self.refs[p].trax for p in self.twin_files), sorted(entries.values()))

    # A drop of a folder as the browser gives it: entries of the File and
    # Directory Entries API, read a few at a time. (A drag that the driver
    # makes gives folder entries that cannot be read, so the entries are made
    # here, over real File objects.)
    DROP_SCRIPT = """
        const [tree, loose] = arguments;
        const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const later = (f) => setTimeout(f, 0);
        function entryOf(fullPath, node) {
          const name = fullPath.slice(fullPath.lastIndexOf('/') + 1);
          if (typeof node === 'string') {
            return {isFile: true, isDirectory: false, name, fullPath,
                    file: (ok) => later(() => ok(new File([bytes(node)], name)))};
          }
          const children = Object.keys(node).reverse().map((child) => entryOf(`${fullPath}/${child}`, node[child]));
          return {isFile: false, isDirectory: true, name, fullPath, createReader: () => {
            let at = 0;
            return {readEntries: (ok) => later(() => { const part = children.slice(at, at + 2); at += part.length; ok(part); })};
          }};
        }
        const items = Object.keys(tree).map((name) => ({webkitGetAsEntry: () => entryOf(`/${name}`, tree[name])}));
        const event = new Event('drop', {bubbles: true, cancelable: true});
        Object.defineProperty(event, 'dataTransfer', {value: {items, files: []}});
        document.getElementById('list').dispatchEvent(event);
    """

    def test_5e_dropped_folder_keeps_its_layout_and_home_end_move(self):
        self.clear()
        demo = read(os.path.join(ARGS.examples, "demo.brd"))
        trax = read(os.path.join(ARGS.examples, "demo.pcb"))
        b64 = lambda data: base64.b64encode(data).decode()
        tree = {
            "disk": {
                "A.BRD": b64(demo),
                "notes.txt": b64(b"not a board\r\n"),
                "layout.pcb": b64(trax),
                "sub": {"B.brd": b64(demo), "deeper": {"C.BRD": b64(demo)}, "empty": {}},
            },
            "LOOSE.BRD": b64(demo),
        }
        self.driver.execute_script(self.DROP_SCRIPT, tree)
        expected = ["LOOSE.BRD", "disk/A.BRD", "disk/layout.pcb", "disk/sub/B.brd", "disk/sub/deeper/C.BRD"]
        rows = self.wait_for_rows(len(expected))
        self.assertEqual(expected, [r["path"] for r in rows])
        listed = [li.get_attribute("textContent") for li in self.driver.find_elements(By.CSS_SELECTOR, "#passed-over-list li")]
        self.assertEqual(["disk/notes.txt"], listed)
        data = self.download(self.driver.find_element(By.ID, "download-all").click, "trax-files.zip")
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            entries = {info.filename: z.read(info) for info in z.infolist()}
        demo_trax = self.refs[os.path.join(self.single, "DEMO.BRD")].trax
        self.assertEqual(
            {"LOOSE.PCB": demo_trax, "disk/A.PCB": demo_trax, "disk/sub/B.pcb": demo_trax, "disk/sub/deeper/C.PCB": demo_trax},
            entries,
        )

        # Home and End move the selection to the first and the last row, and the preview follows.
        def selected():
            return [r.find_element(By.CSS_SELECTOR, "button.select").text
                    for r in self.driver.find_elements(By.CSS_SELECTOR, "#rows .row.selected")]
        self.select("disk/layout.pcb")
        for key, path in ((Keys.END, expected[-1]), (Keys.HOME, expected[0]), (Keys.END, expected[-1])):
            self.driver.switch_to.active_element.send_keys(key)
            WebDriverWait(self.driver, 30).until(lambda d: d.find_element(By.ID, "preview-title").text == path)
            self.assertEqual([path], selected())
            self.assertEqual(path, self.driver.switch_to.active_element.text)

        # A folder that cannot be read is said so.
        self.driver.execute_script(
            """
            const broken = {isFile: false, isDirectory: true, name: 'bad', fullPath: '/bad',
                            createReader: () => ({readEntries: (ok, fail) => setTimeout(() => fail(new Error('gone')), 0)})};
            const event = new Event('drop', {bubbles: true, cancelable: true});
            Object.defineProperty(event, 'dataTransfer', {value: {items: [{webkitGetAsEntry: () => broken}], files: []}});
            document.getElementById('list').dispatchEvent(event);
            """
        )
        WebDriverWait(self.driver, 30).until(lambda d: "gone" in d.find_element(By.ID, "problem").text)

    def test_6_nothing_asked_for_outside_the_page(self):
        # What the page and its workers asked for (the browser's own start page aside).
        requests = set()
        for entry in self.driver.get_log("performance"):
            event = json.loads(entry["message"])["message"]
            if event["method"] != "Network.requestWillBeSent":
                continue
            document = event["params"].get("documentURL", "")
            if document == self.page_url or document.startswith("blob:"):
                requests.add(event["params"]["request"]["url"].split(":", 1)[0])
        self.assertIn("file", requests, "the page's own load was not seen")
        self.assertLessEqual(requests, {"file", "blob", "data"})
        problems = [e["message"][:600] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual([], problems)


class InstallTest(unittest.TestCase):
    def test_the_page_is_installed_under_share_kalp(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(
                [ARGS.cmake, "--install", ARGS.build_dir, "--prefix", prefix],
                check=True,
                stdout=subprocess.DEVNULL,
            )
            with open(ARGS.page, "rb") as built, open(os.path.join(prefix, "share/kalp/kalp.html"), "rb") as installed:
                self.assertEqual(built.read(), installed.read())


if __name__ == "__main__":
    result = unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
