#!/usr/bin/python3
"""The page kalp.html in a real browser, opened straight from disk.

Selenium drives headless Chromium through its driver. The page is given the
demo board, damaged boards, the largest board and one of random content, a TRAX file, a text file, files
far larger than any board, a folder of every test board and 1,000 demo boards;
each row must say what kalp's own run says, and each TRAX file that the page
gives (downloaded, one by one and in the zip) must be byte for byte kalp's.
The picture and the summary are those of kalpview; the page is looked at in
screenshots at 1280x800 and 800x600, and must not have asked for anything
outside itself.

Exit status 77 (a skip for CTest) when Selenium, Chromium or its driver is
missing: tools/setup web installs them.
"""
import argparse
import base64
import io
import json
import os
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
    from selenium.webdriver.support.ui import Select, WebDriverWait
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
        # The KiCad board that kalp --to=kicad writes, or nothing where it writes none.
        kicad = subprocess.run([ARGS.kalp, "--to=kicad", board, "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.kicad = kicad.stdout or None
        self.damaged = self.status != 0
        self.refused = "***This program Only for double-side board !" in self.messages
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
  status: tr.dataset.status === undefined ? null : Number(tr.dataset.status),
  words: tr.querySelector('.words').textContent,
  messages: [...tr.querySelectorAll('.messages p')].map((p) => p.textContent),
  counts: Object.fromEntries([...tr.querySelectorAll('.count')].map((td) => [td.dataset.count, td.textContent])),
  download: tr.querySelector('a.trax-link') ? tr.querySelector('a.trax-link').getAttribute('download') : null,
  kicad: tr.querySelector('a.kicad-link') ? tr.querySelector('a.kicad-link').getAttribute('download') : null,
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

        WebDriverWait(self.driver, timeout, poll_frequency=0.2).until(done)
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
            return
        self.assertEqual(ref.words(), row["words"], row["path"])
        self.assertEqual(ref.messages, row["messages"], row["path"])
        self.assertEqual(ref.status, row["status"], row["path"])

    def click(self, element):
        """A click in the middle of the list's view, not under its sticky column header."""
        self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", element)
        element.click()

    def select(self, path):
        for button in self.driver.find_elements(By.CSS_SELECTOR, "#rows button.select"):
            if button.text == path:
                # In the middle of the list's view, not under its sticky column header.
                self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'});", button)
                button.click()
                return
        self.fail(f"no row {path}")

    def wait_for_picture(self):
        WebDriverWait(self.driver, 60, poll_frequency=0.1).until(
            lambda d: d.execute_script(
                "return !document.getElementById('preview-body').hidden && !!document.querySelector('#picture svg');"
            )
        )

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
                By.XPATH, f"//div[@role='row'][.//button[text()='{name}']]//a[contains(@class, 'trax-link')]"
            )
            data = self.download(link.click, rows[name]["download"])
            self.assertEqual(self.refs[path].trax, data, f"the TRAX file of {name} is not kalp's")
            # The KiCad board beside it: byte for byte kalp --to=kicad's.
            self.assertEqual(self.refs[path].kicad is not None, rows[name]["kicad"] is not None, name)
            if rows[name]["kicad"] is not None:
                link = self.driver.find_element(
                    By.XPATH, f"//div[@role='row'][.//button[text()='{name}']]//a[contains(@class, 'kicad-link')]"
                )
                data = self.download(lambda: self.click(link), rows[name]["kicad"])
                self.assertEqual(self.refs[path].kicad, data, f"the KiCad board of {name} is not kalp --to=kicad's")
        self.assertEqual("DEMO.kicad_pcb", rows["DEMO.BRD"]["kicad"])
        # A TRAX file gets its KiCad board too.
        self.assertEqual("demo.kicad_pcb", rows["demo.pcb"]["kicad"])
        link = self.driver.find_element(
            By.XPATH, "//div[@role='row'][.//button[text()='demo.pcb']]//a[contains(@class, 'kicad-link')]"
        )
        kicad = subprocess.run([ARGS.kalp, "--to=kicad", os.path.join(self.single, "demo.pcb"), "-"],
                               stdout=subprocess.PIPE, check=True).stdout
        self.assertEqual(kicad, self.download(lambda: self.click(link), "demo.kicad_pcb"))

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
        self.assertIn(f'viewBox="{page["viewBox"]}"', svg)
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

        # The switch: the KiCad boards alone, then both.
        for choice, zip_name, kinds in (
            ("kicad", "kicad-boards.zip", ("kicad",)),
            ("both", "boards.zip", ("trax", "kicad")),
        ):
            Select(self.driver.find_element(By.ID, "zip-contents")).select_by_value(choice)
            data = self.download(self.driver.find_element(By.ID, "download-all").click, zip_name)
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                entries = {info.filename: z.read(info) for info in z.infolist()}
            expected = {}
            for name in self.board_files:
                ref = self.refs[os.path.join(self.boards, name)]
                if "trax" in kinds and not ref.not_a_board:
                    expected[f"{folder}/{name[: -len('.brd')]}.pcb"] = ref.trax
                if "kicad" in kinds and ref.kicad is not None:
                    expected[f"{folder}/{name[: -len('.brd')]}.kicad_pcb"] = ref.kicad
            self.assertEqual(sorted(expected), sorted(entries), choice)
            for name, data in expected.items():
                self.assertEqual(data, entries[name], name)
        Select(self.driver.find_element(By.ID, "zip-contents")).select_by_value("trax")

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
        problems = [e["message"][:300] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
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
