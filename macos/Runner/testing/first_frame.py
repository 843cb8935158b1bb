"""Tellurio started in a home of its own up to its first drawn frame, as the
scene graph logs it: the threaded GL loop's "frame rendered" line (not one
it skipped while the window was not ready to draw), or the software and
basic loops' "Frame rendered with", logged only for a frame drawn."""
import os
import subprocess
import time

RULES = "qt.scenegraph.renderloop.debug=true\nqt.scenegraph.time.renderloop.debug=true"


def first_frame(tellurio, home, extra=None, rules="", deadline=90, at_frame=None):
    """The lines logged up to the first frame's, and what at_frame(pid)
    returned, called at that line before the process is ended. extra: the
    variables set (None removes one)."""
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/.local/share", XDG_CACHE_HOME=home + "/.cache",
               XDG_CONFIG_HOME=home + "/.config", QT_QPA_PLATFORM="xcb", QT_LOGGING_RULES=RULES + rules)
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    app = subprocess.Popen([tellurio], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           errors="replace")
    log, skipped = [], False
    end = time.monotonic() + deadline
    try:
        for line in app.stdout:
            log.append(line)
            if time.monotonic() > end:
                break
            if "syncAndRender: start" in line:
                skipped = False
            if "skipping render" in line:
                skipped = True
            if "Frame rendered with '" in line or ("syncAndRender: frame rendered" in line and not skipped):
                return log, at_frame(app.pid) if at_frame else None
        raise AssertionError("no first frame in %d s:\n%s" % (deadline, "".join(log[-60:])))
    finally:
        app.kill()
        app.wait()
