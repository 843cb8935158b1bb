"""The real app's CPU with its 1 Hz ticks, against the same app idle: kv_e2e
(Tellurio with a driver) signs in with the demo account of scripts/run,
connects as a local proxy and counts the app process's CPU (utime + stime of
all its threads) over the same time idle and connected, with the window on
the dashboard (the live traffic drawn) and, with --minimised, minimised.
Two app runs: without a tray (bench/connect: connected against idle, target
<= 1.1x), then under trayer with the speed in the tray's title (bench/managers:
that run's connected CPU against the first's, target <= 1.1x).

    xvfb-run -a -s "-screen 0 1600x1000x24" macos/Runner/testing/private_session.sh \\
      /usr/bin/python3 bench/connect/ticks_bench.py build/bench/macos/kv_e2e [seconds] [--minimised]
      [--plain | --tray]
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KV_E2E = os.path.abspath(sys.argv[1])
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 600
MINIMISED = "--minimised" in sys.argv
# One of the two runs alone (the other may run at the same time in a session of its own).
RUNS = [r for r, flag in (("plain", "--plain"), ("tray", "--tray")) if flag in sys.argv] or ["plain", "tray"]
HOME = os.environ["HOME"]

# kv_e2e.py's stand-in and nodes, as the E2E test starts them.
sys.argv = [sys.argv[0], KV_E2E, os.path.join(ROOT, "testing/standin/standin.py"), HOME]
sys.path.insert(0, os.path.join(ROOT, "macos/Runner/testing"))
import kv_e2e  # noqa: E402


def run(env, tray):
    """The figures of one app run: {phase: (app CPU s, core CPU s)}."""
    trayer = None
    if tray:
        trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                   "--width", "120"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    limit = 4 * SECONDS + 240
    out = {}
    proc = subprocess.Popen([KV_E2E], env=dict(env, KV_E2E_STEP="bench-ticks", KV_E2E_TICK_SECONDS=str(SECONDS),
                                                KV_E2E_TICK_MINIMISED="1" if MINIMISED else "0"),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        start = time.monotonic()
        for line in proc.stdout:
            if line.startswith("kv_e2e: ticks "):
                print(("tray: " if tray else "no tray: ") + line.strip(), flush=True)
                words = line.split()
                if words[2] != "samples":
                    out[words[2]] = (float(words[8]), float(words[10]))
            if "kv_e2e: FAIL" in line:
                raise AssertionError(line.strip())
            if "kv_e2e: step passed" in line or time.monotonic() - start > limit:
                break
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        if trayer:
            trayer.terminate()
            trayer.wait()
    return out


def main():
    wm = kv_e2e.start_wm()
    standin, nodes = None, []
    try:
        standin, info = kv_e2e.start_standin()
        nodes, node_env = kv_e2e.start_nodes(info)
        env = dict(os.environ, KALVENTO_STANDIN_INFO=info, KV_E2E_SHOTS=HOME, KV_E2E_SECRETS=os.path.join(HOME, "s"),
                   QT_QPA_PLATFORM="xcb", LIBGL_ALWAYS_SOFTWARE="1", LANG="zh_CN.UTF-8", LANGUAGE="zh_CN",
                   **node_env)
        plain = run(env, False) if "plain" in RUNS else None
        tray = run(env, True) if "tray" in RUNS else None
        if plain:
            idle, ticking = plain["idle-shown"][0], plain["connected-shown"][0]
            print("bench/connect: app CPU over %d s, window shown: idle %.3f s, connected with ticks %.3f s, "
                  "ratio %.2f (target <= 1.1)" % (SECONDS, idle, ticking, ticking / idle if idle else 0))
            if MINIMISED:
                idle, ticking = plain["idle-minimised"][0], plain["connected-minimised"][0]
                print("  minimised: idle %.3f s, connected %.3f s, ratio %.2f"
                      % (idle, ticking, ticking / idle if idle else 0))
        if plain and tray:
            base, titled = plain["connected-shown"][0], tray["connected-shown"][0]
            print("bench/managers: app CPU over %d s connected, window shown: no tray %.3f s, tray with the title "
                  "%.3f s, ratio %.2f (target <= 1.1)" % (SECONDS, base, titled, titled / base if base else 0))
    finally:
        kv_e2e.stop_all(nodes, standin, wm)


if __name__ == "__main__":
    main()
