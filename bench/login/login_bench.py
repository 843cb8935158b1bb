"""The sign-in's figures against baselines in the same run (see CMakeLists.txt):

  cold start   kv_e2e's launch to the login page's first frame, against
               the qml runtime's launch to an empty window's first frame
               (<= 1.5x); qmlscene's, the figure of earlier runs, beside it
  sign-in      the press on 登录 to the home shell's first frame, against the
               requests the sign-in made (read from the stand-in's log)
               made again by curl, one process each (<= 1.5x + one frame)

    login_bench.py KV_E2E [runs [other builds' kv_e2e...]]

Other builds' cold starts are timed in the same alternating rounds (each
with its own core beside it), for a change measured under the same load.
"""
import json
import os
import secrets
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KV_E2E = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
OTHERS = [os.path.abspath(p) for p in sys.argv[3:]]
HOME = os.environ["HOME"]
sys.path.insert(0, os.path.join(ROOT, "macos/Runner/testing"))
from wm_probe import start_wm  # noqa: E402
FRAME_MS = 1000.0 / 60
EMPTY_WINDOW = os.path.join(HERE, "FirstFrame.qml")
QML = "/usr/lib/qt6/bin/qml"
QMLSCENE = "/usr/lib/qt6/bin/qmlscene"


def timed_line(cmd, env, marker, limit=120, linger=0):
    """Milliseconds from the launch to the first output line holding marker, and the line.
    With linger, the program runs on that many seconds after the line."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    found = None
    try:
        for line in proc.stdout:
            if marker in line:
                found = (1000 * (time.monotonic() - start), line.strip())
                break
            if "kv_e2e: FAIL" in line:
                raise AssertionError(line.strip())
            if time.monotonic() - start > limit:
                break
        if found and linger:
            try:
                proc.wait(timeout=linger)
            except subprocess.TimeoutExpired:
                pass
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    if not found:
        raise AssertionError("no %r from %s" % (marker, cmd[0]))
    return found


def control(info, method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(info["control"] + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=20) as r:
        return json.load(r)


def replay(info, requests, email, password):
    """The same requests by curl, one process each; milliseconds in all."""
    token = None
    start = time.monotonic()
    for method, path, root in requests:
        cmd = ["curl", "-sS", "--fail-with-body", "--cacert", info["ca"], "-X", method, root + path]
        if method == "POST" and path.endswith("/sessions"):
            cmd += ["-H", "Content-Type: application/json", "--data",
                    json.dumps({"email": email, "password": password})]
        elif token:
            cmd += ["-H", "Authorization: Bearer " + token]
        out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
        if path.endswith("/sessions"):
            token = json.loads(out)["data"]["session"]["access_token"]
    return 1000 * (time.monotonic() - start)


def main():
    wm = start_wm()
    state = os.path.join(HOME, "standin")
    standin = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "testing/standin/standin.py"), "--state", state],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        info_path = os.path.join(state, "standin.json")
        while not os.path.exists(info_path):
            time.sleep(0.1)
        info = json.load(open(info_path))
        email, password = "bench@example.test", "Bench-" + secrets.token_hex(6)
        control(info, "POST", "/__ctl/accounts", {"email": email, "password": password})
        env = dict(os.environ, KALVENTO_STANDIN_INFO=info_path, KV_E2E_SHOTS=HOME, KV_E2E_SECRETS=os.path.join(HOME, "s"),
                   KV_E2E_EMAIL=email, KV_E2E_PASSWORD=password, QT_QPA_PLATFORM="xcb", LANG="zh_CN.UTF-8")
        # One start of each first, running on for a few seconds as any real
        # session does: the core's files, the app's database and the GL
        # driver's shader cache exist from then on (a process that ends at
        # its first frame leaves the cache's last writes undone).
        for program in [KV_E2E] + OTHERS:
            timed_line([program], dict(env, KV_E2E_STEP="bench-start", KV_E2E_LINGER="3000"), "kv_e2e: first-frame",
                       linger=10)
        for viewer in (QML, QMLSCENE):
            timed_line([viewer, EMPTY_WINDOW], env, "first-frame", linger=3)
        # Alternating, so that a change in the machine's load reaches them all.
        app, qml, scene = [], [], []
        others = [[] for _ in OTHERS]
        for _ in range(RUNS):
            app.append(timed_line([KV_E2E], dict(env, KV_E2E_STEP="bench-start"), "kv_e2e: first-frame")[0])
            for program, times in zip(OTHERS, others):
                times.append(timed_line([program], dict(env, KV_E2E_STEP="bench-start"), "kv_e2e: first-frame")[0])
            qml.append(timed_line([QML, EMPTY_WINDOW], env, "first-frame")[0])
            scene.append(timed_line([QMLSCENE, EMPTY_WINDOW], env, "first-frame")[0])
        a, q, sc = statistics.median(app), statistics.median(qml), statistics.median(scene)
        print("cold start to the first frame: login page %.0f ms, qml runtime's empty window %.0f ms, "
              "ratio %.2f (target <= 1.5); qmlscene's %.0f ms, ratio %.2f" % (a, q, a / q, sc, a / sc))
        for program, times in zip(OTHERS, others):
            o = statistics.median(times)
            print("  %s: %.0f ms, ratio %.2f; this build against it %.2f" % (program, o, o / q, a / o))

        logins, curls, signed_in = [], [], []
        for _ in range(RUNS):
            _, line = timed_line([KV_E2E], dict(env, KV_E2E_STEP="bench-login"), "kv_e2e: login-ms")
            parts = line.split()
            ms, since, active = float(parts[2]), float(parts[4]), float(parts[6])
            log = control(info, "GET", "/__ctl/log")["log"]
            # The sign-in's own requests: the home shell's come after it.
            done = since + active / 1000
            requests = [(e["method"], e["path"], "https://%s" % next(
                r for r in info["roots"] if r.split("//")[1].split(":")[0] == e["root"]).split("//")[1])
                        for e in log if since <= e["time"] <= done]
            logins.append(ms)
            signed_in.append(active)
            curls.append(replay(info, requests, email, password))
        names = ", ".join("%s %s" % (m, p.split("/api/client/v1")[-1]) for m, p, _ in requests)
        li, cu = statistics.median(logins), statistics.median(curls)
        print("sign-in to the home shell: %.0f ms; the same %d requests by curl (%s) %.0f ms; "
              "ratio %.2f, %.2f with one frame added to curl (target <= 1.5)"
              % (li, len(requests), names, cu, li / cu, li / (cu + FRAME_MS)))
        print("  of which the service's answer: %.0f ms" % statistics.median(signed_in))
    finally:
        os.killpg(standin.pid, signal.SIGTERM)
        standin.wait()
        wm.terminate()


if __name__ == "__main__":
    main()
