#!/usr/bin/python3
"""The speed of the page kalp.html in headless Chromium, against the native conversion.

1. The largest board (max_board(1.0)) and the largest board of random
   content (random_board()): the conversion in the page's worker against
   native_convert, the same conversion natively, each with its memory reused
   and its boards already loaded, timed the same way (a batch of runs one
   after another, divided by their number). The two sides take turns, native
   then page, PAIRS times in one process tree, and each pair gives a ratio:
   the figure is the median of the ratios, with their range. Target: the
   page within 1.5 times, on both boards.
2. 1,000 demo boards dropped on the page at once: the longest task of the
   page's main thread, seen by a long-task observer, and the time until every
   row is in. Target: no task of 100 ms or more. The same boards given to the
   page's file picker are shown beside, with the browser's own work of taking
   the files (outside the page's code) in the figures.

Usage: bench/page_speed.py [BUILD_DIR]   (default build/bench, the bench preset)
PAIRS (default 21) sets the number of pairs on each board, BATCH (default 10)
the conversions in each side's batch.
"""
import base64
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench"))
PAIRS = int(os.environ.get("PAIRS", "21"))
BATCH = int(os.environ.get("BATCH", "10"))
BOARDS = 1000

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    sys.exit("page_speed.py: Selenium is missing (tools/setup bench installs python3-selenium)")
chromium, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
if not chromium or not driver_path:
    sys.exit("page_speed.py: chromium or chromedriver is missing (tools/setup bench installs them)")


