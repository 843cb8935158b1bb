#!/bin/bash
# Starts the stand-in and checks its API and control API with curl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
state=$(mktemp -d "${TMPDIR:-$HOME/.cache}/standin-check.$$.XXXXXX")
/usr/bin/python3 "$here/standin.py" --state "$state" >"$state/out" 2>"$state/err" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true; rm -rf "$state"' EXIT
for _ in $(seq 1 300); do [ -f "$state/standin.json" ] && break; sleep 0.1; done
[ -f "$state/standin.json" ] || { cat "$state/err"; exit 1; }
py() { /usr/bin/python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }
info=$(cat "$state/standin.json")
ctl=$(echo "$info" | py 'd["control"]')
ca=$(echo "$info" | py 'd["ca"]')
r1=$(echo "$info" | py 'd["roots"][0]')
r2=$(echo "$info" | py 'd["roots"][1]')
bad=$(echo "$info" | py 'd["untrusted_root"]')
fails=0
expect() { # name, expected, actual
  if [ "$2" != "$3" ]; then echo "FAIL $1: expected [$2] got [$3]"; fails=$((fails+1)); else echo "ok $1"; fi
}
api() { curl -sS --cacert "$ca" "$@"; }
code() { curl -s -o /dev/null -w '%{http_code}' --cacert "$ca" "$@"; }
post() { curl -sS -X POST -H 'Content-Type: application/json' "$@"; }

expect "config" "True" "$(api "$r1/api/client/v1/registration/config" | py 'd["ok"] and "registration" in d["data"]')"
expect "date header" "1" "$(curl -sS -D - -o /dev/null --cacert "$ca" "$r2/api/client/v1/registration/config" | grep -ci '^date:')"
expect "untrusted root refused by curl" "60" "$(curl -s -o /dev/null --cacert "$ca" "$bad/api/client/v1/registration/config"; echo $?)"

# Registration through an e-mail code read by control, then sign-in and refresh with rotation.
post "$r1/api/client/v1/registration/email-code" --cacert "$ca" -d '{"email":"new@example.test"}' >/dev/null
c=$(curl -sS "$ctl/__ctl/codes?email=new@example.test" | py 'd["code"]')
expect "registration" "201" "$(code -X POST -H 'Content-Type: application/json' "$r1/api/client/v1/registrations" \
  -d "{\"email\":\"new@example.test\",\"verification_code\":\"$c\",\"password\":\"pass-word-1\",\"confirmation\":\"pass-word-1\"}")"
s=$(post --cacert "$ca" "$r1/api/client/v1/sessions" -d '{"email":"new@example.test","password":"pass-word-1"}')
at=$(echo "$s" | py 'd["data"]["session"]["access_token"]')
rt=$(echo "$s" | py 'd["data"]["session"]["refresh_token"]')
expect "account" "new@example.test" "$(api -H "Authorization: Bearer $at" "$r2/api/client/v1/account" | py 'd["data"]["account"]["email"]')"
expect "refresh" "True" "$(post --cacert "$ca" "$r1/api/client/v1/session/refresh" -d "{\"refresh_token\":\"$rt\"}" | py 'd["ok"]')"
expect "refresh token used once" "AUTH_REFRESH_INVALID" "$(post --cacert "$ca" "$r1/api/client/v1/session/refresh" -d "{\"refresh_token\":\"$rt\"}" | py 'd["error"]["code"]')"
expect "wrong password" "AUTH_INVALID_CREDENTIALS" "$(post --cacert "$ca" "$r1/api/client/v1/sessions" -d '{"email":"new@example.test","password":"x"}' | py 'd["error"]["code"]')"
post "$ctl/__ctl/accounts" -d '{"email":"mfa@example.test","password":"pass-word-1","otp":"123456"}' >/dev/null
expect "mfa" "AUTH_MFA_REQUIRED" "$(post --cacert "$ca" "$r1/api/client/v1/sessions" -d '{"email":"mfa@example.test","password":"pass-word-1"}' | py 'd["error"]["code"]')"
post "$ctl/__ctl/accounts" -d '{"email":"off@example.test","password":"pass-word-1","disabled":true}' >/dev/null
expect "disabled" "ACCOUNT_DISABLED" "$(post --cacert "$ca" "$r1/api/client/v1/sessions" -d '{"email":"off@example.test","password":"pass-word-1"}' | py 'd["error"]["code"]')"

