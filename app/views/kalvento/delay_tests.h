#pragma once

// Node delay tests: one request per node to the core, each result stored in
// the delay map as it arrives. Tests of a node and URL may overlap (the node
// cards' buttons stay enabled); only the newest one's result is stored, so an
// older answer arriving last never overwrites a newer one.

#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QCoroTask>
#include <memory>
#include <optional>

#include "models/core.h"
#include "models/live.h"
#include "state/cells.h"

namespace kalvento {

// The core's delay request: the latency in ms, or -1 after its limit.
class KalventoDelayCore {
 public:
  virtual ~KalventoDelayCore() = default;
  virtual QCoro::Task<Delay> getDelay(QString url, QString proxyName) = 0;
};
// Over the process's core.
std::shared_ptr<KalventoDelayCore> makeAppDelayCore();

class KalventoDelayTester {
 public:
  static constexpr int kBatch = 100;

  KalventoDelayTester(cells::Container& container, std::shared_ptr<KalventoDelayCore> core);

  // Measures the proxy the node resolves to; completes when stored.
  QCoro::Task<void> proxyDelayTest(Proxy proxy, std::optional<QString> testUrl);
  // Starts all at once, awaits them 100 at a time, then bumps the sort
  // counter once; the first error ends the wait without the bump.
  QCoro::Task<void> delayTest(QList<Proxy> proxies, std::optional<QString> testUrl);

  cells::Container& container() const { return container_; }
  // The requests sent so far (benchmarks and tests).
  quint64 requests() const { return requests_; }

 private:
  cells::Container& container_;
  std::shared_ptr<KalventoDelayCore> core_;
  // (proxy, URL) -> the newest test's number.
  QHash<QPair<QString, QString>, quint64> newest_;
  quint64 next_ = 0;
  quint64 requests_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~KalventoDelayTester() { *alive_ = false; }
};

}  // namespace kalvento
