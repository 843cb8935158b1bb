#pragma once

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "views/kalvento/service_context.h"

namespace kalvento {

class KalventoClockGate;
struct KalventoCardTexts;

// The dashboard: greeting, notices, the connection card (texts, the connect
// toggle with its clock check, the current node and its delay test, the live
// traffic), the plan card and the preference card.
class KalventoDashboardModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString greeting READ greeting NOTIFY clockTick)
  Q_PROPERTY(bool offline READ offline NOTIFY changed)
  Q_PROPERTY(QString lineStatus READ lineStatus NOTIFY changed)
  Q_PROPERTY(bool showLineBanner READ showLineBanner NOTIFY changed)
  // Connection card.
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(bool running READ running NOTIFY changed)
  Q_PROPERTY(bool lineUnavailable READ lineUnavailable NOTIFY changed)
  Q_PROPERTY(bool canToggle READ canToggle NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString description READ description NOTIFY changed)
  // "amber", "green" or "accent".
  Q_PROPERTY(QString dotTone READ dotTone NOTIFY changed)
  Q_PROPERTY(QString methodLabel READ methodLabel NOTIFY changed)
  Q_PROPERTY(QString modeLabel READ modeLabel NOTIFY changed)
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  // "systemProxy", "tun", "localProxy", or "" with both on.
  Q_PROPERTY(QString preselectedMethod READ preselectedMethod NOTIFY changed)
  Q_PROPERTY(bool hasNodeGroup READ hasNodeGroup NOTIFY changed)
  Q_PROPERTY(QString nodeName READ nodeName NOTIFY changed)
  Q_PROPERTY(QString nodeFlag READ nodeFlag NOTIFY changed)
  Q_PROPERTY(bool nodeHome READ nodeHome NOTIFY changed)
  Q_PROPERTY(QString nodeDelayLabel READ nodeDelayLabel NOTIFY changed)
  Q_PROPERTY(QColor nodeDelayColor READ nodeDelayColor NOTIFY changed)
  Q_PROPERTY(bool nodeTesting READ nodeTesting NOTIFY changed)
  Q_PROPERTY(bool canTestNode READ canTestNode NOTIFY changed)
  // Traffic: points of (up, down), oldest first; empty when not connected.
  Q_PROPERTY(QVariantList samples READ samples NOTIFY trafficChanged)
  Q_PROPERTY(QString uploadRate READ uploadRate NOTIFY trafficChanged)
  Q_PROPERTY(QString downloadRate READ downloadRate NOTIFY trafficChanged)
  // Plan card.
  Q_PROPERTY(bool hasPlan READ hasPlan NOTIFY changed)
  Q_PROPERTY(bool planLoading READ planLoading NOTIFY changed)
  Q_PROPERTY(QString planName READ planName NOTIFY changed)
  Q_PROPERTY(QString planStatusText READ planStatusText NOTIFY changed)
  Q_PROPERTY(QColor planStatusColor READ planStatusColor NOTIFY changed)
  Q_PROPERTY(QString remainingValue READ remainingValue NOTIFY changed)
  Q_PROPERTY(QString remainingUnit READ remainingUnit NOTIFY changed)
  Q_PROPERTY(double usedShare READ usedShare NOTIFY changed)
  Q_PROPERTY(QString usedText READ usedText NOTIFY changed)
  Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
  Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)
  Q_PROPERTY(QColor mutedColor READ mutedColor WRITE setMutedColor NOTIFY changed)

 public:
  explicit KalventoDashboardModel(QObject* parent = nullptr);
  ~KalventoDashboardModel() override;

  QString greeting() const;
  bool offline() const;
  QString lineStatus() const;
  bool showLineBanner() const { return lineStatus() != QLatin1String("ready"); }
  bool busy() const { return busy_; }
  bool connected() const;
  bool running() const;
  bool lineUnavailable() const;
  bool canToggle() const { return !busy_ && !lineUnavailable(); }
  QString statusText() const;
  QString title() const;
  QString description() const;
  QString dotTone() const;
  QString methodLabel() const;
  QString modeLabel() const;
  QString mode() const;
  QString preselectedMethod() const;
  bool hasNodeGroup() const;
  QString nodeName() const;
  QString nodeFlag() const;
  bool nodeHome() const;
  QString nodeDelayLabel() const;
  QColor nodeDelayColor() const;
  bool nodeTesting() const;
  bool canTestNode() const;
  QVariantList samples() const;
  QString uploadRate() const;
  QString downloadRate() const;
  bool hasPlan() const;
  bool planLoading() const;
  QString planName() const;
  QString planStatusText() const;
  QColor planStatusColor() const;
  QString remainingValue() const;
  QString remainingUnit() const;
  double usedShare() const;
  QString usedText() const;
  QString totalText() const;
  QString expiryText() const;
  QColor mutedColor() const { return muted_; }
  void setMutedColor(const QColor& c);

  Q_INVOKABLE static QString greetingAt(const QDateTime& localTime);
  // The cards' layout for the width and text scale: "row", "summaryRow" or "stacked".
  Q_INVOKABLE static QString cardsLayout(double width, double textScale);
  Q_INVOKABLE static double cardHeight(bool compact, double width, double textScale);

  // After the card's first frame: the clock check, warning once.
  Q_INVOKABLE void firstFrame();
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void testNode();
  Q_INVOKABLE void openNodes();
  Q_INVOKABLE void openAccount();
  // Switches the outbound mode unless it is the current one.
  Q_INVOKABLE void chooseMode(const QString& mode);
  // The warning dialog closed (either button).
  Q_INVOKABLE void clockWarningClosed();
  // A card rebuilt from scratch may warn again.
  Q_INVOKABLE void resetClock();

 signals:
  void changed();
  void trafficChanged();
  void clockTick();
  void clockWarningRequested();
  void clockWarningDone();

 private:
  struct Snapshot;
  // One run of that refresh on the next turn, however many changes came meanwhile.
  void coalesce(bool& pending, void (KalventoDashboardModel::*run)());
  void scheduleRefresh();
  void refresh();
  void refreshTraffic();
  KalventoCardTexts texts() const;
  QCoro::Task<void> runToggle(bool running);
  QCoro::Task<void> checkClock();
  KalventoClockGate& clock();

  KalventoServiceContext context_;
  std::vector<cells::Subscription> watches_;
  std::unique_ptr<Snapshot> s_;
  std::unique_ptr<KalventoClockGate> clock_;
  bool busy_ = false;
  bool refresh_pending_ = false;
  bool first_refresh_done_ = false;
  bool traffic_pending_ = false;
  bool warning_open_ = false;
  QColor muted_ = QColor(0xFF7888A3u);
  QTimer minute_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kalvento
