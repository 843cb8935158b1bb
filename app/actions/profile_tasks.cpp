#include "actions/profile_tasks.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>

#include <nlohmann/json.hpp>

#include "common/app_error.h"
#include "common/compute.h"
#include "common/yaml_writer.h"

namespace kalvento {

namespace {

std::string s(const QString& t) { return t.toStdString(); }
QString q(const std::string& t) { return QString::fromStdString(t); }

Json strings(const QStringList& list) {
  Json a = Json::array();
  for (const QString& t : list) a.push_back(s(t));
  return a;
}

// A null or missing member becomes an empty map; the reference is to it.
Json& mapAt(Json& parent, const char* key) {
  Json& v = parent[key];
  if (v.is_null()) v = Json::object();
  return v;
}

// "a, b;c" -> [a, b, c]; one piece (or none) keeps the text as it was.
Json splitValue(const QString& value) {
  static const QRegularExpression separators(QStringLiteral("[, ;]+"));
  const QStringList pieces = value.split(separators, Qt::SkipEmptyParts);
  if (pieces.size() >= 2) return strings(pieces);
  return s(value);
}

bool isTrue(const Json& parent, const char* key) {
  const auto it = parent.find(key);
  return it != parent.end() && it->is_boolean() && it->get<bool>();
}

// Remote providers download into the profile's own directory, named by the URL.
void pointProviders(Json& config, const char* key, const QString& dir) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_object()) return;
  for (auto& [name, provider] : it->items()) {
    (void)name;
    if (!provider.is_object()) continue;
    const auto type = provider.find("type");
    const auto url = provider.find("url");
    if (type == provider.end() || !type->is_string() || type->get_ref<const std::string&>() != "http") continue;
    if (url == provider.end() || url->is_null()) continue;
    const QString text = url->is_string() ? q(url->get_ref<const std::string&>()) : q(url->dump());
    provider["path"] = s(QDir(dir).filePath(md5Hex(text)));
  }
}

// A document that is not the user's own reads and writes files only in its
// profile's providers directory: a provider whose path leads elsewhere
// (absolute, or out through "..") is left out.
// The core reads a relative path from its home, the directory above the
// profiles directory.
void confineProviders(Json& config, const char* key, const QString& base, const QString& home, qint64 profileId,
                      QStringList* warnings) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_object()) return;
  const QString root = QDir::cleanPath(base) + QLatin1Char('/');
  std::vector<std::string> refused;
  for (auto& [name, provider] : it->items()) {
    if (!provider.is_object()) continue;
    const auto path = provider.find("path");
    if (path == provider.end() || path->is_null()) continue;
    const QString text = path->is_string() ? q(path->get_ref<const std::string&>()) : QString();
    const QString resolved = QDir::cleanPath(QDir::isAbsolutePath(text) ? text : home + QLatin1Char('/') + text);
    if (text.isEmpty() || !resolved.startsWith(root)) refused.push_back(name);
  }
  for (const std::string& name : refused) {
    it->erase(name);
    if (warnings)
      warnings->append(QStringLiteral("profile %1: provider \"%2\" reads outside its directory and is left out")
                           .arg(profileId)
                           .arg(q(name)));
  }
}

// The group as the core reads it: the app's storage keys and unset members left out.
Json groupForCore(const ProxyGroup& group) {
  Json j = group.toJson();
  Json out = Json::object();
  for (auto& [k, v] : j.items()) {
    if (k == "id" || k == "profileId" || k == "order" || v.is_null()) continue;
    out[k] = v;
  }
  return out;
}

QString upper(const std::optional<QString>& t) { return t.value_or(QString()).toUpper(); }

}  // namespace

QString md5Hex(const QString& text) { return md5HexOfBytes(text.toUtf8()); }

