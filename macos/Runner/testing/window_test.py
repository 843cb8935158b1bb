"""Tellurio's window on a real X server with a window manager, in a private
session (private_session.sh): it shows once the app has started; without a
tray Ctrl+W and the hot key minimise it (5 s minimised, it stops drawing until
it is raised again), the window manager's close opens the
close dialog, a hot key without modifiers is never grabbed; a second start
brings the window back and ends at once; SIGTERM runs the app's exit and the
process ends. Then again under a system tray (trayer): Ctrl+W hides the
window and the tray menu's "Show" brings it back. Writes screenshots.

    window_test.py TELLURIO SCREENSHOT_DIR
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time

from wm_probe import wait_until_wm_shows_windows, wm_named

TELLURIO, SHOTS = sys.argv[1], sys.argv[2]
DEADLINE = 90  # seconds, for each wait: a loaded machine starts slowly
KEY_K, KEY_L = 0x0E, 0x0F  # USB HID usages
WM = None  # the window manager, once started


def wait_for(what, predicate, deadline=DEADLINE, app=None):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what + ("\n" + app.log() if app else ""))


def visible_windows(app):
    """The app's main window, shown now. Only this process's: the X server
    may not yet have taken away the windows of the copy that ran before."""
    found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(app.proc.pid),
                            "--name", "^Tellurio$"], capture_output=True, text=True)
    return found.stdout.split()


def app_windows(app):
    """The app's windows shown now, its menus included."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.proc.pid)],
                           capture_output=True, text=True)
    return found.stdout.split()


def write_settings():
    """Two hot keys: Ctrl+Alt+K shows or hides the window, a bare L would start."""
    home = os.path.join(os.environ["XDG_DATA_HOME"], "com.kalvento.macos.divid1")
    os.makedirs(home, exist_ok=True)
    config = {"hotKeyActions": [
        {"action": "view", "key": KEY_K, "modifiers": ["control", "alt"]},
        {"action": "start", "key": KEY_L, "modifiers": []},
    ]}
    path = os.path.join(home, "shared_preferences.json")
    with open(path, "w") as f:
        json.dump({"config": json.dumps(config)}, f)
    os.chmod(path, 0o600)


class App:
    def __init__(self, env):
        self.lines = []
        self.proc = subprocess.Popen([TELLURIO], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, start_new_session=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def logged(self, text):
        return any(text in line for line in self.lines)

    def ended_with(self, text):
        return any(line.endswith(text) for line in self.lines)

    def count_ending(self, text):
        return sum(1 for line in self.lines if line.endswith(text))

    def count(self, text):
        return sum(1 for line in self.lines if text in line)

    def log(self):
        return "\n".join(self.lines)

    def ended(self):
        """How the process ended, with all it wrote."""
        self.reader.join(10)
        return "Tellurio ended (status %s):\n%s" % (self.proc.returncode, self.log())

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def shot(name):
    path = os.path.join(SHOTS, name)
    subprocess.run(["import", "-window", "root", path], check=True)
    print("screenshot", path)


def key(window, keys):
    subprocess.run(["xdotool", "windowactivate", "--sync", window], check=False)
    subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True)


def x_windows():
    """What the X server holds, for a window that never showed."""
    out = []
    for cmd in (["wmctrl", "-l"], ["xdotool", "search", "--name", "Tellurio"], ["xwininfo", "-root", "-tree"]):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            out.append("$ %s (exit %d)\n%s%s" % (" ".join(cmd), r.returncode, r.stdout[-4000:], r.stderr[-1000:]))
        except (OSError, subprocess.TimeoutExpired) as e:
            out.append("$ %s: %s" % (" ".join(cmd), e))
    for window in subprocess.run(["xdotool", "search", "--name", "Tellurio"], capture_output=True,
                                 text=True).stdout.split():
        try:
            info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, timeout=10).stdout
        except (OSError, subprocess.TimeoutExpired) as e:
            info = "Map State: %s" % e
        out.append("%s: %s" % (window, " ".join(l.strip() for l in info.splitlines() if "Map State" in l)))
        try:
            props = subprocess.run(["xprop", "-id", window, "WM_STATE", "WM_HINTS", "_NET_WM_STATE",
                                    "_NET_WM_WINDOW_TYPE", "WM_TRANSIENT_FOR"],
                                   capture_output=True, text=True, timeout=10).stdout
        except (OSError, subprocess.TimeoutExpired) as e:
            props = str(e)
        out.append(props)
    out.append("window manager: " + ("running" if WM and WM.poll() is None else "ended"))
    if WM and WM.poll() is None:
        # A window manager that never takes a map request leaves the window unmapped.
        try:
            with open("/proc/%d/stat" % WM.pid) as f:
                out.append("window manager state: " + f.read().split(") ", 1)[1].split()[0])
            with open("/proc/%d/wchan" % WM.pid) as f:
                out.append("window manager waits in: " + f.read())
        except OSError as e:
            out.append("window manager state: %s" % e)
    try:
        with open(os.path.join(os.environ["HOME"], "openbox.log")) as f:
            out.append("window manager's log:\n" + f.read()[-2000:])
    except OSError as e:
        out.append("window manager's log: %s" % e)
    return "\n".join(out)


def started(app):
    try:
        wait_for("the window", lambda: visible_windows(app) or app.proc.poll() is not None, app=app)
    except AssertionError as e:
        raise AssertionError("%s\n%s" % (e, x_windows())) from None
    assert app.proc.poll() is None, app.ended()
    # Logged before the window shows, but read through the reader thread.
    wait_for("the start logged", lambda: app.logged("startup stage=ui_started"), app=app)
    # The state attached: the managers and the core's connection are there.
    wait_for("the hot keys", lambda: app.logged("hot key grabbed") or app.proc.poll() is not None)
    time.sleep(1)  # the first frames after mapping