# Faults.
post "$ctl/__ctl/fault" -d "{\"root\":\"$r1\",\"endpoint\":\"GET /registration/config\",\"fault\":\"status:404\"}" >/dev/null
expect "status fault" "404" "$(code "$r1/api/client/v1/registration/config")"
expect "fault only on its root" "200" "$(code "$r2/api/client/v1/registration/config")"
post "$ctl/__ctl/fault" -d '{"fault":"api_error:NOPE:503","times":1}' >/dev/null
post "$ctl/__ctl/faults/clear" >/dev/null
expect "faults cleared" "200" "$(code "$r1/api/client/v1/registration/config")"
post "$ctl/__ctl/fault" -d '{"fault":"api_error:NOPE:503","times":1}' >/dev/null
expect "api_error" "NOPE" "$(api "$r1/api/client/v1/registration/config" | py 'd["error"]["code"]')"
expect "times" "200" "$(code "$r1/api/client/v1/registration/config")"
post "$ctl/__ctl/fault" -d '{"fault":"429:7","times":1}' >/dev/null
expect "429" "retry-after: 7" "$(curl -sS -D - -o /dev/null --cacert "$ca" "$r1/api/client/v1/registration/config" | grep -i '^retry-after' | tr -d '\r' | tr 'A-Z' 'a-z')"
post "$ctl/__ctl/fault" -d '{"fault":"size:5000","times":1}' >/dev/null
expect "size" "5000" "$(curl -s -o /dev/null -w '%{size_download}' --cacert "$ca" "$r1/api/client/v1/registration/config")"
post "$ctl/__ctl/fault" -d '{"fault":"depth:4","times":1}' >/dev/null
expect "depth" '{"ok":true,"data":{"n":{"n":{}}}}' "$(api "$r1/api/client/v1/registration/config")"
post "$ctl/__ctl/fault" -d '{"fault":"html","times":1}' >/dev/null
expect "html" "text/html" "$(curl -s -o /dev/null -w '%{content_type}' --cacert "$ca" "$r1/api/client/v1/registration/config" | cut -d';' -f1)"
post "$ctl/__ctl/fault" -d '{"fault":"reset","times":1}' >/dev/null
expect "reset" "56" "$(curl -s -o /dev/null --cacert "$ca" "$r1/api/client/v1/registration/config"; echo $?)"
post "$ctl/__ctl/fault" -d '{"fault":"hang","times":1}' >/dev/null
expect "hang" "28" "$(curl -s -o /dev/null -m 1 --cacert "$ca" "$r1/api/client/v1/registration/config"; echo $?)"
post "$ctl/__ctl/fault" -d "{\"root\":\"$r2\",\"fault\":\"refuse\"}" >/dev/null
expect "refuse" "7" "$(curl -s -o /dev/null --cacert "$ca" "$r2/api/client/v1/registration/config"; echo $?)"
post "$ctl/__ctl/faults/clear" >/dev/null
expect "refuse lifted" "200" "$(code "$r2/api/client/v1/registration/config")"
post "$ctl/__ctl/fault" -d '{"fault":"clock_skew:30","times":1}' >/dev/null
d=$(curl -sS -D - -o /dev/null --cacert "$ca" "$r1/api/client/v1/registration/config" | grep -i '^date:' | cut -d' ' -f2- | tr -d '\r')
skew=$(( $(date -u -d "$d" +%s) - $(date -u +%s) ))
expect "clock skew" "1" "$([ $skew -ge 25 ] && [ $skew -le 31 ] && echo 1 || echo $skew)"
# process_then_drop: the refresh happens, the answer never comes.
s=$(post --cacert "$ca" "$r1/api/client/v1/sessions" -d '{"email":"new@example.test","password":"pass-word-1"}')
rt=$(echo "$s" | py 'd["data"]["session"]["refresh_token"]')
post "$ctl/__ctl/fault" -d '{"endpoint":"POST /session/refresh","fault":"process_then_drop","times":1}' >/dev/null
post --cacert "$ca" "$r1/api/client/v1/session/refresh" -d "{\"refresh_token\":\"$rt\"}" >/dev/null 2>&1 || true
expect "processed then dropped" "AUTH_REFRESH_INVALID" "$(post --cacert "$ca" "$r1/api/client/v1/session/refresh" -d "{\"refresh_token\":\"$rt\"}" | py 'd["error"]["code"]')"

