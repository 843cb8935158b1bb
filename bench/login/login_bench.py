"""The sign-in's figures against baselines in the same run (see CMakeLists.txt):

  cold start   kv_e2e's launch to the login page's first frame, against
               qmlscene's launch to an empty window's first frame (<= 1.5x)
  sign-in      the press on 登录 to the home shell's first frame, against the
               requests the sign-in made (read from the stand-in's log)
               made again by curl, one process each (<= 1.5x + one frame)

    login_bench.py KV_E2E [runs]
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
HOME = os.environ["HOME"]
FRAME_MS = 1000.0 / 60


def timed_line(cmd, env, marker, limit=120):
    """Milliseconds from the launch to the first output line holding marker, and the line."""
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
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        # One start first: the core's files and the app's database exist from then on.
        timed_line([KV_E2E], dict(env, KV_E2E_STEP="bench-start"), "kv_e2e: first-frame")
        app, qml = [], []
        for _ in range(RUNS):
            app.append(timed_line([KV_E2E], dict(env, KV_E2E_STEP="bench-start"), "kv_e2e: first-frame")[0])
            qml.append(timed_line(["/usr/lib/qt6/bin/qmlscene", os.path.join(HERE, "FirstFrame.qml")], env,
                                  "first-frame")[0])
        a, q = statistics.median(app), statistics.median(qml)
        print("cold start to the first frame: login page %.0f ms, qmlscene empty window %.0f ms, "
              "ratio %.2f (target <= 1.5)" % (a, q, a / q))

        logins, curls, signed_in = [], [], []
        for _ in range(RUNS):
            _, line = timed_line([KV_E2E], dict(env, KV_E2E_STEP="bench-login"), "kv_e2e: login-ms")
            parts = line.split()
            ms, since = float(parts[2]), float(parts[4])
            log = control(info, "GET", "/__ctl/log")["log"]
            done = since + ms / 1000 + 0.5
            requests = [(e["method"], e["path"], "https://%s" % next(
                r for r in info["roots"] if r.split("//")[1].split(":")[0] == e["root"]).split("//")[1])
                        for e in log if since <= e["time"] <= done]
            logins.append(ms)
            signed_in.append(float(parts[6]))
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
