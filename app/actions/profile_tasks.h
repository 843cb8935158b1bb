#pragma once

// The background tasks of the actions: the configuration the core runs,
// built from a profile's document, the app's kernel settings and the user's
// overrides; YAML and JSON coding of large values; and the group list of a
// proxy report. Each task copies its input to a worker and its result back.

#include <QList>
#include <QString>
#include <QStringList>
#include <QCoroTask>

#include "models/live.h"
#include "models/state.h"

namespace kalvento {

// What the build needs beside MakeRealProfileState.
struct ProfileBuildOptions {
  // The document's author is not the user (a profile from a URL, the
  // account's line): servers and controller ways in it would open are left
  // out, its DNS listens where the settings say, and its providers stay in
  // the profile's providers directory.
  bool subscription = false;
  // Written as "secret" while the external controller is open.
  QString controllerSecret;
  // The MD5 made with the text; false leaves the digest empty for the
  // caller to make (a forced apply needs it only once the core took the text).
  bool digest = true;
};

// The built configuration: its YAML text, the text's UTF-8 bytes (as the
// file holds them) and their MD5 (empty beside bytes: left for the caller),
// with the warnings of the build for the caller to log.
struct RealProfile {
  QString text;
  QString digest;
  QStringList warnings;
  QByteArray bytes;
};

// The working map of the build, on the calling thread.
Json buildRealProfileMap(const MakeRealProfileState& state, const ProfileBuildOptions& options,
                         QStringList* warnings = nullptr);
// The map encoded and digested, on the calling thread.
RealProfile buildRealProfile(const MakeRealProfileState& state, const ProfileBuildOptions& options = {});
// 32 lower-case hexadecimal digits of the MD5 of the text's UTF-8 bytes.
QString md5Hex(const QString& text);
QString md5HexOfBytes(const QByteArray& bytes);

QCoro::Task<RealProfile> makeRealProfileTask(MakeRealProfileState state, ProfileBuildOptions options = {});
QCoro::Task<QString> encodeYamlTask(Json map);
QCoro::Task<Json> decodeJSONTask(QString text);

// The groups of a proxy report in its order, members looked up and sorted.
QList<Group> toGroups(const ComputeGroupsState& state);
QCoro::Task<QList<Group>> toGroupsTask(ComputeGroupsState state);

}  // namespace kalvento
