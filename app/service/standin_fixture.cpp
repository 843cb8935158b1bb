#include "service/standin_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <unistd.h>

#include "testing/build_path.h"
#include "testing/peer.h"

namespace kalvento::testing {

bool Standin::start() {
  // Beside the test program, never in the shared /tmp.
  dir_ = std::make_unique<QTemporaryDir>(QString::fromStdString(BuildPath(".")) +
                                         QStringLiteral("/standin-%1-XXXXXX").arg(getpid()));
  if (!dir_->isValid()) { error_ = "no state directory"; return false; }
  process_ = std::make_unique<QProcess>();
  process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // One signing key for every case of the program: an RSA key is slow to make.
  process_->start("/usr/bin/python3", {QString::fromStdString(BuildPath(KALVENTO_STANDIN)), "--state", dir_->path(),
                                       "--signer-key", QString::fromStdString(BuildPath("standin-signer.pem"))});
  if (!process_->waitForStarted(10000)) { error_ = "python3 did not start"; return false; }
  const QString info = dir_->filePath("standin.json");
  QDeadlineTimer deadline(30000);
  while (!QFile::exists(info)) {
    // A child that dies early ends the wait at once instead of using up the 30 seconds.
    if (deadline.hasExpired() || process_->state() != QProcess::Running) {
      error_ = "the stand-in did not become ready";
      return false;
    }
    // Doubles as the pause between polls, at most 50 ms, and lets QProcess notice an exit, since
    // no event loop runs here to update its state.
    process_->waitForReadyRead(50);
  }
  QFile f(info);
  f.open(QIODevice::ReadOnly);
  const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
  for (const auto& r : o.value("roots").toArray()) roots_.append(r.toString());
  untrusted_ = o.value("untrusted_root").toString();
  control_ = o.value("control").toString();
  ca_ = o.value("ca").toString();
  for (const auto& u : o.value("remote_config_urls").toArray()) configUrls_.append(u.toString());
  subscription_ = o.value("subscription_root").toString();
  signer_ = RemoteJsonKeys{o.value("signer_public_key").toString(), o.value("signer_key_sha256").toString()};
  return roots_.size() >= 2;
}

Standin::~Standin() { stop(); }

void Standin::stop() {
  // Makes a repeated call harmless, and also one after a start that failed before the process was
  // created. A child that ignores the terminate request for 5 seconds is killed.
  if (process_ && process_->state() != QProcess::NotRunning) {
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
      process_->kill();
      process_->waitForFinished(5000);
    }
  }
}

QList<QSslCertificate> Standin::trustAnchors() const { return QSslCertificate::fromPath(ca_); }

QJsonObject Standin::control(const QByteArray& method, const QString& path, const QJsonObject& body) {
  // A GET goes out without a body. An answer that is empty or not a JSON object comes back as an
  // empty object, so callers see no error.
  return QJsonDocument::fromJson(controlRaw(method, path, method == "GET" ? QByteArray() : QJsonDocument(body).toJson()))
      .object();
}

QByteArray Standin::controlRaw(const QByteArray& method, const QString& path, const QByteArray& body) {
  QNetworkAccessManager nam;
  nam.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest req(QUrl(control_ + path));
  req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  req.setTransferTimeout(15000);
  QNetworkReply* reply = nam.sendCustomRequest(req, method, body);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // The wait is a nested event loop, so the test's other pending work can advance meanwhile. The
  // transfer timeout also ends in finished, which bounds the wait.
  if (!reply->isFinished()) loop.exec();
  const QByteArray out = reply->readAll();
  reply->deleteLater();
  return out;
}

void Standin::fault(const QString& root, const QString& endpoint, const QString& fault, int times) {
  QJsonObject body{{"root", root}, {"endpoint", endpoint}, {"fault", fault}};
  // Zero or a negative count is left out of the request rather than sent.
  if (times > 0) body["times"] = times;
  control("POST", "/__ctl/fault", body);
}

Standin* StandinTest::standin_ = nullptr;
QString StandinTest::startError_;

void StandinTest::SetUpTestSuite() {
  standin_ = new Standin;
  startError_.clear();
  if (!standin_->start()) startError_ = standin_->error();
}

void StandinTest::TearDownTestSuite() {
  delete standin_;
  standin_ = nullptr;
}

void StandinTest::SetUp() {
  // A stand-in that started has imported its modules: only a failed start
  // asks which one is missing (importing aiohttp alone takes a sixth of a
  // second).
  if (!startError_.isEmpty()) REQUIRE_PYTHON_MODULES("aiohttp", "cryptography");
  ASSERT_TRUE(startError_.isEmpty()) << startError_.toStdString();
  standin_->control("POST", "/__ctl/reset");
}

int StandinTest::count(const QString& method, const QString& path) {
  int n = 0;
  for (const auto& e : standin_->log()) {
    const QJsonObject o = e.toObject();
    // Adds 1 when both tests hold, otherwise 0. Matching the end of the path ignores any prefix:
    // "/account" also counts "/v1/account", but "/session" does not count "/session/refresh".
    n += o.value("method").toString() == method && o.value("path").toString().endsWith(path);
  }
  return n;
}

}  // namespace kalvento::testing