# Billing: a recharge paid at its checkout, then a plan bought from the balance, keyed.
auth="Authorization: Bearer $(post --cacert "$ca" "$r1/api/client/v1/sessions" -d '{"email":"new@example.test","password":"pass-word-1"}' | py 'd["data"]["session"]["access_token"]')"
key=0123456789abcdef0123
o=$(post --cacert "$ca" -H "$auth" -H "Idempotency-Key: $key" "$r1/api/client/v1/orders" -d '{"type":"balance_recharge","amount":"10.00"}' | py 'd["data"]["order"]["id"]')
expect "recharge replayed by its key" "$o" "$(post --cacert "$ca" -H "$auth" -H "Idempotency-Key: $key" "$r1/api/client/v1/orders" -d '{"type":"balance_recharge","amount":"10.00"}' | py 'd["data"]["order"]["id"]')"
expect "key reused for another body" "IDEMPOTENCY_KEY_REUSED" "$(post --cacert "$ca" -H "$auth" -H "Idempotency-Key: $key" "$r1/api/client/v1/orders" -d '{"type":"balance_recharge","amount":"20.00"}' | py 'd["error"]["code"]')"
url=$(post --cacert "$ca" -H "$auth" "$r1/api/client/v1/orders/$o/payment-session" -d '{"channel":"pay_alipay"}' | py 'd["data"]["payment_session"]["checkout_url"]')
expect "checkout pays" "paid" "$(curl -sS --cacert "$ca" -X POST "$url/pay")"
expect "recharge completed" "completed" "$(api -H "$auth" "$r1/api/client/v1/orders/$o" | py 'd["data"]["order"]["status"]')"
expect "plan from the balance" "completed" "$(post --cacert "$ca" -H "$auth" -H "Idempotency-Key: plan-$key" "$r1/api/client/v1/orders" -d '{"type":"plan_purchase","plan_id":1,"expected_amount":"10.00","auto_renew":false}' | py 'd["data"]["order"]["status"]')"
expect "balance spent" "0.00" "$(api -H "$auth" "$r1/api/client/v1/account" | py 'd["data"]["account"]["balance"]["amount"]')"
expect "short balance" "PAYMENT_METHOD_UNAVAILABLE" "$(post --cacert "$ca" -H "$auth" -H "Idempotency-Key: plan2-$key" "$r1/api/client/v1/orders" -d '{"type":"plan_purchase","plan_id":1,"expected_amount":"10.00","auto_renew":false}' | py 'd["error"]["code"]')"
post "$ctl/__ctl/fault" -d '{"endpoint":"GET /orders/{id}","fault":"status:502","times":1}' >/dev/null
expect "fault on an order read" "502" "$(code -H "$auth" "$r1/api/client/v1/orders/$o")"
expect "announcements page" "2" "$(api -H "$auth" "$r1/api/client/v1/announcements?page=1&per_page=20" | py 'len(d["data"]["announcements"]["items"])')"

# The log: request ids kept, secrets redacted.
api -H 'X-Request-ID: abc123' -H "Authorization: Bearer $at" "$r1/api/client/v1/account" >/dev/null
log=$(curl -sS "$ctl/__ctl/log")
expect "log request id" "abc123" "$(echo "$log" | py 'd["log"][-1]["request_id"]')"
expect "log redacts" "Bearer <redacted>" "$(echo "$log" | py 'd["log"][-1]["headers"]["Authorization"]')"
expect "no token in log" "0" "$(echo "$log" | grep -c "$at" || true)"
post "$ctl/__ctl/reset" >/dev/null
expect "reset clears log" "0" "$(curl -sS "$ctl/__ctl/log" | py 'len(d["log"])')"
[ $fails -eq 0 ]