def without_tray(env):
    app = App(env)
    try:
        started(app)
        shot("tellurio-window.png")
        # Only the key with modifiers was grabbed: a bare key stays the desktop's.
        assert app.count("hot key grabbed") == 1, app.log()
        assert app.logged("hot key grabbed: usage=%d modifiers=2" % KEY_K), app.log()

        # The window manager's close: the close dialog, whose barrier dismisses it.
        window = visible_windows(app)[0]
        subprocess.run(["wmctrl", "-c", "Tellurio"], check=True)
        wait_for("the close dialog", lambda: app.logged("close dialog"))
        time.sleep(0.5)
        shot("tellurio-close-dialog.png")
        subprocess.run(["xdotool", "mousemove", "--window", window, "8", "8", "click", "1"], check=True)
        time.sleep(0.5)
        assert visible_windows(app), "dismissing the close dialog took the window away"

        # Ctrl+W: no dialog, and with no tray to come back from, minimised.
        key(window, "ctrl+w")
        wait_for("the window minimised by Ctrl+W", lambda: not visible_windows(app))
        assert app.count("close dialog") == 1, app.log()
        # The app logs before it minimises, but its lines reach this script
        # through a reader thread that a loaded machine holds back.
        wait_for("the minimise logged", lambda: app.logged("no tray: the window is minimised"), app=app)
        # Minimised for 5 s, it stops drawing.
        wait_for("the rendering paused", lambda: app.ended_with("[APP] pause"), 30)

        # A second start brings it back and ends at once.
        second = subprocess.run([TELLURIO], env=env, capture_output=True, text=True, timeout=DEADLINE)
        assert second.returncode == 0, second.stderr
        assert "arguments handed over" in second.stderr, second.stderr
        wait_for("the window raised again", lambda: visible_windows(app))
        wait_for("the rendering resumed", lambda: app.ended_with("[APP] resume"), 30)
        assert app.count_ending("[APP] pause") == 1, app.log()

        # The system-wide hot key reaches the app whichever window has the focus.
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+alt+k"], check=True)
        wait_for("the window away by the hot key", lambda: not visible_windows(app))

        # SIGTERM: handed to the app, whose exit sequence ends the process.
        app.proc.send_signal(signal.SIGTERM)
        wait_for("the termination request", lambda: app.logged("termination requested"))
        wait_for("the exit", lambda: app.proc.poll() is not None)
        assert app.proc.returncode == 0, "exit status %d\n" % app.proc.returncode + app.log()
        wait_for("the exit sequence logged", lambda: app.logged("safe_exit stage=complete"), app=app)
        assert app.logged("safe_exit stage=begin"), app.log()
    finally:
        app.kill()


def tray_icon_position():
    """The middle of the first icon in trayer's panel, in root coordinates."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                           capture_output=True, text=True).stdout.split()
    assert found, "no trayer window"
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]],
                              capture_output=True, text=True, check=True).stdout
    g = dict(line.split("=", 1) for line in geometry.split())
    return int(g["X"]) + 12, int(g["Y"]) + int(g["HEIGHT"]) // 2


def with_tray(env):
    tray = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "left", "--widthtype", "pixel",
                             "--width", "120", "--height", "24", "--transparent", "false"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = None
    try:
        # The tray takes its selection before it shows its panel.
        wait_for("the tray", lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                                                    capture_output=True, text=True).stdout.split())
        app = App(env)
        started(app)
        window = visible_windows(app)[0]
        key(window, "ctrl+w")
        wait_for("the window hidden to the tray", lambda: not visible_windows(app))
        assert not app.logged("no tray: the window is minimised"), app.log()
        shot("tellurio-tray.png")

        # The tray's menu: its first item shows the window again. The icon in
        # the tray is a window of the app's too: the menu is the window the
        # click adds. Keys sent before it opens are lost.
        x, y = tray_icon_position()
        before = set(app_windows(app))
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "3"], check=True)
        wait_for("the tray menu", lambda: set(app_windows(app)) - before, app=app)
        time.sleep(0.5)  # its first frame
        shot("tellurio-tray-menu.png")
        subprocess.run(["xdotool", "key", "Down", "Return"], check=True)
        wait_for("the window shown from the tray menu", lambda: visible_windows(app), app=app)
        print("ok")
    finally:
        if app:
            app.kill()
        tray.terminate()
        tray.wait()


def start_wm():
    """openbox, once it has the screen; its output is kept for a failure."""
    global WM
    log = open(os.path.join(os.environ["HOME"], "openbox.log"), "w+")
    WM = subprocess.Popen(["openbox"], stdout=log, stderr=subprocess.STDOUT)
    wait_for("the window manager", lambda: wm_named() or WM.poll() is not None)
    if WM.poll() is None:
        wait_until_wm_shows_windows(DEADLINE)
        return None
    log.seek(0)
    return "openbox ended (%s): %s" % (WM.returncode, log.read()[-2000:])


def main():
    os.makedirs(SHOTS, exist_ok=True)
    write_settings()
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", LIBGL_ALWAYS_SOFTWARE="1")
    try:
        # Seen once to end at its start on a loaded machine: started again.
        failed = start_wm()
        if failed:
            print(failed)
            failed = start_wm()
        assert not failed, failed
        without_tray(env)
        with_tray(env)
    finally:
        if WM:
            WM.terminate()
            WM.wait()


if __name__ == "__main__":
    main()
