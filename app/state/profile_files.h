#pragma once

// A profile's document file: naming and making it, downloading the document
// again from the profile's URL and installing a document only after the core
// has accepted a copy of it. The operations return the changed record and
// never store it; the profile actions hand it to the profile list.

#include <QByteArray>
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "common/app_path.h"
#include "common/request.h"
#include "core/core_controller.h"
#include "models/models.h"

namespace kalvento {

class ProfileFiles {
 public:
  ProfileFiles(std::shared_ptr<CoreController> core, Request& request = kalvento::request(),
               AppPath paths = appPath());

  // The document's path; with create the file and its directories are made
  // when missing.
  QString file(const Profile& profile, bool create = true) const;
  // Downloads the document again from the profile's URL (http or https only)
  // and installs it; the label falls back to the file name the server gives,
  // then to the id, and the figures come from "subscription-userinfo" (all 0
  // without it). Download errors pass on and nothing is written.
  QCoro::Task<Profile> update(Profile profile) const;
  // Writes the bytes to a fresh temporary file, has the core check it and
  // only then copies it over the profile's file; the record comes back with
  // lastUpdateDate now. The core's message on refusal, or its silence, is
  // raised and the profile's file stays as it was.
  QCoro::Task<Profile> saveFile(Profile profile, QByteArray bytes) const;
  // update, when the profile's file is missing and it has a URL; else none.
  QCoro::Task<std::optional<Profile>> checkAndUpdateAndCopy(Profile profile) const;

 private:
  std::shared_ptr<CoreController> core_;
  Request* request_;
  AppPath paths_;
};

}  // namespace kalvento
