#include <QQmlEngine>
#include <QtQuickTest>

#include "l10n/localizations.h"

// The QML side of the catalogue: the root of each test's engine declares the
// delegate, as the app's root does.
class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) { kalvento::AppLocalizationDelegate::install(engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(l10n, Setup)

#include "l10n_quick_test_main.moc"
