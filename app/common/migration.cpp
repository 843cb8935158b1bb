#include "common/migration.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>
#include <algorithm>
#include <exception>
#include <utility>

#include "common/app_error.h"
#include "common/app_path.h"
#include "common/file_ext.h"
#include "common/snowflake.h"

namespace kalvento {

namespace {

[[noreturn]] void Malformed(const QString& what) {
  throw AppError(QStringLiteral("MIGRATION_FAILED"), QStringLiteral("malformed legacy entry: ") + what);
}

std::optional<QString> OptText(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// One table from legacy text ids to new record ids for the whole run; a run
// over stored rows starts from the ids their conversion gave.
class IdMap {
 public:
  IdMap() = default;
  explicit IdMap(const Json& given) {
    if (!given.is_object()) Malformed(QStringLiteral("recorded ids"));
    for (const auto& [old, id] : given.items()) {
      if (!id.is_number_integer()) Malformed(QStringLiteral("recorded ids"));
      map_.insert(QString::fromStdString(old), id.get<qint64>());
    }
  }
  qint64 get(const QString& old) {
    const auto it = map_.find(old);
    if (it != map_.end()) return *it;
    const qint64 id = snowflake().id();
    map_.insert(old, id);
    return id;
  }
  std::optional<qint64> find(const QString& old) const {
    const auto it = map_.find(old);
    if (it == map_.end()) return std::nullopt;
    return *it;
  }
  QByteArray dump() const {
    Json out = Json::object();
    for (auto it = map_.begin(); it != map_.end(); ++it) out[it.key().toStdString()] = it.value();
    return QByteArray::fromStdString(out.dump());
  }

 private:
  QHash<QString, qint64> map_;
};

QString OldId(const Json& entry, const char* what) {
  const Json* id = Member(entry, "id");
  if (!id || !id->is_string()) Malformed(QLatin1String(what) + QStringLiteral(" id is not a text"));
  return QString::fromStdString(id->get<std::string>());
}

// A legacy profile entry in its JSON form; members that are absent take the
// defaults of a new profile.
Profile ProfileFromJson(const Json& j) {
  Profile p;
  const auto text = [&](const char* key) -> std::optional<QString> {
    const Json* v = Member(j, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) Malformed(QStringLiteral("profile ") + QLatin1String(key));
    return QString::fromStdString(v->get<std::string>());
  };
  const auto integer = [&](const char* key) -> std::optional<qint64> {
    const Json* v = Member(j, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) Malformed(QStringLiteral("profile ") + QLatin1String(key));
    return v->is_number_integer() ? v->get<qint64>() : static_cast<qint64>(v->get<double>());
  };
  p.id = *integer("id");
  p.label = text("label").value_or(QString());
  p.currentGroupName = text("currentGroupName");
  p.url = text("url").value_or(QString());
  if (const auto d = text("lastUpdateDate")) {
    const QDateTime t = QDateTime::fromString(*d, Qt::ISODateWithMs);
    if (!t.isValid()) Malformed(QStringLiteral("profile lastUpdateDate"));
    p.lastUpdateDate = t;
  }
  p.autoUpdateDuration = std::chrono::microseconds(integer("autoUpdateDuration").value_or(86400000000LL));
  if (const Json* s = Member(j, "subscriptionInfo")) {
    if (!s->is_object()) Malformed(QStringLiteral("profile subscriptionInfo"));
    const auto field = [&](const char* key) -> qint64 {
      const Json* v = Member(*s, key);
      if (!v) return 0;
      if (!v->is_number()) Malformed(QStringLiteral("profile subscriptionInfo"));
      return v->is_number_integer() ? v->get<qint64>() : static_cast<qint64>(v->get<double>());
    };
    p.subscriptionInfo = SubscriptionInfo{field("upload"), field("download"), field("total"), field("expire")};
  }
  if (const Json* v = Member(j, "autoUpdate")) {
    if (!v->is_boolean()) Malformed(QStringLiteral("profile autoUpdate"));
    p.autoUpdate = v->get<bool>();
  } else {
    p.autoUpdate = true;
  }
  if (const Json* m = Member(j, "selectedMap")) {
    if (!m->is_object()) Malformed(QStringLiteral("profile selectedMap"));
    for (const auto& [k, v] : m->items()) {
      if (!v.is_string()) Malformed(QStringLiteral("profile selectedMap"));
      p.selectedMap.emplace_back(QString::fromStdString(k), QString::fromStdString(v.get<std::string>()));
    }
  }
  if (const Json* u = Member(j, "unfoldSet")) {
    if (!u->is_array()) Malformed(QStringLiteral("profile unfoldSet"));
    for (const auto& v : *u) {
      if (!v.is_string()) Malformed(QStringLiteral("profile unfoldSet"));
      const QString s = QString::fromStdString(v.get<std::string>());
      if (!p.unfoldSet.contains(s)) p.unfoldSet.append(s);
    }
  }
  if (const auto t = text("overwriteType")) {
    const auto kind = enumByName<OverwriteType>(*t);
    if (!kind) Malformed(QStringLiteral("profile overwriteType"));
    p.overwriteType = *kind;
  }
  p.scriptId = integer("scriptId");
  p.order = integer("order");
  return p;
}

// Legacy profile files are named after their old ids; only plain names
// (ASCII letters, digits, '_' and '-', 1 to 128 of them) are used as file
// names.
bool PlainFileName(const QString& id) {
  if (id.isEmpty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
  });
}

// Room for more members in an object, its present ones moved there once:
// an ordered object's list copies every member, value and all, each time
// it grows (its keys are constant, so they cannot be moved).
void MakeRoom(Json& object, std::size_t more) {
  if (!object.is_object()) return;
  Json::object_t& members = object.get_ref<Json::object_t&>();
  if (members.capacity() >= members.size() + more) return;
  Json::object_t grown;
  grown.reserve(members.size() + more);
  for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
  members.swap(grown);
}

}  // namespace

namespace {

// With consume, the map is moved into the result rather than copied.
MigrationData Convert(Json& m, const QString& home, FileExt::NewFiles& files, IdMap& ids, bool consume) {
  MigrationData data;
  const AppPath paths(home, {}, {});
  // The scripts and documents go to names nothing reads before the settings
  // naming their rows are written (a run over stored rows writes them
  // again), so they are written in place and flushed together; the batch
  // makes them (on a thread of its own, when asked) while this goes on.

  // (1) Settings members of the legacy layout move to the current ones.
  // Values are copied out before the map grows: ordered JSON objects move
  // their members when a key is added. The room for the four members this
  // may add is made first, so that the whole map is not copied each time.
  MakeRoom(m, 4);
  if (m.contains("accessControl")) {
    Json access = m["accessControl"];
    if (access.is_object()) access["enable"] = m.contains("isAccessControl") ? m["isAccessControl"] : Json(nullptr);
    m["accessControl"] = access;
    if (!m.contains("vpnProps") || !m["vpnProps"].is_object()) m["vpnProps"] = Json::object();
    m["vpnProps"]["accessControl"] = access;
  }
  if (m.contains("vpnProps") && m["vpnProps"].is_object()) {
    const Json access = m["vpnProps"].contains("accessControl") ? m["vpnProps"]["accessControl"] : Json(nullptr);
    m["vpnProps"]["accessControlProps"] = access;
  }
  const Json dav = m.contains("dav") ? m["dav"] : Json(nullptr);
  m["davProps"] = dav;
  Json app = m.contains("appSetting") && m["appSetting"].is_object() ? m["appSetting"] : Json::object();
  app["restoreStrategy"] = app.contains("recoveryStrategy") ? app["recoveryStrategy"] : Json(nullptr);
  m["appSettingProps"] = app;
  const Json style = m.contains("proxiesStyle") ? m["proxiesStyle"] : Json(nullptr);
  m["proxiesStyleProps"] = style;

  // (2) Scripts: their texts go to files named after the new ids.
  // Nothing is added to the map from here on: its members stay in place.
  const Json* scripts = Member(m, "scripts");
  if (!scripts || !scripts->is_array() || scripts->empty()) {
    const Json* props = Member(m, "scriptProps");
    scripts = props ? Member(*props, "scripts") : nullptr;
  }
  const QDateTime now = QDateTime::currentDateTime();
  if (scripts && scripts->is_array()) {
    for (const Json& e : *scripts) {
      const auto id = OptText(e, "id");
      const auto content = OptText(e, "content");
      const auto label = OptText(e, "label");
      if (!id || !content || !label) continue;
      const qint64 newId = ids.get(*id);
      files.writeLater(paths.getScriptPath(newId), content->toUtf8());
      data.scripts.append({newId, *label, now});
    }
  }

  // (3) Global rules.
  if (m.contains("rules") && m["rules"].is_array()) {
    for (Json& e : m["rules"]) {
      const qint64 newId = ids.get(OldId(e, "rule"));
      e["id"] = newId;
      data.rules.append(Rule::parse(OptText(e, "value").value_or(QString()), newId));
      data.links.append({std::nullopt, newId, std::nullopt, std::nullopt});
    }
  }

  // (4) Profiles, with the rules they add and disable and their script.
  if (m.contains("profiles") && m["profiles"].is_array()) {
    for (Json& e : m["profiles"]) {
      if (!e.is_object() || !e.contains("id")) continue;
      const QString oldId = OldId(e, "profile");
      const qint64 profileId = ids.get(oldId);
      // Room for "scriptId" and "overwriteType".
      MakeRoom(e, 2);
      e["id"] = profileId;
      if (const Json* over = Member(e, "overwrite")) {
        if (const Json* standard = Member(*over, "standardOverwrite")) {
          if (const Json* added = Member(*standard, "addedRules"); added && added->is_array()) {
            for (const Json& r : *added) {
              const qint64 ruleId = ids.get(OldId(r, "added rule"));
              data.rules.append(Rule::parse(OptText(r, "value").value_or(QString()), ruleId));
              data.links.append({profileId, ruleId, RuleScene::added, std::nullopt});
            }
          }
          if (const Json* disabled = Member(*standard, "disabledRuleIds"); disabled && disabled->is_array()) {
            for (const Json& d : *disabled) {
              if (!d.is_string()) Malformed(QStringLiteral("disabled rule id is not a text"));
              if (const auto ruleId = ids.find(QString::fromStdString(d.get<std::string>()))) {
                data.links.append({profileId, *ruleId, RuleScene::disabled, std::nullopt});
              }
            }
          }
        }
        std::optional<qint64> newScript;
        if (const Json* script = Member(*over, "scriptOverwrite")) {
          if (const Json* sid = Member(*script, "scriptId")) {
            if (!sid->is_string()) Malformed(QStringLiteral("script id is not a text"));
            newScript = ids.find(QString::fromStdString(sid->get<std::string>()));
          }
        }
        Json type = Member(*over, "type") ? (*over)["type"] : Json(nullptr);
        // The erase moves the members after it: over is not read past here.
        e.erase("scriptId");
        if (newScript) e["scriptId"] = *newScript;
        e["overwriteType"] = std::move(type);
      }
      // A legacy profile whose document is missing keeps no file; the rest of
      // its data still converts.
      if (PlainFileName(oldId))
        files.copyLaterIfPresent(paths.profilesPath() + QLatin1Char('/') + oldId + QStringLiteral(".yaml"),
                                 paths.getProfilePath(profileId));
      data.profiles.append(ProfileFromJson(e));
    }
  }

  // (5) The current profile.
  if (const Json* current = Member(m, "currentProfileId")) {
    std::optional<qint64> mapped;
    if (current->is_string()) mapped = ids.find(QString::fromStdString(current->get<std::string>()));
    if (mapped) {
      m["currentProfileId"] = *mapped;
    } else {
      m.erase("currentProfileId");
    }
  }
  data.record = ConversionRecord{QString(), ids.dump()};
  data.configMap = consume ? JsonValue(std::move(m)) : JsonValue(m);
  return data;
}

}  // namespace

MigrationData oldToNowTask(Json& m, const QString& home) {
  FileExt::NewFiles files;
  MigrationData data = oldToNowTask(m, home, files);
  files.finish();
  return data;
}

MigrationData oldToNowTask(Json& m, const QString& home, FileExt::NewFiles& files) {
  IdMap ids;
  return Convert(m, home, files, ids, false);
}

MigrationData oldToNowTaskConsuming(Json& m, const QString& home, FileExt::NewFiles& files) {
  IdMap ids;
  return Convert(m, home, files, ids, true);
}

MigrationData oldToNowAgain(Json& m, const QString& home, const Json& recordedIds, FileExt::NewFiles& files) {
  IdMap ids(recordedIds);
  MigrationData data = Convert(m, home, files, ids, true);
  // Its rows are stored with the record.
  data.rules.clear();
  data.scripts.clear();
  data.profiles.clear();
  data.links.clear();
  data.record.reset();
  return data;
}

namespace {

// What a conversion's record names its input by: the settings' text.
QString LegacyInputDigest(const std::string& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())), QCryptographicHash::Sha256)
          .toHex());
}

}  // namespace