def build():
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        if BUILD != os.path.join(ROOT, "build", "bench"):
            sys.exit(f"page_speed.py: {BUILD} is not a configured build folder")
        subprocess.run(["cmake", "--preset", "bench"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    run = subprocess.run(
        ["cmake", "--build", BUILD, "--target", "kalp_html", "native_convert", "write_max_board"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    if run.returncode != 0:
        sys.stderr.write(run.stdout.decode(errors="replace"))
        sys.exit("page_speed.py: the build failed (is emscripten there? tools/setup bench)")


def start_browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in (
        "--headless=new",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        f"--user-data-dir={os.path.join(work, 'profile')}",
        "--window-size=1280,800",
    ):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.set_script_timeout(120)
    driver.get("file://" + os.path.join(BUILD, "kalp.html"))
    return driver


def states(driver):
    return driver.execute_script("return [...document.querySelectorAll('#rows .row')].map((tr) => tr.dataset.state);")


def wait_rows(driver, count, timeout=300):
    WebDriverWait(driver, timeout, poll_frequency=0.05).until(
        lambda d: (lambda s: len(s) == count and None not in s)(states(d))
    )


OBSERVE = """
window.longTasks = [];
new PerformanceObserver((list) => {
  for (const e of list.getEntries()) window.longTasks.push(e.duration);
}).observe({type: 'longtask'});
"""


def thousand_at_once(driver, paths, drop):
    """(seconds until every row is in, durations of the main thread's long tasks).

    drop: the files reach the page in one drop event. They are taken from disk
    beforehand by a file input of this script's own, outside the page's list, so
    that only the page's own work is observed. Otherwise they are given to the
    page's file picker, and the browser's own work of taking them counts too.
    """
    if drop:
        driver.execute_script(
            "const i = document.createElement('input'); i.type = 'file'; i.multiple = true; i.id = 'bench-files';"
            "document.body.prepend(i);"
        )
        driver.find_element(By.ID, "bench-files").send_keys("\n".join(paths))
        driver.execute_script(
            "const t = new DataTransfer(); for (const f of document.getElementById('bench-files').files) t.items.add(f);"
            "window.benchDrop = t; document.getElementById('bench-files').remove();"
        )
        time.sleep(1)
    driver.execute_script(OBSERVE)
    started = time.time()
    if drop:
        driver.execute_script(
            "for (const type of ['dragover', 'drop']) document.getElementById('list').dispatchEvent("
            "new DragEvent(type, {dataTransfer: window.benchDrop, bubbles: true, cancelable: true}));"
        )
    else:
        driver.find_element(By.ID, "pick-files").send_keys("\n".join(paths))
    wait_rows(driver, len(paths))
    all_in = time.time() - started
    time.sleep(1)
    if set(states(driver)) != {"converted"}:
        sys.exit("page_speed.py: not every demo board converted")
    return all_in, driver.execute_script("return window.longTasks;")


# A worker of the page's own script, beside the page's: it converts nothing
# else, so each batch runs alone in it.
START_TIMER = """
const done = arguments[arguments.length - 1];
const worker = new Worker(URL.createObjectURL(
  new Blob([document.getElementById('kalp-worker').textContent], {type: 'text/javascript'})));
window.benchWorker = worker;
window.benchReply = null;
worker.onmessage = (event) => {
  if (event.data.type === 'ready') done(event.data.failed || null);
  else if (window.benchReply) window.benchReply(event.data);
};
"""

TIME = """
const [board, runs, boards, done] = arguments;
window.benchReply = done;
window.benchWorker.postMessage({type: 'time', id: 0, board, runs,
                                boards: boards && boards.map((b) => Uint8Array.from(atob(b), (c) => c.charCodeAt(0)))});
"""


def paired(driver, boards):
    """Per board: [(native ms, page ms), ...], one pair after another."""
    failed = driver.execute_async_script(START_TIMER)
    if failed:
        sys.exit(f"page_speed.py: the page's core failed to start: {failed}")
    native = subprocess.Popen(
        [os.path.join(BUILD, "bin", "native_convert"), "--serve", *boards],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    encoded = []
    for path in boards:
        with open(path, "rb") as f:
            encoded.append(base64.b64encode(f.read()).decode())
    pairs = {path: [] for path in boards}
    try:
        for index, path in enumerate(boards):
            for i in range(PAIRS):
                native.stdin.write(f"{index} {BATCH}\n")
                native.stdin.flush()
                native_ms, native_bytes = native.stdout.readline().split()
                reply = driver.execute_async_script(TIME, index, BATCH, encoded if index == 0 and i == 0 else None)
                if int(native_bytes) != reply["traxBytes"]:
                    sys.exit(f"page_speed.py: {path}: the page wrote {reply['traxBytes']} bytes, native {native_bytes}")
                pairs[path].append((float(native_ms), reply["ms"]))
    finally:
        native.stdin.close()
        native.wait()
    return pairs


def main():
    build()
    work = tempfile.mkdtemp(prefix="kalp-page-speed-")
    try:
        full = os.path.join(work, "full.brd")
        random = os.path.join(work, "random.brd")
        subprocess.run([os.path.join(BUILD, "bin", "write_max_board"), full, "1"], check=True)
        subprocess.run([os.path.join(BUILD, "bin", "write_max_board"), random, "random"], check=True)
        demo = os.path.join(ROOT, "examples", "demo.brd")
        many = []
        for i in range(BOARDS):
            many.append(os.path.join(work, f"demo{i:04}.brd"))
            os.link(demo, many[-1])

        driver = start_browser(work)
        try:
            pairs = paired(driver, [full, random])
            dropped = thousand_at_once(driver, many, drop=True)
            driver.find_element(By.ID, "clear").click()
            picked = thousand_at_once(driver, many, drop=False)
            version = driver.capabilities.get("browserVersion", "?")
        finally:
            driver.quit()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    verdict = lambda ok: "met" if ok else "MISSED"
    print(f"The page in headless Chromium {version} against the native conversion ({os.uname().machine}, {os.cpu_count()} CPUs)")
    print()
    print(f"conversion in memory, memory reused, boards loaded: {PAIRS} pairs of batches of {BATCH} runs, native then page")
    for name, path in (("largest board", full), ("random board", random)):
        native_ms = [n for n, _ in pairs[path]]
        page_ms = [p for _, p in pairs[path]]
        ratios = sorted(p / n for n, p in pairs[path])
        ratio = statistics.median(ratios)
        print(f"  {name}: native {statistics.median(native_ms):.3f} ms, page {statistics.median(page_ms):.3f} ms (medians);"
              f" page/native median {ratio:.2f}, range {ratios[0]:.2f}-{ratios[-1]:.2f}"
              f" (target at most 1.5: {verdict(ratio <= 1.5)})")
    print()
    for how, (all_in, tasks) in (("dropped", dropped), ("picked with the file input", picked)):
        longest = max(tasks, default=0.0)
        print(f"{BOARDS} demo boards {how} at once: every row in after {all_in:.2f} s")
        print(f"  long tasks of the main thread: {len(tasks)}, the longest {longest:.0f} ms", end="")
        print(f" (target below 100 ms: {verdict(longest < 100)})" if how == "dropped" else "")


if __name__ == "__main__":
    main()
