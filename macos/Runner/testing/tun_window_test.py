"""The real Tellurio against the installed launcher. As root, in mount and
network namespaces of the test's own, a tmpfs takes the place of /usr/local
(the system's is never touched) and the support directory is installed there
for a test user's Tellurio, as the installation lays it out. Tellurio, run by
that user under Xvfb in a private session, starts its core through the
launcher: the core runs the installed file with root's rights for the user.
The same Tellurio with a library forced on it (LD_PRELOAD) still finds the
installation its own, but the launcher refuses it with its code and no core
runs as root.

    tun_window_test.py TELLURIO SESSION_SCRIPT

Exits 77 (skipped) without root or a program it needs, unless CI=true.
"""
import glob
import hashlib
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEADLINE = 90  # seconds for each wait: a loaded machine starts slowly
SUPPORT = "/usr/local/libexec/com.kalvento.macos.divid1.tun"
NEEDED = ["unshare", "mount", "ip", "useradd", "userdel", "setpriv", "xvfb-run", "dbus-run-session"]


def skip(why):
    if os.environ.get("CI") == "true":
        sys.exit("%s (required under CI=true)" % why)
    print("SKIP:", why)
    sys.exit(77)


def wait_for(what, predicate, deadline=DEADLINE, app=None):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what + ("\n" + app.log() if app else ""))


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def app_library(tellurio):
    """The libKalventoApp.so the dynamic loader gives Tellurio."""
    out = subprocess.run(["ldd", tellurio], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if "libKalventoApp.so" in line and "=>" in line:
            return line.split("=>")[1].split("(")[0].strip()
    raise AssertionError("Tellurio loads no libKalventoApp.so:\n" + out)


def install(tellurio, uid):
    """The support directory as the installation script leaves it."""
    bundle = os.path.dirname(tellurio)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/usr/local"], check=True)
    os.makedirs(SUPPORT, mode=0o755)
    for d in ("/usr/local/libexec", SUPPORT):
        os.chmod(d, 0o755)
    for name, mode in (("KalventoCore", 0o700), ("KalventoTunLauncher", 0o4755)):
        shutil.copyfile(os.path.join(bundle, name), os.path.join(SUPPORT, name))
        os.chmod(os.path.join(SUPPORT, name), mode)
    record = {"uid": uid,
              "clientSHA256": {"executable": digest(tellurio), "library": digest(app_library(tellurio))},
              "coreSHA256": digest(os.path.join(bundle, "KalventoCore"))}
    with open(os.path.join(SUPPORT, "identity.json"), "w") as f:
        f.write(json.dumps(record, separators=(",", ":")))
    os.chmod(os.path.join(SUPPORT, "identity.json"), 0o644)


def uids(pid):
    """The real and effective uids of pid."""
    for line in open("/proc/%s/status" % pid):
        if line.startswith("Uid:"):
            real, effective = line.split()[1:3]
            return int(real), int(effective)
    raise OSError("no Uid line for " + pid)


def privileged_cores(uid):
    """Pids of the installed core running with root's rights for uid. Its
    start takes root's real uid for a moment too (libnftables' one
    initialisation): a core of root's then is uid's by its parent, uid's
    Tellurio."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) != os.path.join(SUPPORT, "KalventoCore"):
                continue
            real, effective = uids(pid)
            if effective == 0 and (real == uid or (real == 0 and uids(parent_of(pid))[0] == uid)):
                found.append(pid)
        except OSError:
            continue
    return found


def parent_of(pid):
    return open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()[1]


def processes_of(uid):
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if "\nUid:\t%d\t" % uid in open("/proc/%s/status" % pid).read():
                pids.append(int(pid))
        except OSError:
            pass
    return pids


def end_processes_of(uid):
    """What the session started and left behind (a keyring daemon leaves
    the process group): only the test's own user runs them."""
    def none_left():
        for pid in processes_of(uid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return not processes_of(uid)
    wait_for("the test user's processes to end", none_left, deadline=20)
    # A killed Xvfb leaves its display's lock and socket in /tmp; only this user made them.
    for path in glob.glob("/tmp/.X*-lock") + glob.glob("/tmp/.X11-unix/X*"):
        try:
            if os.lstat(path).st_uid == uid:
                os.unlink(path)
        except OSError:
            pass


class App:
    def __init__(self, tellurio, session, user, base, extra_env):
        log = tempfile.NamedTemporaryFile(prefix="tellurio-", suffix=".log", dir=base, delete=False)
        self.log_path = log.name
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": base, "TELLURIO_SESSION_BASE": base,
               "QT_QPA_PLATFORM": "xcb", "LIBGL_ALWAYS_SOFTWARE": "1", "LANG": "C.UTF-8"}
        env.update(extra_env)
        argv = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups", "--",
                "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", session, tellurio]
        self.proc = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, cwd=base,
                                     start_new_session=True)

    def log(self):
        return open(self.log_path, errors="replace").read()

    def ended(self):
        return self.proc.poll() is not None

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()


