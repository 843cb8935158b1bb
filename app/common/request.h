#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/app_error.h"
#include "models/live.h"

namespace kalvento {

// The outcome of the public-address check: ok with data (or without, when
// every source failed), or not ok with a message ("cancelled").
struct IpCheckResult {
  bool ok = true;
  std::optional<IpInfo> data;
  QString message;
};

// One IP-information service: the URL asked and the two text members read.
struct IpSource {
  QUrl url;
  QString ipMember;
  QString countryMember;
};
// The seven services, in the order they are asked.
QList<IpSource> defaultIpSources();
// The source's members of a JSON object; throws AppError "invalid json" when
// either is missing or not a text.
IpInfo parseIpInfo(const IpSource& source, const QByteArray& body);

// Shared by the requests of one check: cancel() aborts those still running.
class CancelHandle {
 public:
  CancelHandle();
  void cancel();
  bool cancelled() const;
  // Runs fn at cancellation (at once when cancelled already).
  void onCancel(std::function<void()> fn);
  // The same handle (copies share one state).
  bool operator==(const CancelHandle& o) const { return state_ == o.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A transport failure passed on as the client reported it (refused, host not
// found, certificate, time limit, cancellation).
class NetworkError : public AppError {
 public:
  NetworkError(QNetworkReply::NetworkError kind, const QString& message, int httpStatus = 0)
      : AppError(QStringLiteral("NETWORK_ERROR"), message), kind_(kind), http_status_(httpStatus) {}
  QNetworkReply::NetworkError kind() const { return kind_; }
  // The server's status when it answered with an error status, else 0.
  int httpStatus() const { return http_status_; }

 private:
  QNetworkReply::NetworkError kind_;
  int http_status_;
};

// A body past the size limit of its download: the transfer is aborted and
// nothing of it is handed on.
class DownloadTooLargeError : public AppError {
 public:
  explicit DownloadTooLargeError(qint64 limit);
  qint64 limit() const { return limit_; }

 private:
  qint64 limit_;
};

// The two failures a download maps to texts of its own; the code is the
// message key the screens translate, the message its English text.
inline constexpr char kUnknownNetworkError[] = "Unknown network error";
inline constexpr char kNetworkException[] = "Network exception, please check your connection and try again";

// A whole response: status, headers (names lower-cased, in arrival order), body.
struct HttpResponse {
  int status = 0;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  std::optional<QByteArray> header(const QByteArray& name) const;
  // The file name the server's Content-Disposition names, made safe to name
  // a file with: no separators, no control characters, never "." or "..".
  std::optional<QString> fileName() const;
};

// The app's downloads and the public-address check. Both clients take their
// proxy from the process-wide factory, so while the core runs they go
// through its mixed port. Every transfer is bounded in size and fails when no
// data comes for the transfer timeout. A download under way keeps the clients
// alive: the service may go before it ends.
class Request {
 public:
  static constexpr char kBrowserUserAgent[] =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
  static constexpr qint64 kMiB = 1024 * 1024;
  static constexpr qint64 kMaxProfileBytes = 64 * kMiB;  // profiles, subscriptions, imports
  static constexpr qint64 kMaxIconBytes = 4 * kMiB;
  static constexpr qint64 kMaxIpCheckBytes = 1 * kMiB;

  struct Options {
    QList<IpSource> sources = defaultIpSources();
    std::chrono::milliseconds ipTimeLimit{10'000};  // per source
    std::function<QString()> userAgent;             // read per download; default: the app's own
    std::chrono::milliseconds transferTimeout{60'000};  // a download with no data for this long fails
    qint64 maxDownloadBytes = kMaxProfileBytes;     // when a download names no limit of its own
  };
  Request();
  explicit Request(Options options);
  ~Request();

  // Asks every source at once; the first proper answer wins, every source
  // failing gives ok without data, a cancelled handle gives "cancelled".
  // The handle is cancelled once the check has its result. An answer over
  // kMaxIpCheckBytes counts as a failed source.
  QCoro::Task<IpCheckResult> checkIp(CancelHandle handle = {});
  // GET with the body as bytes, at most maxBytes (default: maxDownloadBytes).
  // An HTTP error status throws AppError NETWORK_EXCEPTION, an unclassified
  // failure UNKNOWN_NETWORK_ERROR, a body over the limit
  // DownloadTooLargeError, a transport failure (the transfer timeout
  // included) its NetworkError.
  QCoro::Task<HttpResponse> getFileResponseForUrl(QString url, std::optional<qint64> maxBytes = std::nullopt);
  // GET with the body as UTF-8 text; failures pass on as NetworkError or
  // DownloadTooLargeError.
  QCoro::Task<QString> getTextResponseForUrl(QString url);

 private:
  struct State;
  static QCoro::Task<HttpResponse> download(std::shared_ptr<State> state, QUrl url, qint64 maxBytes);

  std::shared_ptr<State> state_;
};

// The process's request service, made on first use.
Request& request();

}  // namespace kalvento
