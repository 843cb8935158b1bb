"""Whether the window manager of this X display shows windows yet."""
import subprocess
import time


def wm_named():
    """The window manager has taken the screen: a window mapped before that
    is never managed (nor shown to xdotool as visible)."""
    return subprocess.run(["wmctrl", "-m"], capture_output=True).returncode == 0


def wait_until_wm_shows_windows(deadline):
    """openbox names itself (wmctrl -m) before it has read its settings and
    entered its event loop; a map request that reaches it in between waits
    in its queue until some later event wakes it, so a window could stay
    unmapped for good. Ready once a probe window is shown. A root property
    changed on every poll wakes openbox should the probe's own request have
    arrived in that interval. Call once wm_named() holds."""
    probe = subprocess.Popen(["xmessage", "-name", "wm-probe", "probe"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + deadline
        polls = 0
        while probe.poll() is None:
            polls += 1
            subprocess.run(["xprop", "-root", "-f", "_KALVENTO_WM_PROBE", "32c", "-set", "_KALVENTO_WM_PROBE",
                            str(polls)], check=True)
            if subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "wm-probe"],
                              capture_output=True, text=True).stdout.split():
                return
            if time.monotonic() > end:
                raise AssertionError("timed out waiting for the window manager to show a window")
            time.sleep(0.1)
        raise AssertionError("the probe window ended (%s)" % probe.returncode)
    finally:
        probe.kill()
        probe.wait()


def start_wm():
    """openbox, once it has the screen and shows windows. Seen
    once to end at its start on a loaded machine: started again then."""
    for attempt in range(2):
        wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not wm_named():
            if wm.poll() is not None or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        else:
            try:
                wait_until_wm_shows_windows(60)
            except AssertionError:
                wm.terminate()
                wm.wait()
                raise
            return wm
        wm.terminate()
        wm.wait()
        print("openbox ended or did not take the screen (exit %s)" % wm.returncode)
    raise AssertionError("openbox did not take the screen")
