/*
 * Turns subscription text into proxy option maps and supplies random browser and host names.
 * ConvertsV2Ray undoes an optional base64 layer, splits the text into lines and hands each known
 * scheme to its reader, which appends maps to a shared output list or returns without adding any
 * when the link is unusable. The readers of one call share a Names registry, so name clashes are
 * settled across schemes. The random helpers draw from built-in tables through one locked
 * generator, and the trojan reader uses them too, so its WebSocket output differs from call to
 * call.
 */
#include "common/convert/converter.h"

#include <mutex>
#include <random>

#include <fmt/format.h>

#include "common/convert/link.h"
#include "common/utils/base64.h"
#include "common/utils/uuid.h"
#include "transport/shadowsocks/core/cipher.h"

namespace drovane::convert {

using namespace detail;

namespace {

// Builds 250 texts: 40 versions times 3 desktops for Chrome and again for Firefox, which is 240,
// then 5 Android and 5 iPhone ones. A uniform pick is therefore a desktop browser 96 percent of
// the time. The tests check the total, so a change to a loop range must be matched there.
std::vector<std::string> MakeUserAgents() {
  std::vector<std::string> out;
  static constexpr std::string_view kDesktops[] = {
      "Windows NT 10.0; Win64; x64",
      "Macintosh; Intel Mac OS X 10_15_7",
      "X11; Linux x86_64",
  };
  for (int v = 100; v < 140; ++v) {
    for (auto os : kDesktops)
      out.push_back(fmt::format("Mozilla/5.0 ({}) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 Safari/537.36",
                                os, v));
  }
  for (int v = 100; v < 140; ++v) {
    for (auto os : kDesktops) {
      // Firefox writes the macOS version with a dot and without the patch number, unlike the
      // Chrome form in kDesktops.
      const std::string platform = os.starts_with("Macintosh") ? "Macintosh; Intel Mac OS X 10.15" : std::string(os);
      out.push_back(fmt::format("Mozilla/5.0 ({}; rv:{}.0) Gecko/20100101 Firefox/{}.0", platform, v, v));
    }
  }
  for (int v = 130; v < 135; ++v)
    out.push_back(fmt::format(
        "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 Mobile Safari/537.36",
        v));
  for (int minor = 0; minor < 5; ++minor)
    out.push_back(fmt::format("Mozilla/5.0 (iPhone; CPU iPhone OS 17_{} like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
                              "like Gecko) Version/17.{} Mobile/15E148 Safari/604.1",
                              minor, minor));
  return out;
}

const std::vector<std::string>& UserAgentTexts() {
  static const std::vector<std::string> texts = MakeUserAgents();
  return texts;
}

// The views point into the strings of UserAgentTexts, a static vector that is not changed after it
// is built. Changing that vector at run time would leave them dangling.
const std::vector<std::string_view>& UserAgentViews() {
  static const std::vector<std::string_view> views(UserAgentTexts().begin(), UserAgentTexts().end());
  return views;
}

// An entry carries its own leading dot or hyphen, because RandHost appends it straight to the
// random label.
constexpr std::string_view kCdnSuffixes[] = {
    ".cloudfront.net", ".akamaized.net",     ".akamaihd.net",   ".edgekey.net",       ".edgesuite.net",
    ".fastly.net",     ".global.fastly.net", ".azureedge.net",  ".azurefd.net",       ".b-cdn.net",
    ".cdn77.org",      ".kxcdn.com",         ".llnwd.net",      ".edgecastcdn.net",   ".stackpathdns.com",
    ".cdn.cloudflare.net", ".gcdn.co",       ".alicdn.com",     ".myqcloud.com",      "-cdn.jsdelivr.net",
};

// The range is 0 to n - 1, so n must not be zero, or the subtraction wraps around. The engine is
// shared by all callers and is not thread-safe, hence the lock.
std::size_t RandomIndex(std::size_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Asks the cipher picker whether it accepts the pair and drops what it returns. ReadSs uses this
// to find out if its first base64 reading made sense.
bool VerifyMethod(const std::string& cipher, const std::string& password) {
  return transport::shadowsocks::PickCipher(cipher, {}, password).has_value();
}

// Rewrites the two characters in which the standard base64 alphabet differs, so that text in
// either alphabet can go through DecodeUrlSafe.
std::string UrlSafe(std::string s) {
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Text that doesn't decode becomes an empty string, so a damaged remark or parameter doesn't
// discard the whole link.
std::string DecodeUrlSafe(std::string_view s) {
  std::string out;
  if (!Base64Decode(s, utils::kBase64RawUrl, out)) return {};
  return out;
}

void ReadSs(Names& names, std::string_view line, std::vector<Value>& out) {
  auto u = ParseUrl(line);
  if (!u) return;
  // Taken before u can be replaced below: in the legacy form the fragment sits on the outer link,
  // not in the decoded text.
  const std::string name = names.Unique(u->fragment);
  if (u->Port().empty()) {
    std::string decoded;
    if (!Base64Decode(u->Hostname(), utils::kBase64RawStd, decoded)) return;
    auto legacy = ParseUrl("ss://" + decoded);
    if (!legacy) return;
    u = std::move(legacy);
  }
  std::string cipher, password;
  if (u->has_password) {
    cipher = u->username;
    password = u->password;
  } else {
    std::string dec;
    if (!Base64Decode(u->username, utils::kBase64RawUrl, dec)) (void)Base64Decode(u->username, utils::kBase64Std, dec);
    // Splits at the first colon, so a password may contain more of them: "aes-128-gcm:a:b" gives
    // the password "a:b".
    const auto colon = dec.find(':');
    if (colon == std::string::npos) return;
    cipher = dec.substr(0, colon);
    password = dec.substr(colon + 1);
    // A pair the cipher picker refuses is decoded once more with the unpadded standard alphabet.
    // That second result is not checked again, so the link is still output; without a colon the
    // whole text becomes the cipher and the password stays empty.
    if (!VerifyMethod(cipher, password)) {
      (void)Base64Decode(u->username, utils::kBase64RawStd, dec);
      const auto c2 = dec.find(':');
      cipher = dec.substr(0, c2);
      password = c2 == std::string::npos ? std::string() : dec.substr(c2 + 1);
    }
  }
  const Query q = u->QueryValues();
  Fields f;
  f.Str("name", name).Str("type", "ss").Str("server", u->Hostname()).Str("port", u->Port());
  f.Str("cipher", cipher).Str("password", password).Bool("udp", true);
  if (QueryGet(q, "udp-over-tcp") == "true" || QueryGet(q, "uot") == "1") f.Bool("udp-over-tcp", true);
  const std::string plugin = QueryGet(q, "plugin");
  // A plugin is read only when at least one option follows its name. Turning ";" into "&" lets the
  // query parser split it: "obfs-local;obfs=http;obfs-host=x" becomes
  // "pluginName=obfs-local&obfs=http&obfs-host=x".
  if (plugin.find(';') != std::string::npos) {
    std::string opts = plugin;
    for (auto& c : opts)
      if (c == ';') c = '&';
    const Query info = ParseQuery("pluginName=" + opts);
    const std::string pluginName = QueryGet(info, "pluginName");
    if (pluginName.find("obfs") != std::string::npos) {
      Fields po;
      po.Str("mode", QueryGet(info, "obfs")).Str("host", QueryGet(info, "obfs-host"));
      f.Str("plugin", "obfs").Map("plugin-opts", po);
    } else if (pluginName.find("v2ray-plugin") != std::string::npos) {
      std::string mode = QueryGet(info, "mode");
      // The mode and the host may also come under the obfs option names; the plugin's own names
      // win.
      if (mode.empty()) mode = QueryGet(info, "obfs");
      std::string host = QueryGet(info, "host");
      if (host.empty()) host = QueryGet(info, "obfs-host");
      Fields po;
      po.Str("mode", mode).Str("host", host).Str("path", QueryGet(info, "path"));
      po.Bool("tls", plugin.find("tls") != std::string::npos);
      f.Str("plugin", "v2ray-plugin").Map("plugin-opts", po);
    }
  }
  out.push_back(f.Build());
}

// The decoded body reads server:port:protocol:cipher:obfs:password, then "/?" and a query. There
// must be exactly six parts, and a body without "/?" is skipped. The password, the remarks and the
// two parameters are base64 again inside that text.
void ReadSsr(Names& names, std::string_view body, std::vector<Value>& out) {
  auto dec = TryDecodeBase64(body);
  if (!dec) return;
  const auto split = dec->find("/?");
  if (split == std::string::npos) return;
  const auto parts = SplitAll(std::string_view(*dec).substr(0, split), ':');
  if (parts.size() != 6) return;
  bool ok = true;
  // The alphabet is changed before the query is parsed, so that a "+" inside a base64 value
  // reaches the decoder as "-" and can't be taken for an escaped space.
  const Query q = ParseQuery(UrlSafe(dec->substr(split + 2)), &ok);
  if (!ok) return;
  Fields f;
  f.Str("name", names.Unique(DecodeUrlSafe(QueryGet(q, "remarks")))).Str("type", "ssr");
  f.Str("server", parts[0]).Str("port", parts[1]).Str("cipher", parts[3]);
  f.Str("password", DecodeUrlSafe(UrlSafe(parts[5]))).Str("obfs", parts[4]).Str("protocol", parts[2]);
  f.Bool("udp", true);
  f.StrIf("obfs-param", DecodeUrlSafe(QueryGet(q, "obfsparam")));
  f.StrIf("protocol-param", DecodeUrlSafe(QueryGet(q, "protoparam")));
  out.push_back(f.Build());
}

void ReadTrojan(Names& names, std::string_view line, std::vector<Value>& out) {
  auto u = ParseUrl(line);
  if (!u) return;
  const Query q = u->QueryValues();
  Fields f;
  f.Str("name", names.Unique(u->fragment)).Str("type", "trojan").Str("server", u->Hostname()).Str("port", u->Port());
  // The user part of the link is the password; trojan links have no separate user name here.
  f.Str("password", u->username).Bool("udp", true).Bool("skip-cert-verify", ParseBool(QueryGet(q, "allowInsecure")));
  f.StrIf("sni", QueryGet(q, "sni"));
  if (auto alpn = QueryGet(q, "alpn"); !alpn.empty()) f.StrList("alpn", SplitAll(alpn, ','));
  const std::string network = ToLower(QueryGet(q, "type"));
  f.StrIf("network", network);
  if (network == "ws") {
    Fields headers, ws;
    // Drawn anew for each link, so two conversions of the same body can differ in this field.
    headers.Str("User-Agent", RandUserAgent());
    ws.Str("path", QueryGet(q, "path")).Map("headers", headers);
    f.Map("ws-opts", ws);
  } else if (network == "grpc") {
    Fields grpc;
    grpc.Str("grpc-service-name", QueryGet(q, "serviceName"));
    f.Map("grpc-opts", grpc);
  }
  std::string fp = QueryGet(q, "fp");
  // fp names the browser to imitate and defaults to chrome, while pcs fills the separate
  // fingerprint option; the two keys must not be swapped.
  f.Str("client-fingerprint", fp.empty() ? "chrome" : fp);
  f.StrIf("fingerprint", QueryGet(q, "pcs"));
  out.push_back(f.Build());
}

void ReadTuic(Names& names, std::string_view line, std::vector<Value>& out) {
  auto u = ParseUrl(line);
  if (!u) return;
  const Query q = u->QueryValues();
  Fields f;
  f.Str("name", names.Unique(u->fragment)).Str("type", "tuic").Str("server", u->Hostname()).Str("port", u->Port());
  f.Bool("udp", true);
  // The form of the user information decides the login: "id:pw" gives uuid and password, a lone
  // "tok" gives a token.
  if (u->has_password) {
    f.Str("uuid", u->username).Str("password", u->password);
  } else {
    f.Str("token", u->username);
  }
  f.StrIf("congestion-controller", QueryGet(q, "congestion_control"));
  if (auto alpn = QueryGet(q, "alpn"); !alpn.empty()) f.StrList("alpn", SplitAll(alpn, ','));
  f.StrIf("sni", QueryGet(q, "sni"));
  if (QueryGet(q, "disable_sni") == "1") f.Bool("disable-sni", true);
  f.StrIf("udp-relay-mode", QueryGet(q, "udp_relay_mode"));
  out.push_back(f.Build());
}

void ReadHysteria(Names& names, std::string_view line, std::vector<Value>& out) {
  auto u = ParseUrl(line);
  if (!u) return;
  const Query q = u->QueryValues();
  Fields f;
  f.Str("name", names.Unique(u->fragment)).Str("type", "hysteria").Str("server", u->Hostname());
  f.Str("port", u->Port()).Str("sni", QueryGet(q, "peer")).Str("obfs", QueryGet(q, "obfs"));
  if (auto alpn = QueryGet(q, "alpn"); !alpn.empty()) f.StrList("alpn", SplitAll(alpn, ','));
  f.Str("auth_str", QueryGet(q, "auth")).Str("protocol", QueryGet(q, "protocol"));
  // The plain names win over the mbps ones: up=20&upmbps=50 gives "20". Both values are passed on
  // as text without checking a unit.
  std::string up = QueryGet(q, "up"), down = QueryGet(q, "down");
  if (up.empty()) up = QueryGet(q, "upmbps");
  if (down.empty()) down = QueryGet(q, "downmbps");
  f.Str("up", up).Str("down", down).Bool("skip-cert-verify", ParseBool(QueryGet(q, "insecure")));
  out.push_back(f.Build());
}

void ReadHysteria2(Names& names, std::string_view line, std::vector<Value>& out) {
  auto u = ParseUrl(line);
  if (!u) return;
  const Query q = u->QueryValues();
  std::string port = u->Port();
  // A link without a port means 443, unlike the anytls and plain readers, which skip such a line.
  if (port.empty()) port = "443";
  Fields f;
  f.Str("name", names.Unique(u->fragment)).Str("type", "hysteria2").Str("server", u->Hostname()).Str("port", port);
  f.Str("obfs", QueryGet(q, "obfs")).Str("obfs-password", QueryGet(q, "obfs-password"));
  f.Str("sni", QueryGet(q, "sni")).Bool("skip-cert-verify", ParseBool(QueryGet(q, "insecure")));
  if (auto alpn = QueryGet(q, "alpn"); !alpn.empty()) f.StrList("alpn", SplitAll(alpn, ','));
  // Uses the whole user part in its escaped form, so "user:pw" stays one password with the colon
  // in it and percent escapes are not undone.
  f.StrIf("password", u->EscapedUserInfo());
  f.Str("fingerprint", QueryGet(q, "pinSHA256")).Str("down", QueryGet(q, "down")).Str("up", QueryGet(q, "up"));
  out.push_back(f.Build());
}

void ReadAnytls(Names& names, std::string_view line, std::vector<Value>& out) {
  auto u = ParseUrl(line);
  if (!u) return;
  const std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return;
  // A lone user part serves as both the user name and the password.
  const std::string password = u->has_password ? u->password : u->username;
  const Query q = u->QueryValues();
  Fields f;
  f.Str("name", names.Unique(u->fragment.empty() ? host + ":" + port : u->fragment)).Str("type", "anytls");
  f.Str("server", host).Str("port", port).Str("username", u->username).Str("password", password);
  f.Str("sni", QueryGet(q, "sni")).Str("fingerprint", QueryGet(q, "hpkp"));
  f.Bool("skip-cert-verify", QueryGet(q, "insecure") == "1").Bool("udp", true);
  out.push_back(f.Build());
}

// One link can give several proxies: the k-th port is paired with the k-th protocol, so both lists
// must have the same length. For host h without a fragment or profile,
// port=1&port=2-5&protocol=TCP&protocol=UDP gives "h:1/TCP" and "h:2-5/UDP", the second with a
// port-range.
void ReadMierus(Names& names, std::string_view line, std::vector<Value>& out) {
  auto u = ParseUrl(line);
  if (!u) return;
  const std::string host = u->Hostname();
  if (host.empty()) return;
  const Query q = u->QueryValues();
  std::string base = u->fragment;
  if (base.empty()) base = QueryGet(q, "profile");
  if (base.empty()) base = host;
  const auto ports = QueryAll(q, "port");
  const auto protocols = QueryAll(q, "protocol");
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (std::size_t k = 0; k < ports.size(); ++k) {
    Fields f;
    f.Str("name", names.Unique(base + ":" + ports[k] + "/" + protocols[k])).Str("type", "mieru");
    f.Str("server", host).Str("transport", protocols[k]).Bool("udp", true);
    f.Str("username", u->username).Str("password", u->password);
    if (ports[k].find('-') != std::string::npos) {
      f.Str("port-range", ports[k]);
    } else {
      const std::string& p = ports[k];
      std::int64_t n = 0;
      bool ok = !p.empty();
      // Reading p[0] of an empty string is defined and gives a null character; ok is already false
      // then, so the loop doesn't run.
      std::size_t i = p[0] == '+' || p[0] == '-' ? 1 : 0;
      ok = ok && i < p.size();
      for (; ok && i < p.size(); ++i) {
        // The bound is checked before multiplying, so n * 10 + 9 still fits in 64 bits. A value
        // too large for that counts as malformed instead of wrapping.
        if (p[i] < '0' || p[i] > '9' || n > (INT64_MAX - 9) / 10) ok = false;
        else n = n * 10 + (p[i] - '0');
      }
      // Drops this port only; the link's other pairs are still converted.
      if (!ok) continue;
      f.Set("port", Value::Int(n));
    }
    f.StrIf("multiplexing", QueryGet(q, "multiplexing"));
    f.StrIf("handshake-mode", QueryGet(q, "handshake-mode"));
    f.StrIf("traffic-pattern", QueryGet(q, "traffic-pattern"));
    out.push_back(f.Build());
  }
}

void ReadPlainProxy(Names& names, const std::string& scheme, std::string_view line, std::vector<Value>& out) {
  auto u = ParseUrl(line);
  if (!u) return;
  const std::string host = u->Hostname(), port = u->Port();
  if (host.empty() || port.empty()) return;
  std::string creds = u->EscapedUserInfo();
  if (!creds.empty()) {
    // User information in the plain "user:pass" form can't pass as base64, because the colon is in
    // neither alphabet, so it is kept as it is.
    if (auto dec = TryDecodeBase64Lower(creds)) creds = std::move(*dec);
  }
  const auto parts = SplitAll(creds, ':');
  // SplitAll has to return at least one part even for empty text, since the first is read
  // unchecked. Anything but exactly two parts leaves the password empty.
  const std::string user = parts[0];
  const std::string pass = parts.size() == 2 ? parts[1] : std::string();
  const bool http = scheme == "http" || scheme == "https";
  Fields f;
  f.Str("name", names.Unique(u->fragment.empty() ? host + ":" + port : u->fragment));
  f.Str("type", http ? "http" : "socks5").Str("server", host).Str("port", port);
  f.Str("username", user).Str("password", pass).Bool("skip-cert-verify", false);
  // An https link becomes type http with tls set, as the type field doesn't tell the two apart.
  if (scheme == "https") f.Bool("tls", true);
  out.push_back(f.Build());
}

}  // namespace

Result<std::vector<Value>> ConvertsV2Ray(std::string_view body) {
  // Must outlive the loop, because rest, line and after are views into it.
  const std::string text = DecodeBase64(body);
  Names names;
  std::vector<Value> out;
  std::string_view rest = text;
  while (true) {
    const auto nl = rest.find('\n');
    // On the last line nl is npos and substr takes all that remains, so a body without a final
    // newline loses nothing.
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) {
      if (const auto sep = line.find("://"); sep != std::string_view::npos) {
        const std::string scheme = ToLower(line.substr(0, sep));
        const std::string_view after = line.substr(sep + 3);
        if (scheme == "ss") ReadSs(names, line, out);
        else if (scheme == "ssr") ReadSsr(names, after, out);
        else if (scheme == "vmess") ReadVmess(names, line, after, out);
        else if (scheme == "vless") ReadVless(names, line, out);
        else if (scheme == "trojan") ReadTrojan(names, line, out);
        else if (scheme == "tuic") ReadTuic(names, line, out);
        else if (scheme == "hysteria") ReadHysteria(names, line, out);
        else if (scheme == "hysteria2" || scheme == "hy2") ReadHysteria2(names, line, out);
        else if (scheme == "anytls") ReadAnytls(names, line, out);
        else if (scheme == "mierus") ReadMierus(names, line, out);
        else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
                 scheme == "socks5h")
          ReadPlainProxy(names, scheme, line, out);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (out.empty()) return Fail(Error::New("convert v2ray subscribe error: format invalid"));
  return out;
}

Result<std::vector<Value>> ConvertsV2Ray(std::span<const std::uint8_t> body) {
  return ConvertsV2Ray(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  std::string out;
  // The length picks the padding style: "aGk=" has 4 characters and is read as padded, "aGk" has 3
  // and is read as unpadded. Text that needs no padding, such as "aGVs", also takes the first
  // branch.
  if (text.size() % 4 == 0) {
    if (Base64Decode(text, utils::kBase64Std, out) || Base64Decode(text, utils::kBase64Url, out)) return out;
  } else if (Base64Decode(text, utils::kBase64RawStd, out) || Base64Decode(text, utils::kBase64RawUrl, out)) {
    return out;
  }
  return Fail(Error::New("invalid base64-encoded string"));
}

std::string DecodeBase64(std::string_view text) {
  // Never fails: a plain list of links isn't valid base64, so it comes back unchanged and one
  // entry point serves both kinds of body.
  if (auto dec = TryDecodeBase64Lower(text)) return std::move(*dec);
  return std::string(text);
}

// Sixteen random bytes encode to 22 characters, fewer once hyphens and underscores are removed.
// The label takes characters 0 to 2, then 6 and 7, then the last eight, which with the hyphens
// makes 17 characters before the suffix.
std::string RandHost() {
  while (true) {
    const auto id = utils::NewUUIDV4();
    const std::string enc = utils::Base64Encode(id.bytes, utils::kBase64RawUrl);
    std::string s;
    for (char c : enc) {
      if (c == '-' || c == '_') continue;
      s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // Too few characters left after the removals: draw again.
    if (s.size() < 11) continue;
    return s.substr(0, 3) + "---" + s.substr(6, 2) + "-" + s.substr(s.size() - 8) +
           std::string(kCdnSuffixes[RandomIndex(std::size(kCdnSuffixes))]);
  }
}

std::string RandUserAgent() {
  const auto& texts = UserAgentTexts();
  return texts[RandomIndex(texts.size())];
}

std::span<const std::string_view> BrowserUserAgents() { return UserAgentViews(); }

std::span<const std::string_view> CdnHostSuffixes() { return kCdnSuffixes; }

// The map compares keys by exact case, so a lookup of "User-Agent" would miss "user-AGENT"; hence
// the scan over all names. Only the first value counts: a list such as {"", "x"} is replaced.
void SetUserAgent(HeaderMap& header) {
  for (const auto& [name, values] : header) {
    if (ToLower(name) == "user-agent" && !values.empty() && !values.front().empty()) return;
  }
  // Drop the empty entries under other spellings so one value remains.
  for (auto it = header.begin(); it != header.end();) {
    // erase returns the next entry, so the iterator must not be advanced as well.
    if (ToLower(it->first) == "user-agent") it = header.erase(it);
    else ++it;
  }
  header["User-Agent"] = {RandUserAgent()};
}

}  // namespace drovane::convert
