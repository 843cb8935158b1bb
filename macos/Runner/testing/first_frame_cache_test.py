"""Tellurio's first two starts in a new home, on a real X server with GL
(Xvfb, software GL, chosen outright: without it the window would take Qt
Quick's software scene graph), in a private session: the first draws its first frame
while the GL warm-up compiles its draws, linking Qt's programs from their
source and keeping them in Qt's program cache; the second finds every
program of its first frame in that cache and links none.

    first_frame_cache_test.py TELLURIO
"""
import os
import subprocess
import sys
import tempfile
import time

TELLURIO = sys.argv[1]
DEADLINE = 90  # seconds for a first frame: a loaded machine starts slowly


def first_frame(home):
    """One start in that home up to its first drawn frame: the lines of
    Qt's program cache logged before it. The process is ended then."""
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache",
               XDG_CONFIG_HOME=home + "/.config", QT_QPA_PLATFORM="xcb", QSG_RHI_BACKEND="opengl",
               QT_LOGGING_RULES="qt.scenegraph.renderloop.debug=true\n"
                                "qt.scenegraph.time.renderloop.debug=true\n"
                                "qt.opengl.diskcache.debug=true")
    app = subprocess.Popen([TELLURIO], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           errors="replace")
    cache, log, skipped = [], [], False
    end = time.monotonic() + DEADLINE
    try:
        for line in app.stdout:
            log.append(line)
            if time.monotonic() > end:
                break
            # A frame skipped while the window was not ready to draw is none.
            if "syncAndRender: start" in line:
                skipped = False
            if "skipping render" in line:
                skipped = True
            if "qt.opengl.diskcache" in line:
                cache.append(line)
            if "syncAndRender: frame rendered" in line and not skipped:
                return cache
        raise AssertionError("no first frame in %d s:\n%s" % (DEADLINE, "".join(log[-60:])))
    finally:
        app.kill()
        app.wait()


def count(lines, what):
    return sum(what in line for line in lines)


def main():
    with tempfile.TemporaryDirectory(dir=os.environ["HOME"]) as home:
        first = first_frame(home)
        saved = count(first, "Saving program binary")
        assert saved >= 1, "the first start kept no program:\n" + "".join(first)
        programs = os.listdir(home + "/.cache")
        assert any(p.startswith("qtshadercache-") for p in programs), programs

        second = first_frame(home)
        assert count(second, "Saving program binary") == 0, "the second start linked again:\n" + "".join(second)
        taken = count(second, "received from cache")
        # Every program the first start linked, and the ones it made again
        # from those.
        assert taken >= saved, "%d programs taken from the cache, %d kept:\n%s" % (taken, saved, "".join(second))
    print("first frame cache: ok (%d programs kept, %d taken)" % (saved, taken))


if __name__ == "__main__":
    main()