Migration::Migration(Preferences& preferences, QString homeDir, MigrationRecords records)
    : preferences_(preferences), home_(std::move(homeDir)), records_(std::move(records)) {}

namespace {

// The work of a worker, its failure carried back to the loop: no exception
// crosses the worker.
template <class F>
auto Caught(F fn) {
  return [fn = std::move(fn)]() mutable {
    try {
      return std::make_pair(std::optional<MigrationData>(fn()), std::exception_ptr());
    } catch (...) {
      return std::make_pair(std::optional<MigrationData>(), std::current_exception());
    }
  };
}

}  // namespace

QCoro::Task<MigrationData> Migration::_oldToNow(Json settings) {
  const QString home = home_;
  // The text the digest is taken of, parsed again only for a second run.
  const auto input = std::make_shared<std::string>(settings.dump());
  // Shared with the workers; an unfinished batch removes its files when the
  // last holder lets go.
  auto files = std::make_shared<FileExt::NewFiles>();
  auto converting = QtConcurrent::run(Caught([settings = std::move(settings), home, files]() mutable {
    // Let go of before the result is handed over: the loop decides alone
    // whether this batch's files stay.
    const std::shared_ptr<FileExt::NewFiles> batch = std::move(files);
    // The documents are linked and the scripts written as the conversion
    // names them.
    batch->makeLaterBeside();
    MigrationData out = oldToNowTaskConsuming(settings, home, *batch);
    return out;
  }));
  // The digest is taken, and the record looked up on the database's worker,
  // while the data converts.
  const QString digest = LegacyInputDigest(*input);
  std::optional<QCoro::Task<std::optional<QByteArray>>> finding;
  if (records_.find) finding.emplace(records_.find(digest));
  auto [data, failure] = co_await converting;
  if (data) data->record->input = digest;
  // Not in a conditional expression: there g++ 12 freed the awaited
  // result twice.
  std::optional<QByteArray> given;
  if (finding) given = co_await std::move(*finding);
  if (failure) std::rethrow_exception(failure);
  // A conversion of this very data whose rows committed, and whose settings
  // never reached the file: its ids again over the stored rows, and its
  // files made again (they may not have reached the disk before the rows);
  // this run's files go.
  if (given) {
    files = std::make_shared<FileExt::NewFiles>();
    auto repeating = QtConcurrent::run(Caught([input, home, files, ids = *given]() mutable {
      const std::shared_ptr<FileExt::NewFiles> batch = std::move(files);
      Json m = parseJson(*input);
      const Json recorded = Json::parse(ids.constData(), ids.constData() + ids.size(), nullptr, false);
      return oldToNowAgain(m, home, recorded, *batch);
    }));
    auto [again, failed] = co_await repeating;
    if (failed) std::rethrow_exception(failed);
    data = std::move(again);
  }
  // The files are flushed while the rows are written; the settings wait for
  // both.
  files_on_disk_ = QtConcurrent::run([files] {
    try {
      files->finish();
      return std::exception_ptr();
    } catch (...) {
      return std::current_exception();
    }
  });
  co_return std::move(*data);
}

