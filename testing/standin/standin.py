#!/usr/bin/python3
"""A stand-in for the account service: its HTTPS JSON API on several roots,
with a plain-HTTP control API for accounts, e-mail codes and faults.

  standin.py --state DIR [--ctl-port N] [--signer-key FILE]

At start it makes a test CA and one certificate per root (IP SANs), and a
second CA that nobody trusts for the last root. When ready it writes
DIR/standin.json: the roots, the control URL and the trusted CA file.

Written from the service client's description of the API, not from the
client's code: the envelope {"ok": true, "data": ...} or
{"ok": false, "error": {"code", "message"}}, a Date header on every answer,
paths under /api/client/v1.
"""

import argparse
import asyncio
import datetime
import email.utils
import hmac
import ipaddress
import json
import os
import secrets
import socket
import ssl
import sys
import time

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import billing  # noqa: E402
import lines  # noqa: E402
import remote_config  # noqa: E402
import signer  # noqa: E402

BASE = "/api/client/v1"
ROOT_HOSTS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
UNTRUSTED = "127.0.0.4"
SUBSCRIPTION_HOST = "127.0.0.5"  # the subscription root: the API's paths, its own host
MAX_BODY = 64 * 1024


# ---- certificates -----------------------------------------------------------

def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_ca(cn):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(_name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, ip):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(_name(ip)).issuer_name(ca_cert.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(ip))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def write_pem(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def tls_context(state_dir, name, key, cert):
    cert_path = os.path.join(state_dir, name + ".crt")
    key_path = os.path.join(state_dir, name + ".key")
    write_pem(cert_path, cert.public_bytes(serialization.Encoding.PEM))
    write_pem(key_path, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert_path, key_path)
    return ctx


# ---- the service's state ----------------------------------------------------

def ok(data, status=200):
    return web.json_response({"ok": True, "data": data}, status=status)


def fail(code, message, status=400, headers=None):
    return web.json_response({"ok": False, "error": {"code": code, "message": message}},
                             status=status, headers=headers)


class Service:
    def __init__(self):
        self.reset()

    def reset(self):
        self.accounts = {}        # email -> account dict (with password, disabled, otp)
        self.codes = {}           # (purpose, email) -> code
        self.access = {}          # access token -> (email, expiry)
        self.refresh = {}         # refresh token -> (email, expiry)
        self.access_lifetime = 900.0
        self.refresh_lifetime = 30 * 86400.0
        self.faults = []          # dicts: root, endpoint, fault, times
        self.log = []
        self.next_id = 1

    def add_account(self, email, password, disabled=False, otp=None):
        acct = {"id": self.next_id, "email": email, "password": password, "disabled": bool(disabled),
                "otp": otp, "status": "active", "balance": {"amount": "0.00", "currency": "CNY"}}
        self.next_id += 1
        self.accounts[email] = acct
        return acct

    @staticmethod
    def public(acct):
        return {"id": acct["id"], "email": acct["email"],
                "status": "disabled" if acct["disabled"] else acct["status"], "balance": acct["balance"]}

    def issue(self, email):
        now = time.time()
        access = "at_" + secrets.token_hex(24)
        refresh = "rt_" + secrets.token_hex(24)
        self.access[access] = (email, now + self.access_lifetime)
        self.refresh[refresh] = (email, now + self.refresh_lifetime)
        return {"access_token": access, "refresh_token": refresh,
                "expires_in": int(self.access_lifetime), "refresh_expires_in": int(self.refresh_lifetime)}

    def bearer(self, request):
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None, fail("AUTH_REQUIRED", "Sign in first", 401)
        token = header[len("Bearer "):]
        entry = self.access.get(token)
        if entry is None:
            return None, fail("AUTH_TOKEN_INVALID", "The access token is not valid", 401)
        email, expiry = entry
        if time.time() >= expiry:
            return None, fail("AUTH_TOKEN_EXPIRED", "The access token has expired", 401)
        acct = self.accounts.get(email)
        if acct is None:
            return None, fail("AUTH_TOKEN_INVALID", "The access token is not valid", 401)
        if acct["disabled"]:
            return None, fail("ACCOUNT_DISABLED", "This account is disabled", 403)
        return acct, None

    def take_fault(self, root, endpoint):
        f = lines.take_first(self.faults, lambda f: f["root"] in ("*", root) and f["endpoint"] in ("*", endpoint))
        return f["fault"] if f is not None else None


SERVICE = Service()
LINES = None  # made once ok and fail exist


def redact_headers(headers):
    out = {}
    for k, v in headers.items():
        if k.lower() in ("authorization", "cookie"):
            v = v.split(" ", 1)[0] + " <redacted>" if " " in v else "<redacted>"
        out[k] = v
    return out


async def read_json(request):
    if request.content_length is not None and request.content_length > MAX_BODY:
        return None
    raw = await request.content.read(MAX_BODY + 1)
    if len(raw) > MAX_BODY:
        return None
    try:
        body = json.loads(raw.decode("utf-8")) if raw else {}
    except (UnicodeDecodeError, ValueError):
        return None
    return body if isinstance(body, dict) else None


def text(body, key):
    v = body.get(key)
    return v if isinstance(v, str) else None


# ---- the API ----------------------------------------------------------------

async def registration_config(request, body):
    return ok({"registration": {"enabled": True, "email_verification_required": True, "invite_required": False,
                                "min_password_length": MIN_PASSWORD_LENGTH}})


def _code_for(purpose, email):
    code = "%06d" % secrets.randbelow(1000000)
    SERVICE.codes[(purpose, email)] = code
    return code


async def registration_email_code(request, body):
    email = text(body, "email")
    if not email:
        return fail("VALIDATION_FAILED", "E-mail is required", 422)
    if email in SERVICE.accounts:
        return fail("EMAIL_TAKEN", "This e-mail is already registered", 409)
    _code_for("register", email)
    return ok({"sent": True, "retry_after": 60})


MIN_PASSWORD_LENGTH = 8


def _check_passwords(body):
    pw, conf = text(body, "password"), text(body, "confirmation")
    if not pw or len(pw) < MIN_PASSWORD_LENGTH:
        return fail("VALIDATION_FAILED", "The password must have at least %d characters" % MIN_PASSWORD_LENGTH, 422)
    if pw != conf:
        return fail("VALIDATION_FAILED", "The passwords do not match", 422)
    return None


async def registrations(request, body):
    email, code = text(body, "email"), text(body, "verification_code")
    if not email or not code:
        return fail("VALIDATION_FAILED", "E-mail and code are required", 422)
    expected = SERVICE.codes.get(("register", email))
    if expected is None or not hmac.compare_digest(expected, code):
        return fail("VERIFICATION_CODE_INVALID", "The verification code is not valid", 422)
    bad = _check_passwords(body)
    if bad is not None:
        return bad
    if email in SERVICE.accounts:
        return fail("EMAIL_TAKEN", "This e-mail is already registered", 409)
    del SERVICE.codes[("register", email)]
    acct = SERVICE.add_account(email, body["password"])
    return ok({"registered": True, "account": Service.public(acct)}, 201)


async def reset_email_code(request, body):
    email = text(body, "email")
    if not email:
        return fail("VALIDATION_FAILED", "E-mail is required", 422)
    if email in SERVICE.accounts:  # the same answer either way: no account probing
        _code_for("reset", email)
    return ok({"sent": True, "retry_after": 60})


async def password_resets(request, body):
    email, code = text(body, "email"), text(body, "verification_code")
    expected = SERVICE.codes.get(("reset", email or ""))
    if not email or not code or expected is None or not hmac.compare_digest(expected, code):
        return fail("VERIFICATION_CODE_INVALID", "The verification code is not valid", 422)
    bad = _check_passwords(body)
    if bad is not None:
        return bad
    del SERVICE.codes[("reset", email)]
    SERVICE.accounts[email]["password"] = body["password"]
    _drop_tokens(email)
    return ok({"password_reset": True})


def _drop_tokens(email):
    for table in (SERVICE.access, SERVICE.refresh):
        for t in [t for t, (e, _) in table.items() if e == email]:
            del table[t]


async def sessions(request, body):
    email, password = text(body, "email"), text(body, "password")
    acct = SERVICE.accounts.get(email or "")
    if acct is None or password is None or not hmac.compare_digest(acct["password"].encode(), password.encode()):
        return fail("AUTH_INVALID_CREDENTIALS", "The e-mail or password is wrong", 401)
    if acct["disabled"]:
        return fail("ACCOUNT_DISABLED", "This account is disabled", 403)
    if acct["otp"]:
        otp = text(body, "otp")
        if not otp:
            return fail("AUTH_MFA_REQUIRED", "Enter the one-time code", 401)
        if not hmac.compare_digest(acct["otp"], otp):
            return fail("AUTH_MFA_INVALID", "The one-time code is wrong", 401)
    return ok({"session": SERVICE.issue(email), "account": Service.public(acct)}, 201)


async def session_refresh(request, body):
    token = text(body, "refresh_token")
    entry = SERVICE.refresh.pop(token, None) if token else None  # rotation: used once
    if entry is None:
        return fail("AUTH_REFRESH_INVALID", "The session is not valid", 401)
    email, expiry = entry
    if time.time() >= expiry:
        return fail("AUTH_REFRESH_EXPIRED", "The session has expired", 401)
    acct = SERVICE.accounts.get(email)
    if acct is None:
        return fail("AUTH_REFRESH_INVALID", "The session is not valid", 401)
    if acct["disabled"]:
        return fail("ACCOUNT_DISABLED", "This account is disabled", 403)
    return ok({"session": SERVICE.issue(email)})


async def session_delete(request, body):
    acct, err = SERVICE.bearer(request)
    if err is not None:
        return err
    token = request.headers["Authorization"][len("Bearer "):]
    SERVICE.access.pop(token, None)
    return ok({"signed_out": True})


async def account(request, body):
    acct, err = SERVICE.bearer(request)
    if err is not None:
        return err
    return ok({"account": Service.public(acct)})


async def account_password(request, body):
    acct, err = SERVICE.bearer(request)
    if err is not None:
        return err
    current = text(body, "current_password")
    if current is None or not hmac.compare_digest(acct["password"].encode(), current.encode()):
        return fail("AUTH_INVALID_CREDENTIALS", "The current password is wrong", 422)
    pw, conf = text(body, "new_password"), text(body, "confirmation")
    if not pw or len(pw) < 8 or pw != conf:
        return fail("VALIDATION_FAILED", "The new password is not acceptable", 422)
    acct["password"] = pw
    _drop_tokens(acct["email"])
    return ok({"session": SERVICE.issue(acct["email"])})


ROUTES = {
    "GET /registration/config": registration_config,
    "POST /registration/email-code": registration_email_code,
    "POST /registrations": registrations,
    "POST /password-reset/email-code": reset_email_code,
    "POST /password-resets": password_resets,
    "POST /sessions": sessions,
    "POST /session/refresh": session_refresh,
    "DELETE /session": session_delete,
    "GET /account": account,
    "POST /account/password": account_password,
}
LINES = lines.Lines(SERVICE, ok, fail)
LINES.install(ROUTES)
BILLING = billing.Billing(SERVICE, ok, fail)


def http_date(skew):
    return email.utils.formatdate(time.time() + skew, usegmt=True)


def abort_connection(request):
    transport = request.transport
    if transport is None:
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:  # RST rather than FIN: the client sees a reset
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
    transport.abort()


def sized_answer(fault):
    """A success envelope of exactly n bytes ("size:n") or nested n deep in all ("depth:n")."""
    kind, n = fault.split(":")[0], int(fault.split(":")[1])
    if kind == "size":
        head, tail = '{"ok":true,"data":{"pad":"', '"}}'
        return (head + "x" * max(0, n - len(head) - len(tail)) + tail).encode()
    inner = max(0, n - 2)
    return ('{"ok":true,"data":' + '{"n":' * inner + "{}" + "}" * inner + "}").encode()


def make_api(root):
    async def handler(request):
        path = request.path
        BILLING.root = "https://" + request.host
        if path.startswith("/checkout/"):
            parts = path.split("/")
            if len(parts) == 3 and request.method == "GET" or \
                    len(parts) == 4 and parts[3] == "pay" and request.method == "POST":
                return await BILLING.checkout(request, parts[2])
        endpoint = request.method + " " + (path[len(BASE):] if path.startswith(BASE) else path)
        peer = request.transport.get_extra_info("peername") if request.transport else None
        SERVICE.log.append({"root": root, "method": request.method, "path": request.path_qs,
                            "port": peer[1] if peer else 0,
                            "headers": redact_headers(request.headers),
                            "request_id": request.headers.get("X-Request-ID"), "time": time.time()})
        billed, billed_handler, billed_arg = BILLING.route(request.method, path[len(BASE):]) \
            if path.startswith(BASE) else (None, None, None)
        fault = SERVICE.take_fault(root, billed or endpoint.split("?")[0])
        skew = 0.0
        if fault == "hang":
            await asyncio.sleep(3600)
        elif fault == "reset":
            abort_connection(request)
            raise web.HTTPBadRequest()  # never sent: the connection is gone
        elif fault == "html":
            return web.Response(text="<html><body>Gateway</body></html>", content_type="text/html",
                                headers={"Date": http_date(0)})
        elif fault and fault.startswith("delay:"):
            await asyncio.sleep(int(fault.split(":")[1]) / 1000.0)
        elif fault and fault.startswith("status:"):
            return web.Response(status=int(fault.split(":")[1]), text="failure", content_type="text/plain",
                                headers={"Date": http_date(0)})
        elif fault and fault.startswith("api_error:"):
            parts = fault.split(":")
            resp = fail(parts[1], "Stand-in error " + parts[1], int(parts[2]) if len(parts) > 2 else 400)
            resp.headers["Date"] = http_date(0)
            return resp
        elif fault and fault.startswith("429:"):
            resp = fail("RATE_LIMITED", "Too many requests", 429, headers={"Retry-After": fault.split(":")[1]})
            resp.headers["Date"] = http_date(0)
            return resp
        elif fault and fault.startswith("clock_skew:"):
            skew = float(fault.split(":")[1])
        elif fault and fault.startswith(("size:", "depth:")):
            return web.Response(body=sized_answer(fault), content_type="application/json",
                                headers={"Date": http_date(0)})
        body = {}
        if request.method in ("POST", "PUT", "PATCH"):
            body = await read_json(request)
            if body is None:
                resp = fail("VALIDATION_FAILED", "The body must be a JSON object", 400)
                resp.headers["Date"] = http_date(skew)
                return resp
        route = ROUTES.get(endpoint.split("?")[0])
        if billed is not None:
            resp = await BILLING.handle(request, body, billed, billed_handler, billed_arg)
        elif route is None:
            resp = fail("NOT_FOUND", "No such endpoint", 404)
        else:
            resp = await route(request, body)
        if fault == "process_then_drop":
            abort_connection(request)
            raise web.HTTPBadRequest()
        resp.headers["Date"] = http_date(skew)
        return resp
    return handler


# ---- control ----------------------------------------------------------------

def hold_port(host, port):
    """A socket bound to host:port that does not listen: connections to it are
    refused, and no other socket can take the port (binds to port 0 skip it).
    The roots' listeners share the port with it (SO_REUSEPORT)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((host, port))
    return s


class Roots:
    def __init__(self, state_dir):
        self.state_dir = state_dir
        self.sites = {}   # host -> (runner, port, ssl)
        self.refused = {}  # host -> the socket holding its port meanwhile

    async def start(self, host, ctx, port=0):
        app = web.Application(client_max_size=MAX_BODY)
        app.router.add_route("*", "/{tail:.*}", make_api(host))
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, host, port, ssl_context=ctx, reuse_address=True, reuse_port=True)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        self.sites[host] = (runner, port, ctx)
        return port

    def url(self, host):
        return "https://%s:%d" % (host, self.sites[host][1])

    async def refuse(self, host):
        runner, port, ctx = self.sites[host]
        # Held from before the listener closes until it listens again: on a
        # busy machine another process's bind to port 0 would take it.
        hold = hold_port(host, port)
        await runner.cleanup()  # nothing listens: connections are refused
        self.refused[host] = hold

    async def unrefuse(self):
        for host, hold in list(self.refused.items()):
            _, port, ctx = self.sites[host]
            await self.start(host, ctx, port)
            hold.close()
            del self.refused[host]


def make_control(roots, remote):
    def host_of(name):
        if name == "*":
            return "*"
        for h in ROOT_HOSTS + [SUBSCRIPTION_HOST]:
            if name in (h, roots.url(h)):
                return h
        raise web.HTTPBadRequest(text="unknown root")

    async def fault(request):
        body = await request.json()
        root = host_of(body.get("root", "*"))
        name = body["fault"]
        if name == "refuse":
            for h in (ROOT_HOSTS if root == "*" else [root]):
                if h not in roots.refused:
                    await roots.refuse(h)
            return web.json_response({"ok": True})
        SERVICE.faults.append({"root": root, "endpoint": body.get("endpoint", "*"), "fault": name,
                               "times": body.get("times")})
        return web.json_response({"ok": True})

    async def reset(request):
        SERVICE.reset()
        remote.reset()
        LINES.reset()
        BILLING.reset()
        await roots.unrefuse()
        return web.json_response({"ok": True})

    async def clear_faults(request):
        SERVICE.faults.clear()
        await roots.unrefuse()
        return web.json_response({"ok": True})

    async def accounts(request):
        body = await request.json()
        acct = SERVICE.add_account(body["email"], body["password"], body.get("disabled", False), body.get("otp"))
        return web.json_response({"ok": True, "id": acct["id"]})

    async def account_update(request):
        body = await request.json()
        acct = SERVICE.accounts[body["email"]]
        for k in ("disabled", "otp", "password"):
            if k in body:
                acct[k] = body[k]
        return web.json_response({"ok": True})

    async def lifetimes(request):
        body = await request.json()
        if "access" in body:
            SERVICE.access_lifetime = float(body["access"])
        if "refresh" in body:
            SERVICE.refresh_lifetime = float(body["refresh"])
        return web.json_response({"ok": True})

    async def expire(request):
        # Ends the lifetime of every token issued so far.
        kind = (await request.json()).get("kind", "access")
        table = SERVICE.access if kind == "access" else SERVICE.refresh
        for t, (e, _) in list(table.items()):
            table[t] = (e, 0.0)
        return web.json_response({"ok": True})

    async def codes(request):
        purpose = request.query.get("purpose", "register")
        code = SERVICE.codes.get((purpose, request.query.get("email", "")))
        return web.json_response({"ok": code is not None, "code": code})

    async def log(request):
        return web.json_response({"ok": True, "log": SERVICE.log})

    # The control API takes whole lines (up to the 8 MiB a line may have).
    app = web.Application(client_max_size=16 * 1024 * 1024)
    app.router.add_post("/__ctl/fault", fault)
    app.router.add_post("/__ctl/faults/clear", clear_faults)
    app.router.add_post("/__ctl/reset", reset)
    app.router.add_post("/__ctl/accounts", accounts)
    app.router.add_post("/__ctl/accounts/update", account_update)
    app.router.add_post("/__ctl/lifetimes", lifetimes)
    app.router.add_post("/__ctl/expire", expire)
    app.router.add_get("/__ctl/codes", codes)
    app.router.add_get("/__ctl/log", log)
    remote.control_routes(app)
    LINES.control_routes(app)
    BILLING.control_routes(app)
    return app


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--ctl-port", type=int, default=0)
    parser.add_argument("--signer-key", help="the remote configuration's RSA key, kept in this file")
    args = parser.parse_args()
    os.makedirs(args.state, mode=0o700, exist_ok=True)

    ca_key, ca = make_ca("Stand-in test CA")
    other_key, other = make_ca("Stand-in untrusted CA")
    ca_path = os.path.join(args.state, "ca.crt")
    write_pem(ca_path, ca.public_bytes(serialization.Encoding.PEM))
    roots = Roots(args.state)
    for host in ROOT_HOSTS:
        issuer_key, issuer = (other_key, other) if host == UNTRUSTED else (ca_key, ca)
        key, cert = make_leaf(issuer_key, issuer, host)
        await roots.start(host, tls_context(args.state, "root-" + host, key, cert))

    key, cert = make_leaf(ca_key, ca, SUBSCRIPTION_HOST)
    await roots.start(SUBSCRIPTION_HOST, tls_context(args.state, "root-" + SUBSCRIPTION_HOST, key, cert))
    trusted = [roots.url(h) for h in ROOT_HOSTS if h != UNTRUSTED]
    sign = signer.Signer(args.signer_key)
    subscription_root = roots.url(SUBSCRIPTION_HOST)
    remote = remote_config.RemoteConfig(sign, lambda: {"api_hosts": list(trusted),
                                                       "replace_subscription_hosts": True,
                                                       "subscription_hosts": [subscription_root],
                                                       "support_url": trusted[0] + "/support"})
    for host in remote_config.HOSTS:
        key, cert = make_leaf(ca_key, ca, host)
        await remote.start(host, tls_context(args.state, "config-" + host, key, cert))

    runner = web.AppRunner(make_control(roots, remote), access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.ctl_port)
    await site.start()
    ctl_port = site._server.sockets[0].getsockname()[1]

    info = {"roots": [roots.url(h) for h in ROOT_HOSTS if h != UNTRUSTED],
            "untrusted_root": roots.url(UNTRUSTED),
            "control": "http://127.0.0.1:%d" % ctl_port, "ca": ca_path,
            "remote_config_urls": [remote.url(h) for h in remote_config.HOSTS],
            "subscription_root": roots.url(SUBSCRIPTION_HOST),
            "signer_public_key": sign.pem, "signer_key_sha256": sign.pin}
    tmp = os.path.join(args.state, "standin.json.tmp")
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.rename(tmp, os.path.join(args.state, "standin.json"))
    print(json.dumps(info), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
