#pragma once

// The external UI updater: downloads a dashboard archive and installs it as
// the target directory. The archive is unpacked into a fresh directory
// beside the target and swapped in by rename, so a failed download or
// unpack leaves the old dashboard as it was. Blocking: never call from an
// io thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/error/error.h"
#include "component/updater/download.h"

namespace drovane::updater {

class UIUpdater {
 public:
  // external-ui (resolved against the home directory; "ui" there when
  // empty), external-ui-url, external-ui-name (a sub-directory of it); the
  // download enters the engine tunnel (null: dialled directly).
  UIUpdater(constant::TunnelPtr tunnel, const std::string& externalUI, std::string externalUIURL,
            const std::string& externalUIName);

  // When auto download is on and the target is empty or missing, downloads;
  // a failure is logged, not returned.
  void AutoDownloadUI();
  // Downloads and installs whatever the target holds.
  Status DownloadUI();

  const std::string& ExternalUIPath() const noexcept { return externalUIPath_; }
  const std::string& ExternalUIURL() const noexcept { return externalUIURL_; }
  bool AutoDownload() const noexcept { return autoDownloadUI_; }

  // The download's limits: 90 s and 64 MiB by default.
  void SetDownloadLimits(std::chrono::steady_clock::duration timeout, std::uint64_t bytes);

 private:
  Status downloadUI();

  constant::TunnelPtr tunnel_;
  std::string externalUIURL_;
  std::string externalUIPath_;
  bool autoDownloadUI_ = false;
  std::chrono::steady_clock::duration timeout_ = std::chrono::seconds(90);
  std::uint64_t maxBytes_ = 64ull << 20;
  std::mutex mutex_;
};

std::shared_ptr<UIUpdater> NewUiUpdater(constant::TunnelPtr tunnel, const std::string& externalUI,
                                        const std::string& externalUIURL, const std::string& externalUIName);

// The updater of the configuration applied last (null before the first).
std::shared_ptr<UIUpdater> DefaultUiUpdater();
void SetDefaultUiUpdater(std::shared_ptr<UIUpdater> u);

// Why a directory may not be replaced by a dashboard: it is the root, or the
// kernel's home directory, a safe path, or the user's home directory, or
// holds one of them. Empty when it may.
std::string UnsafeUITarget(const std::string& target);

}  // namespace drovane::updater