QCoro::Task<Config> Migration::migrationIfNeeded(std::optional<Json> settings, Restore restore) {
  old_version_ = preferences_.getVersion();
  if (old_version_ == Preferences::kCurrentVersion) {
    if (!settings) co_return Config();
    try {
      co_return Config::fromJson(*settings);
    } catch (const AppError&) {
      const auto legacy = settings->find("proxiesStyle");
      if (legacy == settings->end() || legacy->is_null()) throw AppError(QStringLiteral("LOCAL_DATA_DAMAGED"), kDamaged);
      old_version_ = 0;
    }
  }
  MigrationData data;
  bool had_vantor = false;
  const bool converting = old_version_ == 0 && settings;
  const bool first_start = !settings;
  // A conversion gives the map itself.
  if (settings && !converting) data.configMap = JsonValue(*std::move(settings));
  if (converting) {
    if (auto vantor = preferences_.getVantorConfigMap()) {
      (*settings)["patchVantorConfig"] = *vantor;
      had_vantor = true;
    }
    data = co_await _oldToNow(*std::move(settings));
  }
  // The settings, the version and the legacy kernel settings' removal go
  // to the file in one write, once the restore has ended: a failed restore
  // leaves the file as it was, legacy data and all. They are set first, so
  // that the restore can have the file's new content written aside while
  // its rows commit (PreferencesStore::stage).
  PreferencesStore* store = preferences_.store();
  if (store) store->hold();
  if (had_vantor) preferences_.clearVantorConfig();
  preferences_.setVersion();
  Config config;
  try {
    config = co_await restore(std::move(data));
    // A restore that named none of the files still records nothing before
    // they are on disk.
    if (files_on_disk_) {
      const std::exception_ptr failure = co_await *files_on_disk_;
      if (failure) std::rethrow_exception(failure);
    }
    if (store) {
      // The side write's own outcome is release's to read.
      const QFuture<bool> staged = store->staged();
      co_await staged;
    }
  } catch (...) {
    if (store) store->release(false);
    throw;
  }
  // A failed write leaves the legacy settings, and the record lets the next
  // start write these again over the same rows. The file's new name is
  // flushed off the start's path, and the record goes only after that: a
  // power cut meanwhile may bring back the legacy file, which the record
  // converts again over the same rows. A first start's write needs no
  // flush of its name: without it the home is a first start's again.
  const bool recorded = converting && records_.clear;
  if (store && !store->release(true, !recorded && !first_start))
    throw AppError(QStringLiteral("PREFERENCES_ERROR"), QStringLiteral("the converted settings could not be saved"));
  if (recorded) {
    const QString directory = store ? store->directory() : QString();
    records_.clear([directory] {
      if (!directory.isEmpty()) FileExt::syncDirectory(directory);
    });
  }
  co_return config;
}

}  // namespace kalvento
