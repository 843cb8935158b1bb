"""Tellurio's first two starts in a new home, on a real X server with GL
(Xvfb, software GL, chosen outright: without it the window would take Qt
Quick's software scene graph), in a private session: the first draws its first frame
while the GL warm-up compiles its draws, linking Qt's programs from their
source and keeping them in Qt's program cache; the second finds every
program of its first frame in that cache and links none.

    first_frame_cache_test.py TELLURIO
"""
import os
import sys
import tempfile

from first_frame import first_frame

TELLURIO = sys.argv[1]
DEADLINE = 90  # seconds for a first frame: a loaded machine starts slowly


def first_frame_cache(home):
    """One start in that home up to its first drawn frame: the lines of
    Qt's program cache logged before it."""
    log, _ = first_frame(TELLURIO, home, {"QSG_RHI_BACKEND": "opengl"}, rules="\nqt.opengl.diskcache.debug=true",
                         deadline=DEADLINE)
    return [line for line in log if "qt.opengl.diskcache" in line]


def count(lines, what):
    return sum(what in line for line in lines)


def main():
    with tempfile.TemporaryDirectory(dir=os.environ["HOME"]) as home:
        first = first_frame_cache(home)
        saved = count(first, "Saving program binary")
        assert saved >= 1, "the first start kept no program:\n" + "".join(first)
        programs = os.listdir(home + "/.cache")
        assert any(p.startswith("qtshadercache-") for p in programs), programs

        second = first_frame_cache(home)
        assert count(second, "Saving program binary") == 0, "the second start linked again:\n" + "".join(second)
        taken = count(second, "received from cache")
        # Every program the first start linked, and the ones it made again
        # from those.
        assert taken >= saved, "%d programs taken from the cache, %d kept:\n%s" % (taken, saved, "".join(second))
    print("first frame cache: ok (%d programs kept, %d taken)" % (saved, taken))


if __name__ == "__main__":
    main()
