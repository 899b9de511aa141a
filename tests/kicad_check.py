#!/usr/bin/python3
"""KiCad's own program judges kalp's KiCad boards.

kicad_check.py DIR COUNT: runs $KICAD_BOARDS DIR COUNT, which writes pairs of
TRAX files and KiCad boards, then loads every KiCad board with KiCad's pcbnew
and holds what KiCad reads against the TRAX file, read here on its own:
counts, every position and size in KiCad's nanometres, pad shapes, drills
and layers; then KiCad saves the board and reads it again.
"""

import os
import re
import subprocess
import sys
import tempfile

import pcbnew

NM_PER_MIL = 25400
REACH_NM = 1518485687
MARGIN_NM = 10_000_000
SHEETS = [("A4", 297, 210), ("A3", 420, 297), ("A2", 594, 420), ("A1", 841, 594), ("A0", 1189, 841)]

LAYERS = {1: "F.Cu", 2: "In1.Cu", 3: "In2.Cu", 4: "In3.Cu", 5: "In4.Cu", 6: "B.Cu", 7: "F.Silkscreen",
          8: "B.Silkscreen", 9: "In5.Cu", 10: "In6.Cu", 11: "Edge.Cuts", 12: "User.1"}
COPPER = {1, 2, 3, 4, 5, 6, 9, 10}
BOTTOM = {6, 8}


# The TRAX file, read here without kalp's reader.
def read_trax(path):
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")
    assert lines[0] == b"PCB FILE 4", path
    board = {"comps": [], "texts": [], "tracks": [], "vias": []}
    i = 1

    def nums():
        nonlocal i
        v = [int(x) for x in lines[i].split()]
        i += 1
        return v

    def text():
        nonlocal i
        t = lines[i]
        i += 1
        return b"" if t == b"*?*" else t

    def string():
        x, y, size, d, width, lay = nums()
        return {"xy": (x, y), "size": size, "dir": d, "width": width, "lay": lay}

    while lines[i] != b"ENDPCB":
        tag = lines[i]
        i += 1
        if tag == b"COMP":
            c = {"designator": text(), "pattern": text(), "comment": text()}
            c["comment_at"] = string()
            c["designator_at"] = string()
            c["ref"] = tuple(nums()[:2])
            c["texts"], c["outline"], c["pads"] = [], [], []
            while lines[i] != b"ENDCOMP":
                tag = lines[i]
                i += 1
                if tag == b"CS":
                    s = string()
                    s["chars"] = text()
                    c["texts"].append(s)
                elif tag == b"CT":
                    c["outline"].append(nums())
                elif tag == b"CP":
                    x, y, w, h, shape, drill, _, lay = nums()
                    c["pads"].append({"xy": (x, y), "size": (w, h), "shape": shape, "drill": drill, "lay": lay,
                                      "name": lines[i]})
                    i += 1
                else:
                    raise AssertionError(tag)
            i += 1
            board["comps"].append(c)
        elif tag == b"FS":
            s = string()
            s["chars"] = text()
            board["texts"].append(s)
        elif tag == b"FT":
            board["tracks"].append(nums())
        elif tag == b"FV":
            board["vias"].append(nums())
        else:
            raise AssertionError(tag)
    return board


def layer_name(item):
    return pcbnew.BOARD.GetStandardLayerName(item.GetLayer())


def line_width(mils):
    """A drawing's line of width 0 is 0.0001 mm wide: KiCad would draw 0 as 0.1 mm."""
    return mils * NM_PER_MIL if mils else 100


def kicad_text(chars):
    """The characters KiCad shows for TRAX text bytes."""
    return "".join("\ufffd" if b < 0x20 or b == 0x7F else bytes([b]).decode("cp437") for b in chars)


def toward_zero(a, b):
    return abs(a) // b if a >= 0 else -(abs(a) // b)


