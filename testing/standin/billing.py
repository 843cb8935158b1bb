"""The account's billing on the stand-in: the plan catalog, quotes, orders with
their states and an idempotency table, payment channels and sessions, a
checkout whose pay settles the order, traffic, invitations and
announcements.

Money is kept in integer cents and written as text with two decimals. Plan
orders are paid from the balance; a balance recharge waits for its checkout.

Control (on the stand-in's control port):
  POST /__ctl/billing      {"email", "balance": "12.00"}       the account's balance
  POST /__ctl/catalog      {"plan_id", "price": "10.00"}       a plan's price
  POST /__ctl/pay          {"order_id"}                        settles a recharge, as the checkout's pay
  POST /__ctl/orders/status {"order_id", "status"}             moves an order to a state
  GET  /__ctl/orders                                           every order, with its account and key
  POST /__ctl/orders/fill  {"email", "count"}                  adds completed orders to the history
  POST /__ctl/announcements {"items": [...]}                   the announcements, newest first
  POST /__ctl/answer       {"endpoint", "data", "times"}       answers an endpoint with this data verbatim
  POST /__ctl/session-channel {"channel"}                      payment sessions answer this channel
"""

import datetime
import hashlib
import json
import secrets

from aiohttp import web

import lines

CHANNELS = [
    {"id": "pay_alipay", "name": "支付宝", "description": "使用支付宝扫码支付", "available": True},
    {"id": "pay_wxpay", "name": "微信支付", "description": "使用微信扫码支付", "available": True},
    {"id": "channel_backup", "name": "备用通道", "description": "主通道不可用时使用", "available": False},
]
RECHARGE_MIN = 100        # cents
RECHARGE_MAX = 500000
ORDER_LIFETIME = datetime.timedelta(minutes=30)
MAX_PER_PAGE = 50


