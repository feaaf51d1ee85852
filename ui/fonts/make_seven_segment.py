#!/usr/bin/python3
"""Writes the read-out's seven-segment TrueType font ("7-Segment").

    /usr/bin/python3 ui/fonts/make_seven_segment.py ui/fonts/SevenSegment.ttf

Needs fontTools (Debian's python3-fonttools). The output is committed, so building the program does not
need fontTools; tests/ui regenerates it and compares bytes to catch a stale copy.
Metrics: 1024 units per em, ascent 864, descent 192, no line gap; digits, minus and space advance 480,
the colon 180, so "00:00:00:00" is about 385 px wide at 90 px.
"""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

UNITS_PER_EM = 1024
ASCENT = 864
DESCENT = 192
DIGIT_ADVANCE = 480
COLON_ADVANCE = 180

# Segment layout inside a digit cell: outer box LEFT..RIGHT x BOTTOM..TOP, bar thickness 2 * HALF.
LEFT, RIGHT, BOTTOM, TOP = 60, 420, 0, 740
MIDDLE = (BOTTOM + TOP) // 2
HALF = 36
GAP = 8

SEGMENTS_OF = {
    "0": "abcdef", "1": "bc", "2": "abdeg", "3": "abcdg", "4": "bcfg",
    "5": "acdfg", "6": "acdefg", "7": "abc", "8": "abcdefg", "9": "abcdfg",
    "-": "g",
    # Letters as a seven-segment display can show them; several are approximations.
    "A": "abcefg", "B": "cdefg", "C": "adef", "D": "bcdeg", "E": "adefg", "F": "aefg",
    "G": "acdef", "H": "bcefg", "I": "ef", "J": "bcde", "K": "acefg", "L": "def", "M": "abcef",
    "N": "ceg", "O": "abcdef", "P": "abefg", "Q": "abcfg", "R": "eg", "S": "acdfg", "T": "defg",
    "U": "bcdef", "V": "cde", "W": "bdfg", "X": "bcefg", "Y": "bcdfg", "Z": "abdeg",
}


def horizontal(y):
    xa, xb = LEFT + HALF, RIGHT - HALF
    return [(xa + GAP, y), (xa + GAP + HALF, y + HALF), (xb - GAP - HALF, y + HALF),
            (xb - GAP, y), (xb - GAP - HALF, y - HALF), (xa + GAP + HALF, y - HALF)]


def vertical(x, ya, yb):
    return [(x, ya + GAP), (x + HALF, ya + GAP + HALF), (x + HALF, yb - GAP - HALF),
            (x, yb - GAP), (x - HALF, yb - GAP - HALF), (x - HALF, ya + GAP + HALF)]


SEGMENT_SHAPES = {
    "a": horizontal(TOP - HALF),
    "b": vertical(RIGHT - HALF, MIDDLE, TOP - HALF),
    "c": vertical(RIGHT - HALF, BOTTOM + HALF, MIDDLE),
    "d": horizontal(BOTTOM + HALF),
    "e": vertical(LEFT + HALF, BOTTOM + HALF, MIDDLE),
    "f": vertical(LEFT + HALF, MIDDLE, TOP - HALF),
    "g": horizontal(MIDDLE),
}


def square(cx, cy):
    return [(cx - HALF, cy - HALF), (cx - HALF, cy + HALF), (cx + HALF, cy + HALF), (cx + HALF, cy - HALF)]


def clockwise(points):
    # TrueType fills clockwise outer contours (y up): negative shoelace area.
    area = sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]))
    return points if area < 0 else list(reversed(points))


def draw(contours):
    pen = TTGlyphPen(None)
    for contour in contours:
        points = clockwise(contour)
        pen.moveTo(points[0])
        for point in points[1:]:
            pen.lineTo(point)
        pen.closePath()
    return pen.glyph()


def glyph_name(char):
    return {"-": "minus", ":": "colon", " ": "space"}.get(char, "digit%s" % char if char.isdigit() else char)


def build(path):
    glyphs = {".notdef": draw([[(LEFT, BOTTOM), (LEFT, TOP), (RIGHT, TOP), (RIGHT, BOTTOM)]]),
              "space": draw([]),
              "colon": draw([square(COLON_ADVANCE // 2, MIDDLE - 170), square(COLON_ADVANCE // 2, MIDDLE + 170)])}
    advances = {".notdef": DIGIT_ADVANCE, "space": DIGIT_ADVANCE, "colon": COLON_ADVANCE}
    cmap = {ord(" "): "space", ord(":"): "colon"}
    for char, segments in SEGMENTS_OF.items():
        name = glyph_name(char)
        glyphs[name] = draw([SEGMENT_SHAPES[s] for s in segments])
        advances[name] = DIGIT_ADVANCE
        cmap[ord(char)] = name
        if char.isalpha():
            cmap[ord(char.lower())] = name
    cmap[0x2212] = "minus"  # the typographic minus sign shows like the hyphen

    order = [".notdef"] + sorted(n for n in glyphs if n != ".notdef")
    builder = FontBuilder(UNITS_PER_EM, isTTF=True)
    builder.setupGlyphOrder(order)
    builder.setupCharacterMap(cmap)
    builder.setupGlyf({n: glyphs[n] for n in order})
    metrics = {}
    for name in order:
        glyph = builder.font["glyf"][name]
        metrics[name] = (advances[name], getattr(glyph, "xMin", 0))
    builder.setupHorizontalMetrics(metrics)
    builder.setupHorizontalHeader(ascent=ASCENT, descent=-DESCENT, lineGap=0)
    builder.setupNameTable({"familyName": "7-Segment", "styleName": "Regular",
                            "copyright": "Made for TessalineConnector; free to use, change and embed.",
                            "uniqueFontIdentifier": "7-Segment Regular 1.0", "version": "Version 1.000"})
    builder.setupOS2(sTypoAscender=ASCENT, sTypoDescender=-DESCENT, sTypoLineGap=0,
                     usWinAscent=ASCENT, usWinDescent=DESCENT, fsType=0, achVendID="NONE",
                     sxHeight=MIDDLE, sCapHeight=TOP)
    builder.setupPost()
    # Fixed dates keep the output byte-for-byte reproducible.
    builder.font["head"].created = builder.font["head"].modified = 0x7C259DC0  # 2001-01-01
    builder.save(path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_seven_segment.py OUTPUT.ttf")
    build(sys.argv[1])