def placement(board):
    """The sheet and the shift of the board, by the rule of the man page, in nm."""
    box = []

    def take(x, y, hx=0, hy=0):
        box.append((x * NM_PER_MIL - hx * NM_PER_MIL // 2, y * NM_PER_MIL - hy * NM_PER_MIL // 2))
        box.append((x * NM_PER_MIL + hx * NM_PER_MIL // 2, y * NM_PER_MIL + hy * NM_PER_MIL // 2))

    for c in board["comps"]:
        take(*c["ref"])
        take(*c["designator_at"]["xy"])
        take(*c["comment_at"]["xy"])
        for s in c["texts"]:
            take(*s["xy"])
        for x1, y1, x2, y2, w, _ in c["outline"]:
            take(x1, y1, w, w)
            take(x2, y2, w, w)
        for p in c["pads"]:
            take(*p["xy"], *p["size"])
    for s in board["texts"]:
        take(*s["xy"])
    for x1, y1, x2, y2, w, _ in board["tracks"]:
        take(x1, y1, w, w)
        take(x2, y2, w, w)
    for x, y, r, _ in board["vias"]:
        take(x, y, r, r)
    if not box:
        box = [(0, 0)]
    min_x, max_x = min(p[0] for p in box), max(p[0] for p in box)
    min_y, max_y = min(p[1] for p in box), max(p[1] for p in box)
    w, h = max_x - min_x + 2 * MARGIN_NM, max_y - min_y + 2 * MARGIN_NM
    sheet = None
    for name, long_mm, short_mm in SHEETS:
        if w <= long_mm * 10**6 and h <= short_mm * 10**6:
            sheet = (name, False)
        elif w <= short_mm * 10**6 and h <= long_mm * 10**6:
            sheet = (name, True)
        if sheet:
            break
    if max_x - min_x + MARGIN_NM <= REACH_NM and max_y - min_y + MARGIN_NM <= REACH_NM:
        shift = (MARGIN_NM - min_x, MARGIN_NM + max_y)
    else:
        # Centred: the centre's 0.0001 mm below or at the exact middle.
        shift = (-toward_zero(min_x + max_x, 200) * 100, toward_zero(min_y + max_y, 200) * 100)
    return sheet, shift


class Check:
    def __init__(self, name):
        self.name = name
        self.faults = []

    def eq(self, what, want, got):
        if want == got or len(self.faults) >= 20:
            return
        if isinstance(want, list) and isinstance(got, list) and len(want) == len(got):
            # The first item that differs, not the whole list.
            want, got = next((w, g) for w, g in zip(want, got) if w != g)
        self.faults.append(f"{self.name}: {what}: want {want!r}, KiCad has {got!r}")


def check_board(path_trax, path_kicad, check, full=True):
    board = read_trax(path_trax)
    sheet, (sx, sy) = placement(board)
    pt = lambda x, y: (x * NM_PER_MIL + sx, sy - y * NM_PER_MIL)
    kb = pcbnew.LoadBoard(path_kicad)

    counts = kicad_counts(kb)
    want_counts = {
        "footprints": len(board["comps"]),
        "pads": sum(len(c["pads"]) for c in board["comps"]),
        "segments": sum(1 for t in board["tracks"] if t[5] in COPPER),
        "vias": len(board["vias"]),
        "texts": len(board["texts"]),
        "edge lines": sum(1 for t in board["tracks"] if t[5] == 11),
        "other lines": sum(1 for t in board["tracks"] if t[5] not in COPPER and t[5] != 11),
        "footprint lines": sum(len(c["outline"]) for c in board["comps"]),
        "footprint texts": sum(2 + len(c["texts"]) for c in board["comps"]),
    }
    check.eq("counts", want_counts, counts)
    if not full:
        return kb, counts

    def text_tuple(s, chars):
        return (kicad_text(chars), pt(*s["xy"]), s["size"] * NM_PER_MIL, s["width"] * NM_PER_MIL,
                [0, 2700, 1800, 900][s["dir"] & 3], s["lay"] in BOTTOM, LAYERS[s["lay"]])

    def kicad_text_tuple(t):
        return (t.GetText(), tuple(t.GetTextPos()), t.GetTextSize().x, t.GetTextThickness(), int(t.GetTextAngle()),
                t.IsMirrored(), layer_name(t), t.GetHorizJustify(), t.GetVertJustify())

    left_bottom = (pcbnew.GR_TEXT_HJUSTIFY_LEFT, pcbnew.GR_TEXT_VJUSTIFY_BOTTOM)
    check.eq("free texts", sorted(text_tuple(s, s["chars"]) + left_bottom for s in board["texts"]),
             sorted(kicad_text_tuple(t) for t in kb.GetDrawings() if isinstance(t, pcbnew.PCB_TEXT)))
    want_lines = sorted((pt(x1, y1), pt(x2, y2), line_width(w), LAYERS[l])
                        for x1, y1, x2, y2, w, l in board["tracks"] if l not in COPPER)
    check.eq("board lines", want_lines,
             sorted((tuple(d.GetStart()), tuple(d.GetEnd()), d.GetWidth(), layer_name(d))
                    for d in kb.GetDrawings() if isinstance(d, pcbnew.PCB_SHAPE)))
    want_tracks = sorted((pt(x1, y1), pt(x2, y2), w * NM_PER_MIL, LAYERS[l])
                         for x1, y1, x2, y2, w, l in board["tracks"] if l in COPPER)
    tracks = [t for t in kb.GetTracks() if not isinstance(t, pcbnew.PCB_VIA)]
    check.eq("segments", want_tracks,
             sorted((tuple(t.GetStart()), tuple(t.GetEnd()), t.GetWidth(), layer_name(t)) for t in tracks))
    # A via without a drill gets half its size, at least 1 mil.
    want_vias = sorted((pt(x, y), r * NM_PER_MIL, d * NM_PER_MIL if d else max(r * NM_PER_MIL // 2, NM_PER_MIL))
                       for x, y, r, d in board["vias"])
    vias = [t for t in kb.GetTracks() if isinstance(t, pcbnew.PCB_VIA)]
    check.eq("vias", want_vias, sorted((tuple(v.GetPosition()), v.GetWidth(), v.GetDrillValue()) for v in vias))
    for v in vias:
        check.eq("via layers", ("F.Cu", "B.Cu"), (pcbnew.BOARD.GetStandardLayerName(v.TopLayer()),
                                                    pcbnew.BOARD.GetStandardLayerName(v.BottomLayer())))

    want_fps, got_fps = [], []
    for c in board["comps"]:
        bottom = c["designator_at"]["lay"] in (6, 8)
        texts = sorted(fp_text(t) for t in [text_tuple(c["designator_at"], c["designator"]) + ("reference",),
                                            text_tuple(c["comment_at"], c["comment"]) + ("value",)] +
                       [text_tuple(s, s["chars"]) + ("user",) for s in c["texts"]])
        lines = sorted((pt(x1, y1), pt(x2, y2), line_width(w), LAYERS[l]) for x1, y1, x2, y2, w, l in c["outline"])
        pads = sorted(pad_tuple(p, pt) for p in c["pads"])
        pattern = kicad_text(c["pattern"].rstrip(b" "))
        want_fps.append(("kalp:" + "".join("_" if ch in '"\\/:<>' else ch for ch in pattern), "B.Cu" if bottom else "F.Cu",
                         texts, lines, pads))
    for fp in kb.GetFootprints():
        kinds = {pcbnew.FP_TEXT.TEXT_is_REFERENCE: "reference", pcbnew.FP_TEXT.TEXT_is_VALUE: "value",
                 pcbnew.FP_TEXT.TEXT_is_DIVERS: "user"}
        texts = [fp.Reference(), fp.Value()] + [g for g in fp.GraphicalItems() if isinstance(g, pcbnew.FP_TEXT)]
        texts = sorted(kicad_text_tuple(t)[:7] + (kinds[t.GetType()],) for t in texts)
        for t in [fp.Reference(), fp.Value()] + [g for g in fp.GraphicalItems() if isinstance(g, pcbnew.FP_TEXT)]:
            check.eq("footprint text justification", left_bottom, (t.GetHorizJustify(), t.GetVertJustify()))
        lines = sorted((tuple(g.GetStart()), tuple(g.GetEnd()), g.GetWidth(), layer_name(g))
                       for g in fp.GraphicalItems() if isinstance(g, pcbnew.FP_SHAPE))
        pads = sorted(kicad_pad_tuple(p) for p in fp.Pads())
        got_fps.append((str(fp.GetFPIDAsString()), layer_name(fp), texts, lines, pads))
    check.eq("footprints", sorted(want_fps), sorted(got_fps))
    check_reach(kb, check)
    check_text_boxes(kb, check)
    return kb, counts


def check_text_boxes(kb, check):
    """A text starts at its anchor and stands on it, turned about it, as the viewer draws it.

    The box that KiCad draws a top text in has its corner at the anchor (within
    the stroke) and lies along and above the text as it is turned: for a quarter
    turn clockwise it runs down from the anchor and to the right of it. A bottom
    text is mirrored about its anchor, as KiCad shows bottom texts.
    """
    for t in kb.GetDrawings():
        if not isinstance(t, pcbnew.PCB_TEXT) or t.IsMirrored() or not t.GetText() or t.GetTextSize().x == 0:
            continue
        # The stroke's own width around the corner; KiCad draws a width of 0 an eighth of the size wide.
        b, (x, y) = t.GetBoundingBox(), t.GetTextPos()
        slack = t.GetTextThickness() + t.GetTextSize().x // 8 + 1
        corner = {0: (b.GetLeft(), b.GetBottom()), 2700: (b.GetLeft(), b.GetTop()),
                  1800: (b.GetRight(), b.GetTop()), 900: (b.GetRight(), b.GetBottom())}[int(t.GetTextAngle())]
        if abs(corner[0] - x) > slack or abs(corner[1] - y) > slack:
            check.eq("text box corner at the anchor", (x, y), corner)





def fp_text(t):
    """KiCad reads the old "%R" and "%V" of a footprint's texts as its variables."""
    return (t[0].replace("%R", "${REFERENCE}").replace("%V", "${VALUE}"),) + t[1:]


def pad_tuple(p, pt):
    w, h = p["size"]
    shape = {1: "circle" if w == h else "oval", 2: "rect", 3: "chamfered", 4: "roundrect"}.get(p["shape"], "rect")
    drill = p["drill"] * NM_PER_MIL
    if p["drill"] == 0 and p["lay"] == 13:
        drill = max(min(w, h) * NM_PER_MIL // 2, NM_PER_MIL)
    if drill:
        layers = "*.Cu *.Mask"
    elif p["lay"] in (1, 6):
        side = "F" if p["lay"] == 1 else "B"
        layers = f"{side}.Cu {side}.Mask {side}.Paste"
    else:
        layers = LAYERS[p["lay"]]
    name = kicad_text(p["name"].rstrip(b" \0"))
    # A pad without copper is an aperture pad in KiCad, which has no number.
    if not drill and p["lay"] not in COPPER:
        name = ""
    return (name, pt(*p["xy"]), (w * NM_PER_MIL, h * NM_PER_MIL), shape, drill, "thru_hole" if drill else "smd", layers)


def kicad_pad_tuple(p):
    shape = {pcbnew.PAD_SHAPE_CIRCLE: "circle", pcbnew.PAD_SHAPE_OVAL: "oval", pcbnew.PAD_SHAPE_RECT: "rect",
             pcbnew.PAD_SHAPE_ROUNDRECT: "roundrect", pcbnew.PAD_SHAPE_CHAMFERED_RECT: "chamfered"}[p.GetShape()]
    if shape == "roundrect":
        assert abs(p.GetRoundRectRadiusRatio() - 0.25) < 1e-9
    if shape == "chamfered":
        assert abs(p.GetChamferRectRatio() - 0.2929) < 1e-9 and p.GetChamferPositions() == 15
        assert p.GetRoundRectRadiusRatio() == 0
    drill = p.GetDrillSize()
    assert drill.x == drill.y
    ids = set(p.GetLayerSet().Seq())
    if ids == set(range(pcbnew.F_Cu, pcbnew.B_Cu + 1)) | {pcbnew.F_Mask, pcbnew.B_Mask}:
        layers = "*.Cu *.Mask"
    else:
        layers = " ".join(sorted(pcbnew.BOARD.GetStandardLayerName(l) for l in ids))
    kind = {pcbnew.PAD_ATTRIB_PTH: "thru_hole", pcbnew.PAD_ATTRIB_SMD: "smd"}[p.GetAttribute()]
    return (p.GetNumber(), tuple(p.GetPosition()), tuple(p.GetSize()), shape, drill.x, kind, layers)


def check_reach(kb, check):
    """Every footprint lies within KiCad's reach (its items are held to the TRAX numbers above)."""
    for fp in kb.GetFootprints():
        for v in fp.GetPosition():
            if abs(v) > REACH_NM:
                check.eq("footprint within reach", REACH_NM, v)


def kicad_counts(kb):
    drawings = list(kb.GetDrawings())
    shapes = [d for d in drawings if isinstance(d, pcbnew.PCB_SHAPE)]
    fps = list(kb.GetFootprints())
    return {
        "footprints": len(fps),
        "pads": len(kb.GetPads()),
        "segments": sum(1 for t in kb.GetTracks() if not isinstance(t, pcbnew.PCB_VIA)),
        "vias": sum(1 for t in kb.GetTracks() if isinstance(t, pcbnew.PCB_VIA)),
        "texts": sum(1 for d in drawings if isinstance(d, pcbnew.PCB_TEXT)),
        "edge lines": sum(1 for d in shapes if layer_name(d) == "Edge.Cuts"),
        "other lines": sum(1 for d in shapes if layer_name(d) != "Edge.Cuts"),
        "footprint lines": sum(1 for fp in fps for g in fp.GraphicalItems() if isinstance(g, pcbnew.FP_SHAPE)),
        "footprint texts": sum(2 + sum(1 for g in fp.GraphicalItems() if isinstance(g, pcbnew.FP_TEXT))
                               for fp in fps),
    }


def pad_line(x, y, w, shape, drill, lay, name):
    return f"CP\r\n{x} {y} {w} {w} {shape} {drill} 1 {lay}\r\n{name:<12}\r\n"


def board(pads, tracks=(), vias=()):
    """A TRAX file of one component U1 with the pads (x, y, size, drill, layer, name), free tracks and vias."""
    text = "PCB FILE 4\r\nCOMP\r\nU1\r\nTEST    \r\n\r\n0 0 50 0 10 7\r\n0 0 50 0 10 7\r\n0 0 1 1 2\r\n"
    for x, y, w, drill, lay, name in pads:
        text += pad_line(x, y, w, 1, drill, lay, name)
    text += "ENDCOMP\r\n"
    for x1, y1, x2, y2, w, lay in tracks:
        text += f"FT\r\n{x1} {y1} {x2} {y2} {w} {lay}\r\n"
    for x, y, r, d in vias:
        text += f"FV\r\n{x} {y} {r} {d}\r\n"
    return text + "ENDPCB\r\n"


# Small boards with the nets expected by hand: the groups of pads that share
# a net, the tracks without one, and how many connections KiCad's ratsnest
# finds missing, with the reason.
NET_CASES = [
    ("track-ends-in-pads", board([(1000, 1000, 60, 30, 13, "A"), (2000, 1000, 60, 30, 13, "B")],
                                 [(1010, 1000, 1990, 1000, 10, 1)]),
     [{"A", "B"}], 0, 0, "the track's ends lie in both pads"),
    ("track-crosses-pad", board([(1000, 1000, 60, 30, 13, "A"), (2000, 1000, 60, 30, 13, "B"),
                                 (1500, 1000, 60, 30, 13, "C")], [(1000, 1000, 2000, 1000, 10, 1)]),
     [{"A", "B", "C"}], 0, 0, "KiCad joins a pad that a track crosses too"),
    ("tracks-touch-by-width", board([(1000, 1000, 30, 15, 13, "A"), (2500, 1020, 30, 15, 13, "B")],
                                    [(1000, 1000, 2000, 1000, 20, 1), (2500, 1020, 1500, 1020, 20, 1)]),
     [{"A", "B"}], 0, 1, "KiCad joins tracks only where an end lies on the other: A and B unjoined"),
    ("via-joins-sides", board([(1000, 1000, 60, 0, 1, "A"), (3000, 1000, 60, 0, 6, "B")],
                              [(1000, 1000, 2000, 1000, 10, 1), (2000, 1000, 3000, 1000, 10, 6)],
                              [(2000, 1000, 40, 20)]),
     [{"A", "B"}], 0, 0, "the via is on both sides"),
    ("through-pad-joins-sides", board([(1000, 1000, 60, 0, 1, "A"), (2000, 1000, 60, 30, 13, "T"),
                                       (3000, 1000, 60, 0, 6, "B")],
                                      [(1000, 1000, 2000, 1000, 10, 1), (2000, 1000, 3000, 1000, 10, 6)]),
     [{"A", "T", "B"}], 0, 0, "a drilled pad is on both sides"),
    ("smd-pad-does-not", board([(1000, 1000, 60, 0, 1, "A"), (2000, 1000, 60, 0, 1, "S"),
                                (3000, 1000, 60, 0, 6, "B")],
                               [(1000, 1000, 2000, 1000, 10, 1), (2000, 1000, 3000, 1000, 10, 6)]),
     [{"A", "S"}, {"B"}], 0, 0, "an SMD pad is on its own side only"),
    ("copper-touching-nothing", board([(1000, 1000, 60, 30, 13, "P")], [(2000, 2000, 3000, 2000, 10, 1)],
                                      [(4000, 4000, 40, 20)]),
     [{"P"}], 1, 0, "the track and the via stay without a net"),
]


def check_net_cases(out_dir, faults):
    paths = []
    for name, text, *_ in NET_CASES:
        path = os.path.join(out_dir, "nets-" + name + ".pcb")
        with open(path, "w", newline="") as f:
            f.write(text)
        paths.append(path)
    subprocess.run([os.environ["KICAD_BOARDS"], out_dir, "0"] + paths, check=True)
    for (name, _, groups, netless_tracks, unconnected, why), path in zip(NET_CASES, paths):
        check = Check("nets-" + name)
        kb = pcbnew.LoadBoard(path[:-4] + ".kicad_pcb")
        by_net = {}
        for p in kb.GetPads():
            by_net.setdefault(p.GetNetCode(), set()).add(p.GetNumber())
        check.eq("pads by net", sorted(map(sorted, groups)), sorted(sorted(g) for g in by_net.values()))
        check.eq("no pad without a net", False, 0 in by_net)
        # Each net is named after its first pad.
        names = [str(n) for n in kb.GetNetsByName().keys()]
        check.eq("net names", sorted(["", *(f"Net-(U1-Pad{min(g, key=lambda n: pad_order(name, n))})"
                                             for g in groups)]), sorted(str(n) for n in names))
        check.eq("tracks without a net", netless_tracks,
                 sum(1 for t in kb.GetTracks() if not isinstance(t, pcbnew.PCB_VIA) and t.GetNetCode() == 0))
        kb.BuildConnectivity()
        check.eq("unconnected (" + why + ")", unconnected, kb.GetConnectivity().GetUnconnectedCount())
        shorts, _ = drc(kb, os.path.join(out_dir, "nets-" + name + ".rpt"))
        check.eq("shorts", [], shorts)
        faults += check.faults


def pad_order(case, pad_name):
    """A pad's place in its case's file."""
    text = next(t for n, t, *_ in NET_CASES if n == case)
    return text.index(f"\r\n{pad_name:<12}\r\n")


def drc(kb, report):
    """KiCad's design-rule check: the shorts between two nets it finds, and whether it calls the outline malformed."""
    pcbnew.WriteDRCReport(kb, report, pcbnew.EDA_UNITS_MILLIMETRES, True)
    with open(report, encoding="utf-8", errors="replace") as f:
        text = f.read()
    shorts = []
    for block in re.split(r"\n(?=\[)", text):
        if block.startswith("[shorting_items]") or (block.startswith("[clearance]") and "actual 0.0000 mm" in block):
            # Copper of two nets (or of a net and of none) that touch; a text on copper has no net.
            items = re.findall(r"^    @\([^)]*\): (.*)$", block, re.M)
            nets = [re.search(r"\[([^\]]*)\]", i) for i in items]
            if len(nets) == 2 and all(nets) and nets[0].group(1) != nets[1].group(1):
                shorts.append(block.strip())
    return shorts, "[invalid_outline]" in text


def main():
    out_dir, count = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    subprocess.run([os.environ["KICAD_BOARDS"], out_dir, count], check=True)
    with open(os.path.join(out_dir, "boards.txt")) as f:
        names = [n for n in f.read().split("\n") if n and not n.startswith("#")]
    # Every kind of board is there: the demo, the largest, the test boards, the edges, the generated ones.
    for must in ("demo", "max", "valid-demo", "valid-rich", "kicad-layers", "kicad-reach", "kicad-sheet", "generated-1"):
        assert must in names, must
    assert sum(n.startswith("generated-") for n in names) == int(count)
    faults = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            check = Check(name)
            kb, counts = check_board(os.path.join(out_dir, name + ".pcb"), os.path.join(out_dir, name + ".kicad_pcb"),
                                     check)
            # KiCad saves the board again and reads back what it saved.
            saved = os.path.join(tmp, name + ".kicad_pcb")
            assert pcbnew.SaveBoard(saved, kb), name
            check.eq("counts after saving", counts, kicad_counts(pcbnew.LoadBoard(saved)))
            # The sheet as KiCad saves it.
            with open(saved, encoding="utf-8") as f:
                paper = next(l.strip() for l in f if l.strip().startswith("(paper "))
            sheet = placement(read_trax(os.path.join(out_dir, name + ".pcb")))[0]
            if sheet:
                check.eq("sheet", f'(paper "{sheet[0]}"' + (' portrait)' if sheet[1] else ')'), paper)
            else:
                check.eq("sheet", "User", paper.split()[1].strip('"'))
            faults += check.faults
    # KiCad's check on every board but the largest (minutes and gigabytes there).
    malformed = shorted = 0
    drc_boards = [n for n in names if n != "max"]
    for name in drc_boards:
        kb = pcbnew.LoadBoard(os.path.join(out_dir, name + ".kicad_pcb"))
        shorts, bad_outline = drc(kb, os.path.join(out_dir, name + ".rpt"))
        malformed += bad_outline
        shorted += bool(shorts)
        if shorts:
            faults.append(f"{name}: KiCad finds copper of two nets touching: {shorts[0]}")
    print(f"KiCad's check on {len(drc_boards)} boards: copper of two nets touching on {shorted}; "
          f"malformed outline on {malformed} (their edges are open)")
    check_net_cases(out_dir, faults)
    for f in faults:
        print(f)
    print(f"{len(names)} boards checked by KiCad {pcbnew.Version()}, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