QString md5HexOfBytes(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

namespace {

// The build over config, the working map (the profile's own, copied or moved in).
Json buildMapOver(Json config, const MakeRealProfileState& state, const ProfileBuildOptions& options,
                  QStringList* warnings) {
  if (!config.is_object()) config = Json::object();
  const PatchVantorConfig& p = state.realPatchConfig;
  const bool controllerOpen = p.externalController == ExternalControllerStatus::open;

  // 1. The top-level settings.
  config["external-controller"] = s(jsonText(p.externalController));
  if (controllerOpen && !options.controllerSecret.isEmpty()) config["secret"] = s(options.controllerSecret);
  config["external-ui"] = "";
  config["interface-name"] = "";
  config["external-ui-url"] = "";
  config["tcp-concurrent"] = p.tcpConcurrent;
  config["unified-delay"] = p.unifiedDelay;
  config["ipv6"] = p.ipv6;
  config["log-level"] = s(jsonText(p.logLevel));
  config["port"] = p.port;
  config["socks-port"] = p.socksPort;
  config["keep-alive-interval"] = p.keepAliveInterval;
  config["mixed-port"] = p.mixedPort;
  config["redir-port"] = p.redirPort;
  config["tproxy-port"] = p.tproxyPort;
  config["find-process-mode"] = s(jsonText(p.findProcessMode));
  config["allow-lan"] = p.allowLan;
  config["mode"] = s(jsonText(p.mode));

  // Servers a subscription's author chose, on addresses of their choosing:
  // only the user's own documents open them. The controller's other ways in
  // and the inbound servers go the same way; the local settings above are
  // the only ones that open anything.
  if (options.subscription) {
    for (const char* key : {"listeners", "tuic-server", "ss-config", "vmess-config", "external-controller-tls",
                            "external-controller-unix", "external-controller-pipe", "external-controller-cors",
                            "external-ui-name", "external-doh-server", "bind-address"}) {
      const auto it = config.find(key);
      if (it == config.end()) continue;
      // The core's reading of a document fills every key; only what it set is worth a line.
      const std::string_view name(key);
      const bool set = !(it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()) ||
                         ((it->is_array() || it->is_object()) && it->empty()) ||
                         (it->is_object() && it->contains("enable") && (*it)["enable"] == false) ||
                         name == "external-controller-cors" || (name == "bind-address" && *it == "*"));
      config.erase(it);
      if (warnings && set)
        warnings->append(QStringLiteral("profile %1 is not the user's own: its \"%2\" is left out")
                             .arg(state.profileId)
                             .arg(QString::fromLatin1(key)));
    }
    if (!(controllerOpen && !options.controllerSecret.isEmpty())) config.erase("secret");
  }

  // 2. TUN.
  {
    Json& tun = mapAt(config, "tun");
    if (!tun.is_object()) tun = Json::object();
    tun["enable"] = p.tun.enable;
    tun["device"] = s(p.tun.device);
    tun["dns-hijack"] = strings(p.tun.dnsHijack);
    tun["stack"] = s(jsonText(p.tun.stack));
    tun["route-address"] = strings(p.tun.routeAddress);
    tun["auto-route"] = p.tun.autoRoute;
  }

  // 3.
  config["geodata-loader"] = s(jsonText(p.geodataLoader));

  // 4. Sniffer ports as texts.
  if (const auto sniffer = config.find("sniffer"); sniffer != config.end() && sniffer->is_object()) {
    if (const auto sniff = sniffer->find("sniff"); sniff != sniffer->end() && sniff->is_object()) {
      for (auto& [proto, entry] : sniff->items()) {
        (void)proto;
        if (!entry.is_object()) continue;
        const auto ports = entry.find("ports");
        if (ports == entry.end() || !ports->is_array()) continue;
        Json texts = Json::array();
        for (const Json& port : *ports) texts.push_back(port.is_string() ? port : Json(port.dump()));
        *ports = std::move(texts);
      }
    }
  }

  // 5.
  if (!mapAt(config, "profile").is_object()) config["profile"] = Json::object();

  // 6. Remote providers into the app's storage.
  const QString base = QDir(state.profilesPath).filePath(QStringLiteral("providers/") + QString::number(state.profileId));
  pointProviders(config, "proxy-providers", base + QStringLiteral("/proxies"));
  pointProviders(config, "rule-providers", base + QStringLiteral("/rules"));
  if (options.subscription) {
    const QString home = QDir::cleanPath(state.profilesPath + QStringLiteral("/.."));
    confineProviders(config, "proxy-providers", base, home, state.profileId, warnings);
    confineProviders(config, "rule-providers", base, home, state.profileId, warnings);
  }

  // 7.
  config["profile"]["store-selected"] = false;

  // 8. The geo resources under the keys the core reads.
  config["geox-url"] = raw(p.geoXUrl);

  // 9.
  config["global-ua"] = s(p.globalUa && !p.globalUa->isEmpty() ? *p.globalUa : state.defaultUA);

  // 10. Hosts.
  {
    Json& hosts = mapAt(config, "hosts");
    if (!hosts.is_object()) hosts = Json::object();
    for (const auto& [name, value] : p.hosts) hosts[s(name)] = splitValue(value);
  }

  // 11. DNS.
  {
    Json& profileDns = mapAt(config, "dns");
    const bool profileDnsOn = profileDns.is_object() && isTrue(profileDns, "enable");
    // The document's own DNS server listens where the user's settings say.
    if (options.subscription && profileDnsOn && !state.overrideDns) profileDns["listen"] = s(p.dns.listen);
    if (state.overrideDns || !profileDnsOn) {
      Dns dns = p.dns;
      if (!profileDnsOn) dns.nameserver.append(QStringLiteral("system://"));
      Json out = dns.toJson();
      Json policy = Json::object();
      for (const auto& [pattern, servers] : dns.nameserverPolicy) policy[s(pattern)] = splitValue(servers);
      out["nameserver-policy"] = std::move(policy);
      config["dns"] = std::move(out);
    }
  }

  // 12.
  if (state.appendSystemDns) {
    Json& dns = config["dns"];
    if (!dns.is_object()) dns = Json::object();
    Json& ns = dns["nameserver"];
    if (!ns.is_array()) ns = Json::array();
    const bool has = std::any_of(ns.begin(), ns.end(), [](const Json& v) { return v.is_string() && v == "system://"; });
    if (!has) ns.push_back("system://");
  }

  // 13. Rules.
  Json rules = Json::array();
  if (!state.rules.isEmpty()) {
    for (const Rule& r : state.rules) {
      if (const auto line = r.rawValue()) rules.push_back(s(*line));
    }
  } else {
    // The profile's own lines move over as they are: only a final target needs reading them.
    Json own = Json::array();
    if (const auto it = config.find("rules"); it != config.end() && it->is_array()) {
      for (Json& r : *it) {
        if (r.is_string()) own.push_back(std::move(r));
      }
    }
    if (!state.addedRules.isEmpty()) {
      QList<Rule> added = state.addedRules;
      const bool wantsFinal = std::any_of(added.begin(), added.end(),
                                          [](const Rule& r) { return upper(r.ruleTarget) == QStringLiteral("MATCH"); });
      if (wantsFinal) {
        std::optional<QString> finalTarget;
        for (auto it = own.rbegin(); it != own.rend() && !finalTarget; ++it) {
          try {
            const Rule r = Rule::parse(q(it->get_ref<const std::string&>()), 0);
            if (r.ruleAction == RuleAction::MATCH && r.ruleTarget && !r.ruleTarget->isEmpty()) finalTarget = r.ruleTarget;
          } catch (const AppError&) {
            // Not a rule line: the core reports it; it names no target here.
          }
        }
        if (finalTarget) {
          for (Rule& r : added) {
            if (upper(r.ruleTarget) == QStringLiteral("MATCH")) r.ruleTarget = finalTarget;
          }
        }
      }
      for (const Rule& r : added) {
        if (const auto line = r.rawValue()) rules.push_back(s(*line));
      }
    }
    for (Json& line : own) rules.push_back(std::move(line));
  }

  // 14.
  if (!state.proxyGroups.isEmpty()) {
    Json groups = Json::array();
    for (const ProxyGroup& g : state.proxyGroups) groups.push_back(groupForCore(g));
    config["proxy-groups"] = std::move(groups);
  }

  // 15.
  config["rules"] = std::move(rules);
  return config;
}

RealProfile encodeRealProfile(const Json& map, QStringList warnings, bool digest) {
  RealProfile out;
  out.warnings = std::move(warnings);
  out.text = Yaml::encode(map);
  // A large profile's megabytes are made UTF-8 once, for the digest and the file.
  out.bytes = out.text.toUtf8();
  if (digest) out.digest = md5HexOfBytes(out.bytes);
  return out;
}

}  // namespace

