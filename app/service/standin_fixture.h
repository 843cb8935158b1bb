#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

#include "service/remote_json.h"

namespace kalvento::testing {

// The stand-in account service in a process of its own, on loopback, with
// its control API reached over plain HTTP.
class Standin {
 public:
  // Starts it and waits until it is ready; false with the reason in error().
  bool start();
  // Ends the process, as a service that went away; its description and CA
  // file stay readable.
  void stop();
  ~Standin();

  QStringList roots() const { return roots_; }
  QString untrustedRoot() const { return untrusted_; }
  QList<QSslCertificate> trustAnchors() const;
  QString error() const { return error_; }
  // The process id while it runs, 0 otherwise (a bench reads its CPU time).
  qint64 processId() const { return process_ ? process_->processId() : 0; }
  // The remote configuration hosts and the key their documents are signed with.
  QStringList remoteConfigUrls() const { return configUrls_; }
  RemoteJsonKeys signerKeys() const { return signer_; }
  QString subscriptionRoot() const { return subscription_; }
  // Its description: roots, control address, CA file.
  QString infoPath() const { return dir_ ? dir_->filePath(QStringLiteral("standin.json")) : QString(); }

  // Control calls; each returns the answer's JSON (empty on failure).
  QJsonObject control(const QByteArray& method, const QString& path, const QJsonObject& body = {});
  // The answer's bytes as sent (numbers keep their written form).
  QByteArray controlRaw(const QByteArray& method, const QString& path, const QByteArray& body = {});
  void fault(const QString& root, const QString& endpoint, const QString& fault, int times = 0);
  void clearFaults() { control("POST", "/__ctl/faults/clear"); }
  QJsonArray log() { return control("GET", "/__ctl/log").value("log").toArray(); }

 private:
  std::unique_ptr<QTemporaryDir> dir_;
  std::unique_ptr<QProcess> process_;
  QStringList roots_;
  QString untrusted_, control_, ca_, error_;
  QStringList configUrls_;
  QString subscription_;
  RemoteJsonKeys signer_;
};

// A test suite sharing one stand-in: started once, reset before every test.
class StandinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // How many requests the stand-in saw for a method and a path ending.
  int count(const QString& method, const QString& path);

  static Standin* standin_;
  static QString startError_;
};

}  // namespace kalvento::testing
