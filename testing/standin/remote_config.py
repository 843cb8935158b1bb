"""The remote configuration hosts of the stand-in: two HTTPS hosts serving
"/client/stable/v1/config.json", signed by the stand-in's own signer, with a
control API to change the payload, the document's shape and its faults.

Control (on the stand-in's control port):
  POST /__ctl/remote-config       {"host": "127.0.0.10" | "*", "payload": {...},
                                   "shape": "detached" | "signed", "variant": ...}
      variants: "" camel sig hex bad_signature unsealed wrong_key_id
                digest_mismatch 500 hang
  POST /__ctl/remote-config/sign  {"payload", "shape", "variant", "extra"}
      -> {"document", "text" (the signed text), "signature" (base64)}
"""

import asyncio
import base64
import time

from aiohttp import web

HOSTS = ["127.0.0.10", "127.0.0.11"]
PATH = "/client/stable/v1/config.json"


class RemoteConfig:
    def __init__(self, signer, default_payload):
        self.signer = signer
        self.default_payload = default_payload
        self.sites = {}
        self.log = []
        self.reset()

    def reset(self):
        self.settings = {h: {"payload": self.default_payload(), "shape": "detached", "variant": ""} for h in HOSTS}
        self.log.clear()

    def url(self, host):
        return "https://%s:%d%s" % (host, self.sites[host][1], PATH)

    def handler(self, host):
        async def serve(request):
            self.log.append({"root": host, "method": request.method, "path": request.path_qs,
                             "headers": dict(request.headers), "time": time.time()})
            if request.path != PATH or request.method != "GET":
                return web.Response(status=404, text="not found")
            s = self.settings[host]
            if s["variant"] == "hang":
                await asyncio.sleep(3600)
            if s["variant"] == "500":
                return web.Response(status=500, text="failure")
            doc, _, _ = self.signer.document(s["payload"], s["shape"], s["variant"])
            return web.json_response(doc)
        return serve

    async def start(self, host, ctx):
        app = web.Application()
        app.router.add_route("*", "/{tail:.*}", self.handler(host))
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, host, 0, ssl_context=ctx, reuse_address=True)
        await site.start()
        self.sites[host] = (runner, site._server.sockets[0].getsockname()[1])

    def control_routes(self, app):
        async def configure(request):
            body = await request.json()
            host = body.get("host", "*")
            for h in (HOSTS if host == "*" else [host]):
                s = self.settings[h]
                for k in ("payload", "shape", "variant"):
                    if k in body:
                        s[k] = body[k]
            return web.json_response({"ok": True})

        async def sign(request):
            body = await request.json()
            doc, text, sig = self.signer.document(body.get("payload", {}), body.get("shape", "detached"),
                                                  body.get("variant", ""), body.get("extra"))
            return web.json_response({"ok": True, "document": doc, "text": text,
                                      "signature": base64.b64encode(sig).decode()})

        async def log(request):
            return web.json_response({"ok": True, "log": self.log})

        app.router.add_post("/__ctl/remote-config", configure)
        app.router.add_post("/__ctl/remote-config/sign", sign)
        app.router.add_get("/__ctl/remote-config/log", log)
