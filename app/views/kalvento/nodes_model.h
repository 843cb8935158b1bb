#pragma once

#include <QAbstractListModel>
#include <QColor>
#include <QList>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "models/live.h"
#include "views/kalvento/service_context.h"

namespace kalvento {

// One node card as shown; rows are matched by name so that a delay result
// changes one row only.
struct KalventoNodeRow {
  QString name;
  QString title;
  QString detail;
  QString flag;  // the flag image, or "" for the home icon
  bool home = false;
  bool selected = false;
  std::optional<int> delay;
  bool operator==(const KalventoNodeRow&) const = default;
};

// The flag image of the region found in a name ("qrc:" URL), the globe
// when none is found.
QString kalventoNodeFlagSource(const QString& name);

// The nodes page and its node list: whether the list shows, the node
// group, the current node and one row per node worth showing; choosing a
// node and the delay tests.
class KalventoNodesListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool hasGroup READ hasGroup NOTIFY changed)
  Q_PROPERTY(QString groupName READ groupName NOTIFY changed)
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(bool testing READ testing NOTIFY changed)
  Q_PROPERTY(bool selectable READ selectable NOTIFY changed)
  // The current node card.
  Q_PROPERTY(QString currentName READ currentName NOTIFY changed)
  Q_PROPERTY(QString currentTitle READ currentTitle NOTIFY changed)
  Q_PROPERTY(QString currentFlag READ currentFlag NOTIFY changed)
  Q_PROPERTY(bool currentHome READ currentHome NOTIFY changed)
  Q_PROPERTY(QString currentDelayLabel READ currentDelayLabel NOTIFY changed)
  Q_PROPERTY(QColor currentDelayColor READ currentDelayColor NOTIFY changed)
  // The page: the account line in use, the banner above, the list or the placeholder.
  Q_PROPERTY(bool accountLine READ accountLine NOTIFY changed)
  Q_PROPERTY(bool showBanner READ showBanner NOTIFY changed)
  Q_PROPERTY(bool showList READ showList NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // On these platforms a measured delay colours the label too.
  Q_PROPERTY(bool plainGreen READ plainGreen CONSTANT)
  Q_PROPERTY(QColor mutedColor READ mutedColor WRITE setMutedColor NOTIFY changed)

 public:
  enum Role { NameRole = Qt::UserRole + 1, KeyRole, TitleRole, DetailRole, FlagRole, HomeRole, SelectedRole,
              DelayRole, DelayLabelRole, DelayColorRole, TestingRole };

  explicit KalventoNodesListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  bool hasGroup() const { return group_.has_value(); }
  QString groupName() const { return group_ ? group_->name : QString(); }
  int count() const { return static_cast<int>(rows_.size()); }
  bool testing() const { return testing_; }
  bool selectable() const;
  QString currentName() const { return current_name_; }
  QString currentTitle() const;
  QString currentFlag() const { return kalventoNodeFlagSource(current_name_); }
  bool currentHome() const;
  QString currentDelayLabel() const;
  QColor currentDelayColor() const;
  bool accountLine() const { return account_line_; }
  bool showBanner() const { return show_banner_; }
  bool showList() const { return show_list_; }
  bool loading() const { return loading_; }
  bool plainGreen() const;
  QColor mutedColor() const { return muted_; }
  void setMutedColor(const QColor& c);

  Q_INVOKABLE static int columnsFor(double width);
  // Makes the row's node the group's choice (the core hears of it 600 ms
  // after the last choice).
  Q_INVOKABLE void select(int row);
  Q_INVOKABLE void testNode(int row);
  // Tests every row once; ignored while a run is under way.
  Q_INVOKABLE void testAll();
  // Rebuilt delegates, counted by tests and the benchmark: rows changed.
  Q_INVOKABLE int rowChanges() const { return row_changes_; }

 signals:
  void changed();

 private:
  void scheduleRefresh();
  void refresh();
  QColor colorOf(std::optional<int> delay) const;
  QCoro::Task<void> runTestAll(QList<Proxy> nodes, std::optional<QString> url);

  KalventoServiceContext context_;
  std::vector<cells::Subscription> watches_;
  std::optional<Group> group_;
  QList<Proxy> nodes_;
  QList<KalventoNodeRow> rows_;
  QString current_name_;
  std::optional<int> current_delay_;
  bool testing_ = false;
  bool account_line_ = true;
  bool show_banner_ = false;
  bool show_list_ = false;
  bool loading_ = false;
  bool refresh_pending_ = false;
  QColor muted_ = QColor(0xFF7888A3u);
  int row_changes_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~KalventoNodesListModel() override { *alive_ = false; }
};

}  // namespace kalvento
