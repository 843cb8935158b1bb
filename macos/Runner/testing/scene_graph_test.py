"""Which scene graph Tellurio's window draws with, on a real X server
without a GPU (Xvfb: GLX, no DRI) in a private session: Qt Quick's software
one, with no GL library or driver loaded up to its first frame, unless the
user chose a backend or a GL library outright, which Tellurio keeps.

    scene_graph_test.py TELLURIO
"""
import os
import sys
import tempfile

from first_frame import first_frame

TELLURIO = sys.argv[1]
DEADLINE = 90  # seconds for a first frame: a loaded machine starts slowly
SOFTWARE_FRAME = "Frame rendered with 'software' renderloop"
GL_FRAME = "syncAndRender: frame rendered"
# The user's own choices, none of them set unless a row sets it.
CHOICES = ("QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QMLSCENE_DEVICE", "LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER")


def mapped(pid):
    """The GL the process has loaded: Mesa's GLX client and its driver (the
    dispatch library, libGLX, is Qt's own and linked anyway)."""
    with open("/proc/%d/maps" % pid) as f:
        names = {line.split()[-1].rsplit("/", 1)[-1] for line in f if "/" in line}
    return sorted(n for n in names if n.startswith("libGLX_") or n.endswith("_dri.so"))


def main():
    # Each row: what the user set, the frame expected, whether GL is loaded.
    cases = [
        ({}, SOFTWARE_FRAME, False),
        ({"LIBGL_ALWAYS_SOFTWARE": "1"}, SOFTWARE_FRAME, False),
        ({"GALLIUM_DRIVER": "llvmpipe"}, SOFTWARE_FRAME, False),
        ({"QSG_RHI_BACKEND": "opengl"}, GL_FRAME, True),
        ({"QT_QUICK_BACKEND": "rhi"}, GL_FRAME, True),
    ]
    failures = []
    for extra, frame, gl in cases:
        with tempfile.TemporaryDirectory(dir=os.environ["HOME"]) as home:
            log, libraries = first_frame(TELLURIO, home, dict(dict.fromkeys(CHOICES), **extra), deadline=DEADLINE,
                                         at_frame=mapped)
            line = log[-1]
        if frame not in line:
            failures.append("%s: the first frame was %r, not %r" % (extra, line.strip(), frame))
        if bool(libraries) != gl:
            failures.append("%s: GL libraries at the first frame: %s" % (extra, libraries or "none"))
        print("%s: %s; GL mapped: %s" % (extra or "as it is", line.strip().split(": ", 1)[-1], libraries or "none"))
    if failures:
        sys.exit("\n".join(failures))
    print("scene graph: ok (%d rows)" % len(cases))


if __name__ == "__main__":
    main()
