"""A new user signs in, end to end: kv_e2e (the real Tellurio with a driver)
against the stand-in service, under Xvfb with a window manager, inside a
private session (private_session.sh). The steps, one app run each:

  dashboard the demo account of scripts/run (a line of ss-server and
           microsocks nodes, a node on a closed port, an information
           node, nginx answering 204): signed in, the line synced, the
           nodes with flags and without the information node, all tested
           (two latencies, one timeout), a node chosen by the last of three
           quick taps (one change reaches the core, seen by strace), a
           URL-test group's node pinned and released by a second tap,
           connected as a local proxy: curl through the mixed port reaches
           nginx through that node; disconnected; the core killed, its
           notice gone once it runs again, a failing restart's guidance;
           signed out. Dashboard screenshots at 1000,
           700 and 500 wide
  signin   login page screenshots at 919/920/1500 px light and dark; register
           with the code from the stand-in's control API; a wrong password;
           the second-step code; a pinned access point that is down; a
           password reset, ending signed in and remembered
  offline  the stand-in stopped: offline with the account, a retry at 5 s
  notice   still stopped, the account snapshot gone: the restore notice
           alone; the diagnostic bundle saved

Afterwards no password or code the run used may appear in the app's files
(logs included), the run's output or the diagnostic bundle.

    kv_e2e.py KV_E2E STANDIN_PY SCREENSHOT_DIR

KV_E2E_ONLY=dashboard runs that step alone (while working on it).
"""
import base64
import fcntl
import glob
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import time
import urllib.request
import zipfile

from wm_probe import start_wm

KV_E2E, STANDIN, SHOTS = sys.argv[1], sys.argv[2], sys.argv[3]
HOME = os.environ["HOME"]
STEP_LIMIT = 300  # seconds for one step on a loaded machine


def start_standin():
    state = os.path.join(HOME, "standin")
    info = os.path.join(state, "standin.json")
    if os.path.exists(info):
        os.remove(info)
    proc = subprocess.Popen(["/usr/bin/python3", STANDIN, "--state", state], stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(HOME, "standin.log"), "a"), start_new_session=True)
    end = time.monotonic() + 60
    while not os.path.exists(info):
        if proc.poll() is not None or time.monotonic() > end:
            raise AssertionError("the stand-in did not start")
        time.sleep(0.1)
    return proc, info


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def stop_all(nodes, standin, wm):
    """The nodes, the stand-in (when it started) and the window manager."""
    for proc in nodes:
        if proc.poll() is None:
            proc.terminate()
        proc.wait()
    if standin:
        stop(standin)
    wm.terminate()


PORT_LOCKS = "/tmp/kalvento-test-ports.lock"
_held = {"locks": None, "claimed": set(), "refusing": []}


