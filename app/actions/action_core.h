/*
 * Puts an abstract interface between the actions and the core, with one implementation that hands
 * each request on to a socket controller. The adapter adds no checks, retries or state of its own,
 * so replies and errors reach the actions just as the controller gives them. Apart from the
 * question about privilege, the requests are coroutine tasks that the caller awaits.
 */
#pragma once

// What the actions ask of the core: the requests of the core controller the
// apply, profile, proxy and geo actions send. The app's is the socket
// controller; tests put in a core that answers as they script it.

#include <QList>
#include <QString>
#include <QCoroTask>
#include <functional>

#include "core/socket_core_controller.h"
#include "models/core.h"
#include "models/live.h"

namespace kalvento {

class ActionCore {
 public:
  virtual ~ActionCore() = default;
  virtual bool usesPrivilegedCore() = 0;
  virtual QCoro::Task<Json> getConfig(qint64 profileId) = 0;
  virtual QCoro::Task<QString> setupConfig(SetupParams params, std::function<void()> preloadInvoke) = 0;
  virtual QCoro::Task<QString> updateConfig(UpdateParams params) = 0;
  virtual QCoro::Task<ProxiesData> getProxies() = 0;
  virtual QCoro::Task<QString> changeProxy(ChangeProxyParams params) = 0;
  virtual QCoro::Task<bool> closeConnections() = 0;
  virtual QCoro::Task<bool> resetConnections() = 0;
  virtual QCoro::Task<QString> deleteFile(QString path) = 0;
  virtual QCoro::Task<QString> updateGeoData(QString name) = 0;
};

// The forwards are not coroutines themselves: they return the controller's task as it is, so the
// task does not depend on this adapter. Arguments come in by value and the larger ones are moved
// on, which spares a second copy.
class SocketActionCore : public ActionCore {
 public:
  explicit SocketActionCore(SocketCoreController& c) : c_(c) {}
  bool usesPrivilegedCore() override { return c_.usesPrivilegedCore(); }
  QCoro::Task<Json> getConfig(qint64 profileId) override { return c_.getConfig(profileId); }
  QCoro::Task<QString> setupConfig(SetupParams params, std::function<void()> preloadInvoke) override {
    return c_.setupConfig(std::move(params), std::move(preloadInvoke));
  }
  QCoro::Task<QString> updateConfig(UpdateParams params) override { return c_.updateConfig(std::move(params)); }
  QCoro::Task<ProxiesData> getProxies() override { return c_.getProxies(); }
  QCoro::Task<QString> changeProxy(ChangeProxyParams params) override { return c_.changeProxy(std::move(params)); }
  QCoro::Task<bool> closeConnections() override { return c_.closeConnections(); }
  QCoro::Task<bool> resetConnections() override { return c_.resetConnections(); }
  QCoro::Task<QString> deleteFile(QString path) override { return c_.deleteFile(std::move(path)); }
  QCoro::Task<QString> updateGeoData(QString name) override { return c_.updateGeoData(std::move(name)); }

 private:
  // Held by reference and not owned, so the controller must outlive this object.
  SocketCoreController& c_;
};

}  // namespace kalvento