Json buildRealProfileMap(const MakeRealProfileState& state, const ProfileBuildOptions& options, QStringList* warnings) {
  return buildMapOver(state.rawConfig.get().is_object() ? state.rawConfig.get() : Json::object(), state, options,
                      warnings);
}

RealProfile buildRealProfile(const MakeRealProfileState& state, const ProfileBuildOptions& options) {
  QStringList warnings;
  const Json map = buildRealProfileMap(state, options, &warnings);
  return encodeRealProfile(map, std::move(warnings), options.digest);
}

QCoro::Task<RealProfile> makeRealProfileTask(MakeRealProfileState state, ProfileBuildOptions options) {
  // The task owns the state: a large profile's map is moved into the build,
  // not copied once more.
  QFuture<RealProfile> running =
      QtConcurrent::run([state = std::move(state), options = std::move(options)]() mutable {
        Json raw = std::move(state.rawConfig).take();
        QStringList warnings;
        const Json map = buildMapOver(std::move(raw), state, options, &warnings);
        return encodeRealProfile(map, std::move(warnings), options.digest);
      });
  co_return co_await running;
}

QCoro::Task<QString> encodeYamlTask(Json map) {
  QFuture<QString> running = QtConcurrent::run([map = std::move(map)] { return Yaml::encode(map); });
  co_return co_await running;
}

