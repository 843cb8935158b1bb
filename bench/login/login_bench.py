"""The sign-in's figures against baselines in the same run (see CMakeLists.txt):

  cold start   kv_e2e's launch to the login page's first frame, against
               the qml runtime's launch to an empty window's first frame
               (<= 1.5x); qmlscene's, the figure of earlier runs, beside it
  sign-in      the press on 登录 to the home shell's first frame (counted as
               the login page's is: the first frame synchronised once the
               page is there), against the sign-in's own requests (read from
               the stand-in's log, up to its POST /sessions) made again by
               curl, one process each (<= 1.5x + one frame); beside it the
               same requests by one curl on a connection opened ahead, as
               the app opens its own while the form is filled in, and each
               run's phases

    login_bench.py KV_E2E [runs [other builds' kv_e2e...]]

Other builds' cold starts and sign-ins are timed in the same alternating
rounds (each with its own curl beside it), for a change measured under the
same load. The stand-in is started by this script and so runs on the cores
it was given (printed).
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
    """The same requests by curl, one process each: milliseconds in all, and
    when it started (epoch seconds)."""
    token = None
    began = time.time()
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
    return 1000 * (time.monotonic() - start), began


def replay_kept(info, requests, email, password):
    """The same requests by one curl on one connection opened ahead by a
    request of its own, as the app's is while the form is filled in:
    milliseconds of the timed transfers, and how many connections they
    opened (0: all went on the kept one)."""
    def transfer(method, url, extra=()):
        return ["--cacert", info["ca"], "-sS", "-o", "/dev/null", "-w", "%{time_total} %{num_connects}\n",
                "-X", method, url, *extra]
    method, path, root = requests[0]
    cmd = ["curl"] + transfer("GET", root + path)
    for method, path, root in requests:
        extra = []
        if method == "POST" and path.endswith("/sessions"):
            extra = ["-H", "Content-Type: application/json", "--data", json.dumps({"email": email, "password": password})]
        cmd += ["--next"] + transfer(method, root + path, extra)
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.split("\n")
    timed = [line.split() for line in out[1:] if line]
    return 1000 * sum(float(t) for t, _ in timed), sum(int(n) for _, n in timed)


def sign_in_requests(log, since):
    """The sign-in's own requests: from the press to its POST /sessions, the
    home shell's (which may leave before the driver sees the state change)
    left out."""
    out = []
    for e in log:
        if e["time"] < since:
            continue
        out.append(e)
        if e["method"] == "POST" and e["path"].endswith("/sessions"):
            return out
    raise AssertionError("no POST /sessions after the press")


def affinity(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(line.split()[1] for line in f if line.startswith("Cpus_allowed_list"))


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

        print("the stand-in runs on cores %s, this bench on %s" % (affinity(standin.pid), affinity(os.getpid())))
        # Each build's sign-in in the same alternating rounds, each against
        # curl's run of the very requests it made, right after it.
        runs = {program: SignIns() for program in [KV_E2E] + OTHERS}
        for _ in range(RUNS):
            for program, s in runs.items():
                s.run(program, info, env, email, password)
        for program, s in runs.items():
            s.report(program if OTHERS else None)
    finally:
        os.killpg(standin.pid, signal.SIGTERM)
        standin.wait()
        wm.terminate()


class SignIns:
    """One build's sign-in rounds and curl's replays of them."""

    def __init__(self):
        self.logins, self.curls, self.signed_in, self.kept, self.kept_connects, self.rows = [], [], [], [], 0, []
        self.requests = []

    def run(self, program, info, env, email, password):
        _, line = timed_line([program], dict(env, KV_E2E_STEP="bench-login"), "kv_e2e: login-ms")
        parts = line.split()
        fields = dict(zip(parts[1::2], parts[2::2]))
        since = float(fields["since"])
        mine = sign_in_requests(control(info, "GET", "/__ctl/log")["log"], since)
        self.requests = [(e["method"], e["path"], "https://%s" % next(
            r for r in info["roots"] if r.split("//")[1].split(":")[0] == e["root"]).split("//")[1])
                         for e in mine]
        self.logins.append(float(fields["login-ms"]))
        self.signed_in.append(float(fields["signed-in-ms"]))
        cu, began = replay(info, self.requests, email, password)
        self.curls.append(cu)
        ms_kept, connects = replay_kept(info, self.requests, email, password)
        self.kept.append(ms_kept)
        self.kept_connects += connects
        theirs = [e for e in control(info, "GET", "/__ctl/log")["log"] if e["time"] >= began][:len(self.requests)]
        # Each phase in ms from the press (the app) or from curl's first launch.
        rel = lambda t: 1000 * (float(t) - since)
        self.rows.append((["%.0f" % rel(e["time"]) for e in mine],
                          [rel(fields[k]) for k in ("active", "shown", "synced", "swapped")],
                          ["%.0f" % (1000 * (e["time"] - began)) for e in theirs], cu))

    def report(self, name):
        if name:
            print(name + ":")
        names = ", ".join("%s %s" % (m, p.split("/api/client/v1")[-1]) for m, p, _ in self.requests)
        li, cu = statistics.median(self.logins), statistics.median(self.curls)
        print("sign-in to the home shell: %.0f ms; the same %d requests by curl (%s) %.0f ms; "
              "ratio %.2f, %.2f with one frame added to curl (target <= 1.5)"
              % (li, len(self.requests), names, cu, li / cu, li / (cu + FRAME_MS)))
        # The active state is seen after the listeners before the driver's,
        # the home shell's build among them: not the service's answer alone.
        print("  of which to the active state, the home shell built: %.0f ms" % statistics.median(self.signed_in))
        print("  the same requests by one curl on a connection opened ahead (as the app's is): %.1f ms "
              "(%d connections opened for them)" % (statistics.median(self.kept), self.kept_connects))
        print("  each run, ms from the press: the requests' arrivals | active (home shell built), home page "
              "found by the driver, its frame synchronised, swapped || curl's arrivals from its first launch, its end")
        for arrivals, marks, curl_arrivals, total in self.rows:
            print("    %s | %s || %s, %.0f" % (" ".join(arrivals), " ".join("%.0f" % m for m in marks),
                                            " ".join(curl_arrivals), total))


if __name__ == "__main__":
    main()
