"""The flame graph: an SVG of the run's call stacks, each function a box as
wide as its instructions with what it called above it.  It opens as a
picture anywhere; in a browser its script (flame.js) zooms to a box on a
click, resets, searches, and shows a box's figures on hover."""
import html
import os
import zlib

# The geometry, in pixels.
WIDTH = 1200
ROW = 16
MARGIN = 10
# Boxes narrower than this, unzoomed, are left out.
THINNEST = 0.1
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flame.js")


def label(function):
    """A box's name: the function's, and its object's where a section's
    code or code outside any object has no name of its own."""
    if function.start is not None:
        return function.name
    return "%s (%s)" % (function.name, function.object_name)


def tree(stacks):
    """{function: [instructions, children]} from each stack's own
    instructions."""
    root = {}
    for stack, count in stacks.items():
        level = root
        for function in stack:
            node = level.setdefault(function, [0, {}])
            node[0] += count
            level = node[1]
    return root


def colour(name):
    h = zlib.crc32(name.encode())
    return "rgb(%d,%d,%d)" % (205 + h % 50, 80 + (h >> 8) % 130, 40 + (h >> 16) % 50)


def share(count, total):
    """A share of the run, to two places: a small function is not 0 %."""
    return "%.2f %%" % (100.0 * count / total)


def layout(stacks, total):
    """(name, object, instructions, first instruction, depth) of every box
    wide enough to draw; the root, all of the run, at depth 0."""
    scale = (WIDTH - 2 * MARGIN) / total
    boxes = [("all", "", total, 0, 0)]

    def lay(level, start, depth):
        for function, (count, children) in sorted(
                level.items(), key=lambda kv: (kv[0].name, kv[0].object_name)):
            if count * scale >= THINNEST:
                boxes.append((label(function), function.object_name, count, start, depth))
                lay(children, start, depth + 1)
            start += count

    lay(tree(stacks), 0, 1)
    return boxes


def box(name, obj, count, start, depth, total, top):
    scale = (WIDTH - 2 * MARGIN) / total
    x, width = MARGIN + start * scale, count * scale
    y = top - depth * ROW
    full = name if not obj else "%s (%s)" % (name, obj)
    tip = "%s: %s instructions, %s" % (full, "{:,}".format(count), share(count, total))
    chars = int((width - 4) / 6.5)
    shown = "" if chars < 3 else name if len(name) <= chars else name[:chars - 2] + ".."
    return ('<g class="f" data-name="%s" data-n="%d" data-start="%d" data-depth="%d">'
            '<title>%s</title><rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"/>'
            '<text x="%.1f" y="%d">%s</text></g>'
            % (html.escape(full), count, start, depth, html.escape(tip), x, y, width,
               ROW - 1, colour(name), x + 2, y + ROW - 4, html.escape(shown)))


STYLE = """
g.f rect { stroke: #fdfdf6; stroke-width: 0.5; }
g.f:hover rect { stroke: #000; }
g.f.match rect { fill: rgb(230,0,230); }
g.f.parent rect { opacity: 0.5; }
g.f, .button { cursor: pointer; }
"""


def svg(stacks, total, title):
    """The flame graph as SVG text."""
    total = total or 1
    boxes = layout(stacks, total)
    depth = max(b[4] for b in boxes)
    head_room = 2 * ROW + MARGIN
    height = head_room + (depth + 1) * ROW + 2 * ROW + MARGIN
    top = head_room + depth * ROW
    with open(SCRIPT) as f:
        script = f.read()
    foot = top + 2 * ROW + 4
    return "\n".join([
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
        'font-family="DejaVu Sans, sans-serif" font-size="11" data-width="%d" '
        'data-margin="%d" data-total="%d">' % (WIDTH, height, WIDTH, height, WIDTH, MARGIN,
                                                 total),
        "<style>%s</style>" % STYLE,
        '<rect width="100%" height="100%" fill="#fdfdf6"/>',
        '<text x="%d" y="%d" font-size="14">%s</text>' % (MARGIN, MARGIN + 12,
                                                          html.escape(title)),
        '<text id="reset" class="button" x="%d" y="%d" style="display:none">Reset zoom</text>'
        % (MARGIN, MARGIN + 12 + ROW),
        '<text id="search" class="button" x="%d" y="%d" text-anchor="end">Search</text>'
        % (WIDTH - MARGIN, MARGIN + 12),
        '<text id="details" x="%d" y="%d"> </text>' % (MARGIN, foot),
        '<text id="matched" x="%d" y="%d" text-anchor="end"></text>' % (WIDTH - MARGIN, foot),
    ] + [box(*b, total=total, top=top) for b in boxes] + [
        "<script><![CDATA[\n%s]]></script>" % script, "</svg>", ""])
