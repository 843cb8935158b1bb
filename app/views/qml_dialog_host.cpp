/*
 * Keeps the open dialogs on a stack and suspends each caller of open() until its own entry is
 * popped. press(), dismiss() and answer() choose a value and end in close(). close() takes the
 * newest entry and needs a stack that is not empty, so its callers check first.
 */
#include "views/qml_dialog_host.h"

#include <QVariantMap>

namespace kalvento {

QmlDialogHost::~QmlDialogHost() {
  // Dialogs still open close with nothing: their callers go on.
  while (!stack_.empty()) close(std::nullopt);
}

QCoro::Task<std::optional<bool>> QmlDialogHost::open(CommonDialog dialog) {
  Completer<std::optional<bool>> result;
  stack_.push_back({std::move(dialog), result});
  emit changed();
  co_return co_await result;
}

void QmlDialogHost::notify(const QString& text) { status_.message(text); }

QVariantList QmlDialogHost::rows() const {
  QVariantList out;
  if (const Open* t = top())
    for (const UpdatingMessage& m : t->dialog.rows) out.append(QVariantMap{{"label", m.label}, {"message", m.message}});
  return out;
}

QStringList QmlDialogHost::buttons() const {
  QStringList out;
  if (const Open* t = top())
    for (const CommonDialog::Button& b : t->dialog.buttons) out.append(b.label);
  return out;
}

void QmlDialogHost::press(int index) {
  const Open* t = top();
  if (!t || index < 0 || index >= t->dialog.buttons.size()) return;
  close(t->dialog.buttons[index].value);
}

void QmlDialogHost::dismiss() {
  if (top() && top()->dialog.dismissible) close(std::nullopt);
}

void QmlDialogHost::answer(const QVariant& value) {
  if (!top()) return;
  if (value.typeId() == QMetaType::Bool)
    close(value.toBool());
  else
    close(std::nullopt);
}

void QmlDialogHost::close(std::optional<bool> value) {
  // The completer is taken out and the entry popped before it completes: the resumed caller may
  // open another dialog or read the host, and must find this one gone.
  Completer<std::optional<bool>> result = stack_.back().result;
  stack_.pop_back();
  emit changed();
  result.complete(value);
}

}  // namespace kalvento