QCoro::Task<Json> decodeJSONTask(QString text) {
  struct Decoded {
    Json value;
    QString error;
  };
  // Exceptions do not cross QtConcurrent as themselves: the failure comes back as a value.
  QFuture<Decoded> running = QtConcurrent::run([text = std::move(text)] {
    const QByteArray bytes = text.toUtf8();
    Decoded out;
    try {
      out.value = parseJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const std::exception& e) {
      out.error = QString::fromUtf8(e.what());
      if (out.error.isEmpty()) out.error = QStringLiteral("malformed JSON");
    }
    return out;
  });
  Decoded decoded = co_await running;
  if (!decoded.error.isEmpty()) throw AppError(QStringLiteral("FORMAT_ERROR"), decoded.error);
  co_return std::move(decoded.value);
}

QList<Group> toGroups(const ComputeGroupsState& state) {
  const ProxiesData& data = state.proxiesData;
  QList<Group> groups;
  if (data.proxies.empty()) return groups;
  const ProxiesIndex index = indexProxies(data);
  for (const QString& name : data.all) {
    const JsonValue* entry = index.value(name);
    if (!entry || !entry->get().is_object()) continue;
    const auto type = entry->get().find("type");
    if (type == entry->get().end() || !type->is_string()) continue;
    // The kind as the report's bytes: a line's report names tens of
    // thousands of proxies, and a text made of each kind and of every group
    // kind's two spellings to compare with was most of this walk.
    const std::string& kind = type->get_ref<const std::string&>();
    bool isGroup = false;
    for (GroupType g : enumValues<GroupType>()) isGroup = isGroup || kind == enumName(g) || kind == enumJsonText(g);
    if (!isGroup) continue;
    if (auto g = groupFromProxies(data, name, index)) groups.append(std::move(*g));
  }
  return computeSort(groups, state.sortType, state.delayMap, state.selectedMap, state.defaultTestUrl);
}

QCoro::Task<QList<Group>> toGroupsTask(ComputeGroupsState state) {
  // The report of a line is tens of thousands of entries, and freeing it
  // took about as long as the groups: the groups come back first, and the
  // last holder frees the report on a worker.
  auto held = std::make_shared<ComputeGroupsState>(std::move(state));
  QFuture<QList<Group>> running = QtConcurrent::run([held] { return toGroups(*held); });
  QList<Group> groups = co_await running;
  QThreadPool::globalInstance()->start([held = std::move(held)]() mutable { held.reset(); });
  co_return groups;
}

}  // namespace kalvento
