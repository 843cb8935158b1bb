#include "first_draws.h"

#include <QQuickWindow>

namespace kalvento {

void holdFirstDraws(QQuickWindow& window, std::function<void()> ready) {
  // afterRendering comes once the scene graph's renderer has recorded the
  // frame's passes; the frame's commands are handed to the driver after it.
  QObject::connect(&window, &QQuickWindow::afterRendering, &window, std::move(ready),
                   static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
}

}  // namespace kalvento
