"""A new user signs in, end to end: kv_e2e (the real Tellurio with a driver)
against the stand-in service, under Xvfb with a window manager, inside a
private session (private_session.sh). The steps, one app run each:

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
"""
import glob
import json
import os
import secrets
import signal
import subprocess
import sys
import time
import zipfile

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
            for s in used:
                if s.encode() in blob:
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
    os.makedirs(SHOTS, exist_ok=True)
    for old in glob.glob(os.path.join(SHOTS, "*")):
        os.remove(old)
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    standin = None
    try:
        time.sleep(0.5)
        standin, info = start_standin()
        secrets_file = os.path.join(SHOTS, "secrets.txt")
        password = "Pw-" + secrets.token_hex(6)
        new_password = "Np-" + secrets.token_hex(6)
        env = dict(os.environ, KALVENTO_STANDIN_INFO=info, KV_E2E_SHOTS=SHOTS, KV_E2E_SECRETS=secrets_file,
                   KV_E2E_EMAIL="new-user-%s@example.test" % secrets.token_hex(3), KV_E2E_PASSWORD=password,
                   KV_E2E_NEW_PASSWORD=new_password, QT_QPA_PLATFORM="xcb", LIBGL_ALWAYS_SOFTWARE="1",
                   LANG="zh_CN.UTF-8", LANGUAGE="zh_CN")
        run_step("signin", env)
        stop(standin)
        run_step("offline", env)
        run_step("notice", env)
        used = [password, new_password, "not-the-password"]
        if os.path.exists(secrets_file):
            used += open(secrets_file).read().split()
        check_no_secrets(used)
        print("kv_e2e passed")
    finally:
        if standin:
            stop(standin)
        wm.terminate()


if __name__ == "__main__":
    main()
