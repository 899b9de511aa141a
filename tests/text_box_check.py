"""A text's box in kalpview's picture, as Chromium lays it out, against KiCad's box of the same text.

Usage: text_box_check.py KALP KALPVIEW WORK_DIR

Both programs anchor a text at the start of its baseline and turn it about
that point; only their fonts differ: the picture's monospace font advances
0.6 of the size a character and reaches 0.93 of it above the baseline and
0.23 below, KiCad's stroke font advances 0.4 to 1.8 of the size a character
(0.97 on average for capitals and digits) and its box reaches 1.7 of the size
above and half the stroke below. So the boxes are compared where the anchor
decides them, each relative to the anchor, in mil, y down as both draw it:

- the edge where the text starts lies within the stroke and a tenth of the
  size of each other;
- both boxes stand on the baseline: it crosses both, and more of each box
  lies above it than below;
- both run from the anchor the same way, KiCad's 0.5 to 2.5 times as long;
- at least half of the picture's box lies inside KiCad's.

A text centred on its anchor, turned the other way round or standing on the
wrong side of its baseline fails each of these. KiCad mirrors a text of a
bottom layer about its anchor, along the text, and the picture does not: such
a text's picture box is mirrored before it is compared. The texts are turned
every way on top and bottom layers, of a footprint too, whose turned texts
KiCad would otherwise keep upright, half a turn from where the file has them.
"""

import os
import subprocess
import sys

import pcbnew
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

NM_PER_MIL = 25400

# (text, size, direction, stroke width, layer): every quarter turn on the
# top and bottom silk and copper layers, of several sizes and strokes.
FREE_TEXTS = [
    (f"T{turns}L{layer}S{size}", size, turns, width, layer)
    for turns in range(4)
    for layer, size, width in ((7, 100, 10), (8, 60, 5), (1, 150, 0), (6, 40, 8))
]
# A component's designator, comment and a further text, on its top side.
COMPONENT = {"designator": ("U100", 60, 0, 10), "comment": ("74HC00", 50, 1, 8),
             "texts": [("REV A", 45, 3, 10), ("REV B", 45, 2, 10)]}


def trax_board():
    lines = ["PCB FILE 4", "COMP", COMPONENT["designator"][0], "DIP14   ", COMPONENT["comment"][0]]
    _, size, turns, width = COMPONENT["comment"]
    lines.append(f"1500 9000 {size} {turns} {width} 7")
    _, size, turns, width = COMPONENT["designator"]
    lines.append(f"1500 9400 {size} {turns} {width} 7")
    lines.append("1500 9200 1 1 2")
    for text, size, turns, width in COMPONENT["texts"]:
        lines += ["CS", f"2500 9200 {size} {turns} {width} 7", text]
    lines.append("ENDCOMP")
    for i, (text, size, turns, width, layer) in enumerate(FREE_TEXTS):
        lines += ["FS", f"{1000 + 1500 * (i % 4)} {1000 + 1500 * (i // 4)} {size} {turns} {width} {layer}", text]
    lines.append("ENDPCB")
    return "".join(line + "\r\n" for line in lines)


def picture_boxes(svg):
    """Each text of the picture: its quarter turns and its box relative to its anchor, as Chromium lays it out."""
    options = webdriver.ChromeOptions()
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get("file://" + os.path.abspath(svg))
        found = driver.execute_script(
            """return Array.from(document.querySelectorAll('#board text')).map(t => {
                 const b = t.getBBox(), r = /rotate\\(([-0-9.]+)/.exec(t.getAttribute('transform') || '');
                 return [t.textContent, +t.getAttribute('x'), +t.getAttribute('y'), r ? +r[1] : 0,
                         b.x, b.y, b.width, b.height];
               });"""
        )
    finally:
        driver.quit()
    boxes = {}
    for text, x, y, degrees, bx, by, bw, bh in found:
        # The box in the text's own space (the start of its baseline at the
        # origin), turned clockwise about it as the picture turns it.
        left, top, right, bottom = bx - x, by - y, bx + bw - x, by + bh - y
        boxes[text] = turned((left, top, right, bottom), round(degrees / 90) % 4)
    return boxes


def turned(box, quarters):
    """A box in a text's own space (x along the text, y down), turned clockwise by quarter turns, y down."""
    left, top, right, bottom = box
    for _ in range(quarters):
        # Clockwise on a y-down picture: (x, y) -> (-y, x).
        left, top, right, bottom = -bottom, left, -top, right
    return left, top, right, bottom


