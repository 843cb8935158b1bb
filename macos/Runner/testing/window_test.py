"""Tellurio's window on a real X server: it shows once the app has started,
a SIGTERM is handed to the app while the process stays, and a second start
brings the minimised window back and ends at once. Run inside Xvfb and a private
session (private_session.sh); writes a screenshot of the screen.

    window_test.py TELLURIO SCREENSHOT_DIR
"""
import os
import signal
import subprocess
import sys
import threading
import time

TELLURIO, SHOTS = sys.argv[1], sys.argv[2]
DEADLINE = 90  # seconds, for each wait: a loaded machine starts slowly


def wait_for(what, predicate, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def visible_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tellurio$"],
                           capture_output=True, text=True)
    return found.stdout.split()


def main():
    os.makedirs(SHOTS, exist_ok=True)
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", LIBGL_ALWAYS_SOFTWARE="1")
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = subprocess.Popen([TELLURIO], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           text=True, start_new_session=True)
    lines = []

    def read():
        for line in app.stderr:
            lines.append(line.rstrip("\n"))
    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def logged(text):
        return any(text in line for line in lines)
    try:
        wait_for("the window", lambda: visible_windows() or app.poll() is not None)
        assert app.poll() is None, "Tellurio ended:\n" + "\n".join(lines)
        assert logged("startup stage=ui_started"), "\n".join(lines)
        time.sleep(1)  # the first frames after mapping
        shot = os.path.join(SHOTS, "tellurio-window.png")
        subprocess.run(["import", "-window", "root", shot], check=True)
        print("screenshot", shot)

        app.send_signal(signal.SIGTERM)
        wait_for("the termination request", lambda: logged("termination requested"))
        time.sleep(0.5)
        assert app.poll() is None, "SIGTERM ended the process"

        # Off the screen the way a user takes it off: minimised.
        window = visible_windows()[0]
        subprocess.run(["xdotool", "windowminimize", "--sync", window], check=True)
        wait_for("the window minimised", lambda: not visible_windows())
        second = subprocess.run([TELLURIO], env=env, capture_output=True, text=True, timeout=DEADLINE)
        assert second.returncode == 0, second.stderr
        assert "arguments handed over" in second.stderr, second.stderr
        wait_for("the window raised again", visible_windows)
        assert app.poll() is None
        print("ok")
    finally:
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGKILL)
        app.wait()
        wm.terminate()
        wm.wait()


if __name__ == "__main__":
    main()
