#!/usr/bin/python3
"""The speed of the page kalp.html in headless Chromium, against the native conversion.

1. The largest board (max_board(1.0)): the page's conversion in its worker
   (the time of convert_board there, which each row carries in
   data-convert-ms) against native_convert, the same conversion natively with
   its memory reused from run to run. Target: the page within 1.5 times.
2. 1,000 demo boards dropped on the page at once: the longest task of the
   page's main thread, seen by a long-task observer, and the time until every
   row is in. Target: no task of 100 ms or more. The same boards given to the
   page's file picker are shown beside, with the browser's own work of taking
   the files (outside the page's code) in the figures.

Usage: bench/page_speed.py [BUILD_DIR]   (default build/bench, the bench preset)
RUNS (default 21) sets the number of conversions on each side.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench"))
RUNS = int(os.environ.get("RUNS", "21"))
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


def main():
    build()
    work = tempfile.mkdtemp(prefix="kalp-page-speed-")
    try:
        full = os.path.join(work, "full.brd")
        subprocess.run([os.path.join(BUILD, "bin", "write_max_board"), full, "1"], check=True)
        demo = os.path.join(ROOT, "examples", "demo.brd")
        many = []
        for i in range(BOARDS):
            many.append(os.path.join(work, f"demo{i:04}.brd"))
            os.link(demo, many[-1])

        native = subprocess.run(
            [os.path.join(BUILD, "bin", "native_convert"), str(RUNS)], check=True, stdout=subprocess.PIPE
        ).stdout.decode()
        native_ms = float(native.split()[1])

        driver = start_browser(work)
        try:
            picker = driver.find_element(By.ID, "pick-files")
            page_ms = []
            # One board at a time, so that each run is alone in its worker; the first warms it up.
            for i in range(RUNS + 1):
                picker.send_keys(full)
                wait_rows(driver, i + 1)
            page_ms = [
                float(v)
                for v in driver.execute_script(
                    "return [...document.querySelectorAll('#rows .row')].map((tr) => tr.dataset.convertMs);"
                )[1:]
            ]
            if set(states(driver)) != {"converted"}:
                sys.exit("page_speed.py: the largest board did not convert in the page")
            driver.find_element(By.ID, "clear").click()

            dropped = thousand_at_once(driver, many, drop=True)
            driver.find_element(By.ID, "clear").click()
            picked = thousand_at_once(driver, many, drop=False)
            version = driver.capabilities.get("browserVersion", "?")
        finally:
            driver.quit()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    page_median = statistics.median(page_ms)
    ratio = page_median / native_ms
    verdict = lambda ok: "met" if ok else "MISSED"
    print(f"The page in headless Chromium {version} against the native conversion ({os.uname().machine}, {os.cpu_count()} CPUs)")
    print()
    print(f"largest board, conversion in memory (median of {RUNS}):")
    print(f"  native convert_board, memory reused: {native_ms:.3f} ms   ({native.strip()})")
    print(f"  the page's worker:                   {page_median:.3f} ms   (fastest {min(page_ms):.3f} ms)")
    if os.environ.get("VERBOSE"):
        print("  each run in the page:", " ".join(f"{v:.1f}" for v in page_ms))
    print(f"  ratio {ratio:.2f} (target at most 1.5: {verdict(ratio <= 1.5)})")
    print()
    for how, (all_in, tasks) in (("dropped", dropped), ("picked with the file input", picked)):
        longest = max(tasks, default=0.0)
        print(f"{BOARDS} demo boards {how} at once: every row in after {all_in:.2f} s")
        print(f"  long tasks of the main thread: {len(tasks)}, the longest {longest:.0f} ms", end="")
        print(f" (target below 100 ms: {verdict(longest < 100)})" if how == "dropped" else "")


if __name__ == "__main__":
    main()