def kicad_boxes(path):
    """Each text of the KiCad board: its box relative to its position, in mil, y down."""
    kb = pcbnew.LoadBoard(path)
    texts = [t for t in kb.GetDrawings() if isinstance(t, pcbnew.PCB_TEXT)]
    for fp in kb.GetFootprints():
        texts += [fp.Reference(), fp.Value()] + [g for g in fp.GraphicalItems() if isinstance(g, pcbnew.FP_TEXT)]
    boxes = {}
    for t in texts:
        b, p = t.GetBoundingBox(), t.GetTextPos()
        boxes[t.GetText()] = (tuple((v - o) / NM_PER_MIL for v, o in ((b.GetLeft(), p.x), (b.GetTop(), p.y),
                                                                     (b.GetRight(), p.x), (b.GetBottom(), p.y))),
                              t.IsMirrored())
    return boxes


def area(box):
    return max(0.0, box[2] - box[0]) * max(0.0, box[3] - box[1])


def compare(text, size, turns, width, picture, kicad, mirrored):
    """The faults of one text's two boxes."""
    # Both boxes into the text's own space: along the text to the right, its top upward (y down).
    own_picture = turned(picture, (4 - turns) % 4)
    own_kicad = turned(kicad, (4 - turns) % 4)
    if mirrored:
        # KiCad's text runs the other way along its baseline.
        own_kicad = (-own_kicad[2], own_kicad[1], -own_kicad[0], own_kicad[3])
    faults = []
    start_gap = abs(own_picture[0] - own_kicad[0])
    if start_gap > width + size / 10:
        faults.append(f"the text starts {start_gap:.1f} mil apart")
    for name, (left, top, right, bottom) in (("picture", own_picture), ("KiCad", own_kicad)):
        if not (top < 0 < bottom or top < 0 <= bottom + width):
            faults.append(f"the {name}'s box does not stand on the baseline ({top:.1f} to {bottom:.1f})")
        elif -top <= max(bottom, 0):
            faults.append(f"the {name}'s box lies below the baseline ({top:.1f} to {bottom:.1f})")
        if right <= 0 or left < -(width + size / 10):
            faults.append(f"the {name}'s box does not run along the text from its start ({left:.1f} to {right:.1f})")
    ratio = (own_kicad[2] - own_kicad[0]) / max(own_picture[2] - own_picture[0], 1e-9)
    if not 0.5 <= ratio <= 2.5:
        faults.append(f"KiCad's text is {ratio:.2f} times as long as the picture's")
    inside = (max(own_picture[0], own_kicad[0]), max(own_picture[1], own_kicad[1]),
              min(own_picture[2], own_kicad[2]), min(own_picture[3], own_kicad[3]))
    share = area(inside) / max(area(own_picture), 1e-9)
    if share < 0.5:
        faults.append(f"only {share:.0%} of the picture's box lies inside KiCad's")
    return [f"{text}: {f} (picture {fmt(picture)}, KiCad {fmt(kicad)})" for f in faults]


def fmt(box):
    return "(" + " ".join(f"{v:.1f}" for v in box) + ")"


def main():
    kalp, kalpview, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    trax = os.path.join(work, "texts.pcb")
    with open(trax, "w", newline="") as f:
        f.write(trax_board())
    kicad, svg = os.path.join(work, "texts.kicad_pcb"), os.path.join(work, "texts.svg")
    for path in (kicad, svg):
        if os.path.exists(path):
            os.remove(path)
    subprocess.run([kalp, "--to=kicad", trax, kicad], check=True)
    subprocess.run([kalpview, trax, svg], check=True, stdout=subprocess.DEVNULL)
    pictures, kicads = picture_boxes(svg), kicad_boxes(kicad)
    wanted = [(t, s, d, w, layer in (6, 8)) for t, s, d, w, layer in FREE_TEXTS]
    wanted += [(t, s, d, w, False) for t, s, d, w in [COMPONENT["designator"], COMPONENT["comment"], *COMPONENT["texts"]]]
    faults = []
    for text, size, turns, width, bottom in wanted:
        if text not in pictures or text not in kicads:
            faults.append(f"{text}: missing from the {'picture' if text not in pictures else 'KiCad board'}")
            continue
        box, mirrored = kicads[text]
        if mirrored != bottom:
            faults.append(f"{text}: KiCad {'mirrors' if mirrored else 'does not mirror'} it")
        faults += compare(text, size, turns, width, pictures[text], box, mirrored)
    for f in faults:
        print(f)
    print(f"{len(wanted)} texts compared between the picture (Chromium) and KiCad {pcbnew.Version()}, "
          f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