def money(cents):
    return "%d.%02d" % (cents // 100, cents % 100)


def cents_of(text):
    if not isinstance(text, str) or "." not in text:
        return None
    whole, _, frac = text.partition(".")
    if not whole.isdigit() or len(frac) != 2 or not frac.isdigit() or not whole.isascii():
        return None
    return int(whole) * 100 + int(frac)


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def now():
    return datetime.datetime.utcnow().replace(microsecond=0)


def default_plans():
    return [
        {"id": 1, "category_id": "basic", "category_name": "基础", "name": "月付基础", "period": "month",
         "period_label": "月", "price": 1000, "traffic_bytes": 100 * 1024 ** 3, "validity_days": 30,
         "speed_limit_mbps": 0, "connection_limit": 3, "auto_renew_interval_days": 0, "stock_remaining": None,
         "available": True, "is_activity": False, "is_recommended": True, "sale_ends_at": None,
         "membership_name": "基础会员", "service_details": ["全部节点", "不限速"]},
        {"id": 2, "category_id": "pro", "category_name": "高级", "name": "季付高级", "period": "quarter",
         "period_label": "季", "price": 4500, "traffic_bytes": 500 * 1024 ** 3, "validity_days": 90,
         "speed_limit_mbps": 0, "connection_limit": 5, "auto_renew_interval_days": 0, "stock_remaining": 20,
         "available": True, "is_activity": False, "is_recommended": False, "sale_ends_at": None,
         "membership_name": None, "service_details": []},
    ]


class Billing(lines.Feature):

    def reset(self):
        self.plans = default_plans()
        self.orders = {}        # id -> order (internal form)
        self.keys = {}          # (account id, key) -> (fingerprint, order id)
        self.sessions = {}      # checkout token -> order id
        self.announcement_items = None  # none: the default list
        self.answers = []       # {"endpoint", "data", "times"}
        self.session_channel = None
        self.root = None        # set by the handler: where checkout links point

    # ---- the account's money ----

    def balance(self, acct):
        return cents_of(acct["balance"]["amount"]) or 0

    def set_balance(self, acct, cents):
        acct["balance"] = {"amount": money(cents), "currency": "CNY"}

    # ---- answers ----

    def take_answer(self, endpoint):
        a = lines.take_first(self.answers, lambda a: a["endpoint"] == endpoint)
        return a["data"] if a is not None else None

    def plan(self, plan_id):
        for p in self.plans:
            if p["id"] == plan_id:
                return p
        return None

    def public_plan(self, p):
        out = dict(p)
        out["price"] = {"amount": money(p["price"]), "currency": "CNY"}
        return out

    def order_view(self, o):
        return {"id": o["id"], "type": o["type"], "status": o["status"], "payment_method": o["payment_method"],
                "failure_code": None, "auto_renew": False,
                "amount": {"amount": money(o["amount"]), "currency": "CNY"},
                "price_breakdown": {"discount_amount": "0.00", "balance_applied_amount": money(o["applied"]),
                                    "payable_amount": money(o["amount"] - o["applied"]),
                                    "paid_amount": money(o["paid"])},
                "product": o["product"], "expires_at": o["expires_at"], "completed_at": o["completed_at"],
                "created_at": o["created_at"], "renew_at": None}

    def own_order(self, acct, order_id):
        o = self.orders.get(order_id)
        return o if o is not None and o["account"] == acct["id"] else None

    def expire_due(self, o):
        if o["status"] == "pending_payment" and o["expires"] <= now():
            o["status"] = "expired"

    # ---- the API ----

    async def catalog(self, request, body, acct):
        plan_ids = {}
        for p in self.plans:
            plan_ids.setdefault((p["category_id"], p["category_name"]), []).append(p["id"])
        return self.ok({"catalog": {"categories": [{"id": c, "name": n, "plan_ids": ids}
                                                   for (c, n), ids in plan_ids.items()],
                                    "plans": [self.public_plan(p) for p in self.plans],
                                    "generated_at": iso(now())}})

    def breakdown(self, acct, price):
        applied = min(self.balance(acct), price)
        return applied, {"discount_amount": "0.00", "balance_applied_amount": money(applied),
                         "payable_amount": money(price - applied), "paid_amount": "0.00"}

    async def quotes(self, request, body, acct):
        kind = body.get("type")
        expires = iso(now() + datetime.timedelta(minutes=10))
        if kind == "plan_purchase":
            p = self.plan(body.get("plan_id"))
            if p is None or not p["available"]:
                return self.fail("PLAN_UNAVAILABLE", "No such plan", 404)
            _, b = self.breakdown(acct, p["price"])
            return self.ok({"quote": {"type": kind, "amount": {"amount": money(p["price"]), "currency": "CNY"},
                                      "price_breakdown": b, "expires_at": expires}})
        if kind == "balance_recharge":
            amount = cents_of(body.get("amount"))
            if amount is None or amount < RECHARGE_MIN or amount > RECHARGE_MAX:
                return self.fail("VALIDATION_FAILED", "The amount is out of range", 422)
            return self.ok({"quote": {"type": kind, "amount": {"amount": money(amount), "currency": "CNY"},
                                      "price_breakdown": {"discount_amount": "0.00", "balance_applied_amount": "0.00",
                                                          "payable_amount": money(amount), "paid_amount": "0.00"},
                                      "limits": {"minimum_amount": money(RECHARGE_MIN),
                                                 "maximum_amount": money(RECHARGE_MAX)},
                                      "expires_at": expires}})
        return self.fail("VALIDATION_FAILED", "Unknown quote type", 422)

    def new_order(self, acct, kind, amount, applied, product, key):
        t = now()
        o = {"id": secrets.token_hex(16), "account": acct["id"], "email": acct["email"], "type": kind,
             "status": "pending_payment", "payment_method": None, "amount": amount, "applied": applied, "paid": 0,
             "product": product, "created_at": iso(t), "expires": t + ORDER_LIFETIME,
             "expires_at": iso(t + ORDER_LIFETIME), "completed_at": None, "key": key}
        self.orders[o["id"]] = o
        return o

    def complete(self, o):
        o["status"] = "completed"
        o["completed_at"] = iso(now())

    async def create_order(self, request, body, acct):
        key = request.headers.get("Idempotency-Key", "")
        if not (16 <= len(key) <= 128) or not all(c.isascii() and (c.isalnum() or c in "_-") for c in key):
            return self.fail("VALIDATION_FAILED", "An Idempotency-Key is required", 422)
        fingerprint = hashlib.sha256(json.dumps(body, sort_keys=True).encode()).hexdigest()
        seen = self.keys.get((acct["id"], key))
        if seen is not None:
            if seen[0] != fingerprint:
                return self.fail("IDEMPOTENCY_KEY_REUSED", "The key was used for another order", 409)
            return self.ok({"order": self.order_view(self.orders[seen[1]])})
        kind = body.get("type")
        if kind == "plan_purchase":
            p = self.plan(body.get("plan_id"))
            if p is None or not p["available"]:
                return self.fail("PLAN_UNAVAILABLE", "No such plan", 404)
            if cents_of(body.get("expected_amount")) != p["price"]:
                return self.fail("PRICE_CHANGED", "The price has changed", 409)
            if self.balance(acct) < p["price"]:
                return self.fail("PAYMENT_METHOD_UNAVAILABLE", "The balance does not cover the plan", 409)
            self.set_balance(acct, self.balance(acct) - p["price"])
            o = self.new_order(acct, kind, p["price"], p["price"], {"id": p["id"], "name": p["name"]}, key)
            o["payment_method"] = "balance"
            self.complete(o)
        elif kind == "balance_recharge":
            amount = cents_of(body.get("amount"))
            if amount is None or amount < RECHARGE_MIN or amount > RECHARGE_MAX:
                return self.fail("VALIDATION_FAILED", "The amount is out of range", 422)
            o = self.new_order(acct, kind, amount, 0, None, key)
        else:
            return self.fail("VALIDATION_FAILED", "Unknown order type", 422)
        self.keys[(acct["id"], key)] = (fingerprint, o["id"])
        return self.ok({"order": self.order_view(o)}, 201)

    async def get_order(self, request, body, acct, order_id):
        o = self.own_order(acct, order_id)
        if o is None:
            return self.fail("ORDER_NOT_FOUND", "No such order", 404)
        self.expire_due(o)
        return self.ok({"order": self.order_view(o)})

    def page_of(self, request):
        """(page, per_page), or none when the query is out of range."""
        try:
            page = int(request.query.get("page", "1"))
            per_page = int(request.query.get("per_page", "20"))
        except ValueError:
            return None
        if page < 1 or not (1 <= per_page <= MAX_PER_PAGE):
            return None
        return page, per_page

    async def list_orders(self, request, body, acct):
        asked = self.page_of(request)
        if asked is None:
            return self.fail("VALIDATION_FAILED", "Bad page", 422)
        page, per_page = asked
        mine = [o for o in self.orders.values() if o["account"] == acct["id"]]
        mine.sort(key=lambda o: o["created_at"], reverse=True)
        items = mine[(page - 1) * per_page: page * per_page]
        return self.ok({"orders": {"items": [self.order_view(o) for o in items],
                                   "pagination": {"page": page, "per_page": per_page, "total": len(mine),
                                                  "has_more": page * per_page < len(mine), "truncated": False}}})

    async def channels(self, request, body, acct):
        return self.ok({"payment_channels": CHANNELS})

    async def payment_session(self, request, body, acct, order_id):
        o = self.own_order(acct, order_id)
        if o is None:
            return self.fail("ORDER_NOT_FOUND", "No such order", 404)
        self.expire_due(o)
        channel = body.get("channel")
        if not any(c["id"] == channel and c["available"] for c in CHANNELS):
            return self.fail("PAYMENT_METHOD_UNAVAILABLE", "The channel is not available", 409)
        if o["status"] != "pending_payment":
            return self.fail("ORDER_NOT_PAYABLE", "The order is not awaiting payment", 409)
        token = secrets.token_urlsafe(18)
        self.sessions[token] = o["id"]
        o["payment_method"] = "alipay" if "alipay" in channel else "wechat"
        answered = self.session_channel or channel
        return self.ok({"order": self.order_view(o),
                        "payment_session": {"order_id": o["id"], "channel": answered,
                                            "checkout_url": "%s/checkout/%s" % (self.root, token),
                                            "expires_at": o["expires_at"]}}, 201)

    def settle(self, o):
        self.expire_due(o)
        if o["status"] != "pending_payment":
            return False
        acct = next((a for a in self.service.accounts.values() if a["id"] == o["account"]), None)
        if acct is None:
            return False
        o["paid"] = o["amount"]
        self.complete(o)
        self.set_balance(acct, self.balance(acct) + o["amount"])
        return True

    async def traffic(self, request, body, acct):
        today = now().date()
        daily = []
        up_total = down_total = 0
        for i in range(29, -1, -1):
            day = today - datetime.timedelta(days=i)
            up, down = 1024 * 1024 * (i + 1), 8 * 1024 * 1024 * (i + 1)
            up_total += up
            down_total += down
            daily.append({"date": day.isoformat(), "upload_bytes": up, "download_bytes": down,
                          "total_bytes": up + down})
        return self.ok({"traffic": {"from": daily[0]["date"], "to": daily[-1]["date"], "timezone": "Asia/Shanghai",
                                    "totals": {"upload_bytes": up_total, "download_bytes": down_total,
                                               "total_bytes": up_total + down_total},
                                    "daily": daily}})

    def invitation_view(self, acct):
        code = acct.get("invite_code")
        return {"invitations": {
            "invitation": {"code": code, "url": ("%s/invite/%s" % (self.root, code)) if code else None,
                           "usable": True, "generation_required": code is None},
            "summary": {"successful_invites": 0, "available_invite_count": 5, "reward_rate_percent": 10,
                        "unlimited_invites": False, "recurring_rewards": False,
                        "reward_total": {"amount": "0.00", "currency": "CNY"}},
            "records": [], "client_download_url": self.root + "/download/windows",
            "client_download_urls": {"macos": self.root + "/download/macos"},
            "pagination": {"page": 1, "per_page": 20, "total": 0, "has_more": False}}}

    async def invitations(self, request, body, acct):
        return self.ok(self.invitation_view(acct))

    async def invitation_code(self, request, body, acct):
        acct.setdefault("invite_code", secrets.token_hex(4).upper())
        return self.ok(self.invitation_view(acct))

    def default_announcements(self):
        t = now()
        return [{"id": 2, "title": "维护通知", "body": "今晚 23:00 至 23:30 进行线路维护。",
                 "published_at": iso(t - datetime.timedelta(hours=2))},
                {"id": 1, "title": "欢迎使用", "body": "感谢您的支持。", "published_at": None}]

    async def announcements(self, request, body, acct):
        asked = self.page_of(request)
        if asked is None:
            return self.fail("VALIDATION_FAILED", "Bad page", 422)
        page, per_page = asked
        items = self.announcement_items if self.announcement_items is not None else self.default_announcements()
        chunk = items[(page - 1) * per_page: page * per_page]
        return self.ok({"announcements": {"items": chunk,
                                          "pagination": {"page": page, "per_page": per_page, "total": len(items),
                                                         "has_more": page * per_page < len(items)}}})

    # ---- routing ----

    def route(self, method, path):
        """The handler for an API path under the base, and its endpoint name
        for faults and answers (order ids as {id})."""
        fixed = {
            "GET /plans": self.catalog,
            "POST /order-quotes": self.quotes,
            "POST /orders": self.create_order,
            "GET /orders": self.list_orders,
            "GET /payment-channels": self.channels,
            "GET /traffic": self.traffic,
            "GET /invitations": self.invitations,
            "POST /invitations/code": self.invitation_code,
            "GET /announcements": self.announcements,
        }
        endpoint = method + " " + path
        if endpoint in fixed:
            return endpoint, fixed[endpoint], None
        parts = path.split("/")
        if len(parts) == 3 and parts[1] == "orders" and method == "GET":
            return "GET /orders/{id}", self.get_order, parts[2]
        if len(parts) == 4 and parts[1] == "orders" and parts[3] == "payment-session" and method == "POST":
            return "POST /orders/{id}/payment-session", self.payment_session, parts[2]
        return None, None, None

    async def handle(self, request, body, endpoint, handler, arg):
        acct, err = self.service.bearer(request)
        if err is not None:
            return err
        data = self.take_answer(endpoint)
        if data is not None:
            return self.ok(data)
        if arg is not None:
            return await handler(request, body, acct, arg)
        return await handler(request, body, acct)

    async def checkout(self, request, token):
        order_id = self.sessions.get(token)
        o = self.orders.get(order_id) if order_id else None
        if o is None:
            return web.Response(status=404, text="no such checkout")
        if request.method == "POST":
            settled = self.settle(o)
            return web.Response(text="paid" if settled else "not payable: " + o["status"])
        return web.Response(text="<html><body><form method=post action=/checkout/%s/pay>"
                                 "<button>支付 %s</button></form></body></html>" % (token, money(o["amount"])),
                            content_type="text/html")

    def control_routes(self, app):
        async def set_billing(request):
            body = await request.json()
            acct = self.service.accounts[body["email"]]
            if "balance" in body:
                self.set_balance(acct, cents_of(body["balance"]))
            return web.json_response({"ok": True})

        async def set_catalog(request):
            body = await request.json()
            p = self.plan(body["plan_id"])
            if p is None:
                return web.json_response({"ok": False}, status=404)
            if "price" in body:
                p["price"] = cents_of(body["price"])
            if "available" in body:
                p["available"] = bool(body["available"])
            return web.json_response({"ok": True})

        async def pay(request):
            body = await request.json()
            o = self.orders.get(body["order_id"])
            return web.json_response({"ok": o is not None and self.settle(o)})

        async def order_status(request):
            body = await request.json()
            o = self.orders.get(body["order_id"])
            if o is None:
                return web.json_response({"ok": False}, status=404)
            o["status"] = body["status"]
            if body["status"] == "completed":
                self.settle_or_complete(o)
            return web.json_response({"ok": True})

        async def orders(request):
            out = []
            for o in self.orders.values():
                v = self.order_view(o)
                v["email"] = o["email"]
                v["idempotency_key"] = o["key"]
                out.append(v)
            return web.json_response({"ok": True, "orders": out})

        async def fill(request):
            body = await request.json()
            acct = self.service.accounts[body["email"]]
            for _ in range(int(body["count"])):
                o = self.new_order(acct, "balance_recharge", 1000, 0, None, secrets.token_hex(12))
                o["paid"] = o["amount"]
                self.complete(o)
            return web.json_response({"ok": True})

        async def set_announcements(request):
            body = await request.json()
            self.announcement_items = body["items"]
            return web.json_response({"ok": True})

        async def answer(request):
            body = await request.json()
            self.answers.append({"endpoint": body["endpoint"], "data": body["data"], "times": body.get("times")})
            return web.json_response({"ok": True})

        async def session_channel(request):
            body = await request.json()
            self.session_channel = body.get("channel")
            return web.json_response({"ok": True})

        app.router.add_post("/__ctl/billing", set_billing)
        app.router.add_post("/__ctl/catalog", set_catalog)
        app.router.add_post("/__ctl/pay", pay)
        app.router.add_post("/__ctl/orders/status", order_status)
        app.router.add_get("/__ctl/orders", orders)
        app.router.add_post("/__ctl/orders/fill", fill)
        app.router.add_post("/__ctl/announcements", set_announcements)
        app.router.add_post("/__ctl/answer", answer)
        app.router.add_post("/__ctl/session-channel", session_channel)

    def settle_or_complete(self, o):
        # A recharge moved to completed by control credits the balance once.
        if o["type"] == "balance_recharge" and o["paid"] == 0:
            acct = next((a for a in self.service.accounts.values() if a["id"] == o["account"]), None)
            if acct is not None:
                o["paid"] = o["amount"]
                self.set_balance(acct, self.balance(acct) + o["amount"])
        o["completed_at"] = o["completed_at"] or iso(now())