def claimed_port():
    """A port for the core's listeners, which it lets go and binds again as
    the run goes on, and for the nodes (ss-server binds TCP and UDP). One from
    the kernel's ephemeral range may be another test's by the time it binds.
    This one is below that range and claimed in the test programs' shared
    lock file for the run's life (as FreeTcpUdpPort claims its ports), so
    only a bind naming it takes it, and no other test hands it out."""
    if _held["locks"] is None:
        _held["locks"] = os.open(PORT_LOCKS, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        os.fchmod(_held["locks"], 0o666)
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    first = 20000 if low > 20000 else 10000
    for _ in range(200):
        port = first + secrets.randbelow(low - first)
        if port in _held["claimed"]:
            continue
        try:
            fcntl.lockf(_held["locks"], fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        except OSError:
            continue
        try:
            with socket.socket() as t, socket.socket(type=socket.SOCK_DGRAM) as u:
                t.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
        except OSError:
            fcntl.lockf(_held["locks"], fcntl.LOCK_UN, 1, port)
            continue
        _held["claimed"].add(port)
        return port
    raise AssertionError("no free port below the ephemeral range")


def refusing_port():
    """A port that refuses connections for the run's life: bound, never
    listening, so no other test's listener can take it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _held["refusing"].append(s)
    return s.getsockname()[1]


def wait_port(port, proc, what):
    end = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            if proc.poll() is not None or time.monotonic() > end:
                raise AssertionError("%s did not start on port %d" % (what, port))
            time.sleep(0.1)


def control(info, path, body):
    url = json.load(open(info))["control"] + path
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=20) as reply:
        return json.load(reply)


def start_nodes(info):
    """The demo account's line as scripts/run makes it, plus a node on a
    closed port and an information node: the processes, the account and
    what the driver needs to know."""
    run = os.path.join(HOME, "nodes")
    os.makedirs(os.path.join(run, "nginx"), mode=0o700, exist_ok=True)
    procs = []
    web = claimed_port()
    with open(os.path.join(run, "nginx", "nginx.conf"), "w") as conf:
        conf.write("worker_processes 1; daemon off; pid %s/nginx/nginx.pid; error_log %s/nginx/error.log;\n"
                   "events { worker_connections 256; }\n"
                   "http { access_log off; server { listen 127.0.0.1:%d; location / { return 204; } } }\n"
                   % (run, run, web))
    nginx = subprocess.Popen(["nginx", "-c", os.path.join(run, "nginx", "nginx.conf"), "-e",
                              os.path.join(run, "nginx", "error.log")], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    procs.append(nginx)
    key = base64.urlsafe_b64encode(os.urandom(18)).decode()
    ss = claimed_port()
    ss_conf = os.path.join(run, "ss.json")
    fd = os.open(ss_conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"server": "127.0.0.1", "server_port": ss, "password": key, "method": "chacha20-ietf-poly1305",
                   "mode": "tcp_and_udp"}, f)
    ss_log = os.path.join(run, "ss.log")
    ss_proc = subprocess.Popen(["ss-server", "-v", "-c", ss_conf], stdout=open(ss_log, "w"), stderr=subprocess.STDOUT)
    procs.append(ss_proc)
    socks = claimed_port()
    socks_proc = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(socks)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
    procs.append(socks_proc)
    closed = refusing_port()  # nothing listens there
    wait_port(web, nginx, "nginx")
    wait_port(ss, ss_proc, "ss-server")
    wait_port(socks, socks_proc, "microsocks")
    yaml = """mixed-port: 7890
dns: {enable: true, nameserver: [system]}
proxies:
  - {name: "香港 01", type: ss, server: 127.0.0.1, port: %d, cipher: chacha20-ietf-poly1305, password: "%s", udp: true}
  - {name: "美国 01", type: socks5, server: 127.0.0.1, port: %d}
  - {name: "德国 01", type: socks5, server: 127.0.0.1, port: %d}
  - {name: "官网地址 kalvento.test", type: socks5, server: 127.0.0.1, port: %d}
proxy-groups:
  - {name: "节点选择", type: select, url: "http://127.0.0.1:%d/generate_204",
     proxies: ["香港 01", "美国 01", "德国 01", "官网地址 kalvento.test"]}
  - {name: "自动选择", type: url-test, url: "http://127.0.0.1:%d/generate_204", interval: 86400,
     proxies: ["香港 01", "美国 01"]}
rules:
  - MATCH,节点选择
""" % (ss, key, socks, closed, closed, web, web)
    email, password = "demo@kalvento.test", "demo-" + secrets.token_hex(6)
    control(info, "/__ctl/accounts", {"email": email, "password": password})
    control(info, "/__ctl/line", {"email": email, "yaml": yaml, "node_count": 4})
    env = {"KV_E2E_DEMO_EMAIL": email, "KV_E2E_DEMO_PASSWORD": password, "KV_E2E_WEB_PORT": str(web),
           "KV_E2E_MIXED_PORT": str(claimed_port()), "KV_E2E_DNS_PORT": str(claimed_port()), "KV_E2E_CHOSEN_NODE": "香港 01", "KV_E2E_CHOSEN_LOG": ss_log}
    return procs, env


def run_step(step, env):
    out_path = os.path.join(HOME, "run-%s.log" % step)
    with open(out_path, "w") as out:
        proc = subprocess.Popen([KV_E2E], env=dict(env, KV_E2E_STEP=step), stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            status = proc.wait(STEP_LIMIT)
        except subprocess.TimeoutExpired:
            status = None
        # The app's core and anything else it started go with it.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    text = open(out_path, errors="replace").read()
    for line in text.splitlines():
        if line.startswith("kv_e2e:"):
            print(step + ": " + line)
    if status != 0:
        sys.stdout.write(text[-6000:])
        raise AssertionError("step %s ended with %s" % (step, status))


def files_under(*roots):
    for root in roots:
        for d, _, names in os.walk(root):
            for n in names:
                yield os.path.join(d, n)


def check_no_secrets(used):
    used = [s for s in used if s]
    # A code of digits alone counts only as a number of its own: inside a
    # longer run of digits (a time in milliseconds, a byte count) it is
    # chance, one in a million per place.
    patterns = [re.compile((rb"(?<![0-9])%s(?![0-9])" if s.isdigit() else rb"%s") % re.escape(s.encode()))
                for s in used]
    found = []
    # Everything in the session's home (the app's data, logs and downloads,
    # the run's output) but the keyring and the stand-in's own files.
    skip = (os.path.join(HOME, "standin") + "/", os.path.join(HOME, "standin.log"))
    for path in files_under(HOME, SHOTS):
        if (path.endswith(".png") or os.path.basename(path) == "secrets.txt" or "/keyrings/" in path
                or path.startswith(skip)):
            continue
        try:
            data = open(path, "rb").read()
        except OSError:
            continue
        blobs = [(path, data)]
        if zipfile.is_zipfile(path):
            with zipfile.ZipFile(path) as z:
                blobs += [(path + ":" + n, z.read(n)) for n in z.namelist()]
        for where, blob in blobs:
            for p in patterns:
                if p.search(blob):
                    found.append(where)
    if found:
        raise AssertionError("a password or code in: " + ", ".join(sorted(set(found))))
    bundles = [p for p in files_under(SHOTS) if zipfile.is_zipfile(p)]
    if not bundles:
        raise AssertionError("no diagnostic bundle was written")
    # The search looked at the real thing: the bundle holds the app's log lines.
    with zipfile.ZipFile(bundles[0]) as z:
        if not any(n.startswith("logs/") and b"[APP]" in z.read(n) for n in z.namelist()):
            raise AssertionError("the diagnostic bundle holds no log of the app")
    print("no password or code in the app's files, the run's output or %s" % os.path.basename(bundles[0]))


def main():
    # One run at a time in a build folder: a run empties the folder at its
    # start and its steps keep working files there (the core's requests, the
    # secrets, the bundle), so a second run beside it would read or delete
    # the first's. Held for the run's life; released when it exits.
    os.makedirs(os.path.dirname(os.path.abspath(SHOTS)), exist_ok=True)
    lock = os.open(os.path.abspath(SHOTS) + ".lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    fcntl.flock(lock, fcntl.LOCK_EX)
    os.makedirs(SHOTS, exist_ok=True)
    for old in glob.glob(os.path.join(SHOTS, "*")):
        os.remove(old)
    wm = start_wm()
    standin = None
    nodes = []
    try:
        standin, info = start_standin()
        nodes, node_env = start_nodes(info)
        secrets_file = os.path.join(SHOTS, "secrets.txt")
        password = "Pw-" + secrets.token_hex(6)
        new_password = "Np-" + secrets.token_hex(6)
        env = dict(os.environ, KALVENTO_STANDIN_INFO=info, KV_E2E_SHOTS=SHOTS, KV_E2E_SECRETS=secrets_file,
                   KV_E2E_EMAIL="new-user-%s@example.test" % secrets.token_hex(3), KV_E2E_PASSWORD=password,
                   KV_E2E_NEW_PASSWORD=new_password, QT_QPA_PLATFORM="xcb", LIBGL_ALWAYS_SOFTWARE="1",
                   LANG="zh_CN.UTF-8", LANGUAGE="zh_CN")
        run_step("dashboard", dict(env, **node_env))
        for proc in nodes:
            proc.terminate()
        if os.environ.get("KV_E2E_ONLY") == "dashboard":
            print("kv_e2e passed (the dashboard step alone)")
            return
        run_step("signin", env)
        stop(standin)
        run_step("offline", env)
        run_step("notice", env)
        used = [password, new_password, "not-the-password", node_env["KV_E2E_DEMO_PASSWORD"]]
        if os.path.exists(secrets_file):
            used += open(secrets_file).read().split()
        check_no_secrets(used)
        print("kv_e2e passed")
    finally:
        stop_all(nodes, standin, wm)


if __name__ == "__main__":
    main()
