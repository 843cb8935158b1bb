#pragma once

// The dialogs and notices of the global state on a QML page: the newest
// dialog is shown over a barrier, the others wait beneath it.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <vector>

#include "core/completer.h"
#include "manager/status_manager.h"
#include "state/global_state.h"

namespace kalvento {

class QmlDialogHost : public QObject, public DialogHost {
  Q_OBJECT
  Q_PROPERTY(bool open READ isOpen NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(QStringList buttons READ buttons NOTIFY changed)
  Q_PROPERTY(bool dismissible READ dismissible NOTIFY changed)
  Q_PROPERTY(QString presentation READ presentation NOTIFY changed)
  // The status messages shown over the page.
  Q_PROPERTY(QObject* status READ statusObject CONSTANT)

 public:
  explicit QmlDialogHost(Scheduler& scheduler = realScheduler(), QObject* parent = nullptr)
      : QObject(parent), status_(scheduler) {}
  ~QmlDialogHost() override;

  bool mounted() const override { return mounted_; }
  QCoro::Task<std::optional<bool>> open(CommonDialog dialog) override;
  void notify(const QString& text) override;
  void withdraw(const QString& text) override { status_.withdraw(text); }

  bool isOpen() const { return !stack_.empty(); }
  QString title() const { return top() ? top()->dialog.title : QString(); }
  QString text() const { return top() ? top()->dialog.text : QString(); }
  QVariantList rows() const;
  QStringList buttons() const;
  bool dismissible() const { return top() && top()->dialog.dismissible; }
  QString presentation() const { return top() ? top()->dialog.presentation : QString(); }
  StatusManager& status() { return status_; }
  QObject* statusObject() { return &status_; }

  // The page is on screen (or gone).
  Q_INVOKABLE void setMounted(bool mounted) { mounted_ = mounted; }
  // The button at index closes the newest dialog with its value.
  Q_INVOKABLE void press(int index);
  // A tap on the barrier: closes the newest dialog with nothing, when it may be.
  Q_INVOKABLE void dismiss();
  // A dialog drawn by its own page closes the newest with its answer: true,
  // false, or nothing (null or anything else).
  Q_INVOKABLE void answer(const QVariant& value);

 signals:
  void changed();

 private:
  struct Open {
    CommonDialog dialog;
    Completer<std::optional<bool>> result;
  };
  const Open* top() const { return stack_.empty() ? nullptr : &stack_.back(); }
  void close(std::optional<bool> value);

  bool mounted_ = false;
  std::vector<Open> stack_;
  StatusManager status_;
};

}  // namespace kalvento