def inside(tellurio, session):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    name = "kvtw%d" % os.getpid()
    subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", name], check=True)
    base = None
    try:
        user = pwd.getpwnam(name)
        install(tellurio, user.pw_uid)
        # The user's own folder for the session, beside the build's test output.
        base = tempfile.mkdtemp(prefix="tun-window.", dir=os.path.join(os.getcwd(), "Testing"))
        os.chown(base, user.pw_uid, user.pw_gid)

        app = App(tellurio, session, user, base, {})
        try:
            cores = []

            def look():
                # The pid from the same look: a second one may come in the core's moment as root.
                cores[:] = privileged_cores(user.pw_uid)
                return cores or app.ended()
            wait_for("a privileged core", look, app=app)
            assert not app.ended(), "Tellurio ended:\n" + app.log()
            pid = cores[0]
            assert os.readlink("/proc/%s/exe" % parent_of(pid)) == os.path.realpath(tellurio), "not Tellurio's core"
            # The app's init comes once its start met the core and checked its privileged answer.
            failed = ("Core startup failed", "Core connect failed", "init result: false")
            wait_for("the app's init", lambda: "init result: true" in app.log() or app.ended()
                     or any(f in app.log() for f in failed), app=app)
            assert not any(f in app.log() for f in failed), app.log()
            assert privileged_cores(user.pw_uid) == [pid], app.log()
            # Its start over, the core has the user's real uid back.
            assert uids(pid) == (user.pw_uid, 0), "core %s runs with real and effective uids %s" % (pid, uids(pid))
            print("ok: Tellurio's core runs as root for uid %d (pid %s)" % (user.pw_uid, pid))
        finally:
            app.stop()
        wait_for("the core's end", lambda: not privileged_cores(user.pw_uid))

        app = App(tellurio, session, user, base, {"LD_PRELOAD": "libm.so.6"})
        try:
            # The launcher's code, passed on by the app from the core's output
            # (under load the start may be given up before the exit is logged).
            wait_for("the refusal", lambda: "TUN_CLIENT_ENTITLEMENTS_REJECTED" in app.log() or app.ended(), app=app)
            wait_for("the start given up",
                     lambda: any(t in app.log() for t in ("core_process_exit exit_code=77", "Core startup failed"))
                     or app.ended(), app=app)
            assert not privileged_cores(user.pw_uid), app.log()
            print("ok: with LD_PRELOAD the launcher refuses Tellurio and starts no core")
        finally:
            app.stop()
    finally:
        try:
            end_processes_of(pwd.getpwnam(name).pw_uid)
        finally:
            subprocess.run(["userdel", name], check=False)
        if base:
            shutil.rmtree(base, ignore_errors=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3])
        return
    tellurio, session = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        skip("installing a set-user-id launcher needs root")
    missing = [p for p in NEEDED if not shutil.which(p)]
    if missing:
        skip("missing: " + " ".join(missing))
    os.makedirs("Testing", exist_ok=True)
    # Private mounts and network: the tmpfs and the privileged core stay in them.
    status = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", sys.executable,
                             os.path.abspath(__file__), "--inside", tellurio, session]).returncode
    sys.exit(status)


if __name__ == "__main__":
    main()
