"""The account's line on the stand-in: its plan, the subscription metadata and
the configuration text, served on the API roots and the subscription root.

Control (on the stand-in's control port):
  POST /__ctl/line {"email", "plan": {...} | null, "yaml": text, "node_count": n,
                    "mode": "" | "revision_mismatch" | "missing_revision_header" | "blank_config",
                    "plan_error": "" | "PLAN_EXPIRED" | ...}
The revision is the SHA-256 of the text; each account starts with an active
plan and a small line.
"""

import datetime
import hashlib

from aiohttp import web

CONFIG_ENDPOINT = "/api/client/v1/subscription/config"
DEFAULT_YAML = "mixed-port: 0\nproxies: []\nrules:\n  - MATCH,DIRECT\n"


def _iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


class Feature:
    """A part of the API over the service's shared state; reset() starts it afresh."""

    def __init__(self, service, ok, fail):
        self.service = service
        self.ok = ok
        self.fail = fail
        self.reset()

    def reset(self):
        pass


def take_first(entries, matches):
    """The first entry that matches, used up once its "times" run out."""
    for e in entries:
        if matches(e):
            if e["times"] is not None:
                e["times"] -= 1
                if e["times"] <= 0:
                    entries.remove(e)
            return e
    return None


class Lines(Feature):

    def reset(self):
        self.lines = {}  # email -> dict

    def line(self, email):
        if email not in self.lines:
            now = datetime.datetime.utcnow()
            self.lines[email] = {
                "plan": {"name": "Standard", "status": "active",
                         "traffic": {"used_bytes": 1024, "total_bytes": 107374182400,
                                     "remaining_bytes": 107374182400 - 1024},
                         "expires_at": _iso(now + datetime.timedelta(days=30))},
                "yaml": DEFAULT_YAML, "node_count": 1, "mode": "", "plan_error": "",
                "generated_at": _iso(now)}
        return self.lines[email]

    def revision(self, line):
        return hashlib.sha256(line["yaml"].encode()).hexdigest()

    async def plan(self, request, body):
        acct, err = self.service.bearer(request)
        if err is not None:
            return err
        line = self.line(acct["email"])
        if line["plan_error"]:
            return self.fail(line["plan_error"], "Stand-in plan error", 403)
        return self.ok({"plan": line["plan"]})

    async def subscription(self, request, body):
        acct, err = self.service.bearer(request)
        if err is not None:
            return err
        line = self.line(acct["email"])
        return self.ok({"subscription": {"revision": self.revision(line), "generated_at": line["generated_at"],
                                         "node_count": line["node_count"], "config_endpoint": CONFIG_ENDPOINT,
                                         "update_interval_seconds": 86400}})

    async def config(self, request, body):
        acct, err = self.service.bearer(request)
        if err is not None:
            return err
        line = self.line(acct["email"])
        headers = {"x-config-revision": self.revision(line)}
        if line["mode"] == "revision_mismatch":
            headers["x-config-revision"] = "0" * 64
        elif line["mode"] == "missing_revision_header":
            headers = {}
        text = "  \n" if line["mode"] == "blank_config" else line["yaml"]
        return web.Response(text=text, content_type="application/yaml", headers=headers)

    def install(self, routes):
        routes["GET /plan"] = self.plan
        routes["GET /subscription"] = self.subscription
        routes["GET /subscription/config"] = self.config

    def control_routes(self, app):
        async def configure(request):
            body = await request.json()
            line = self.line(body["email"])
            for k in ("plan", "yaml", "node_count", "mode", "plan_error"):
                if k in body:
                    line[k] = body[k]
            return web.json_response({"ok": True, "revision": self.revision(line)})

        app.router.add_post("/__ctl/line", configure)
