#include "views/kalvento/service_images.h"

#include <QImageReader>
#include <QQmlEngine>
#include <QQuickImageProvider>

namespace kalvento {

namespace {

class ServiceImages final : public QQuickImageProvider {
 public:
  ServiceImages() : QQuickImageProvider(QQuickImageProvider::Image) {}

  QImage requestImage(const QString& id, QSize* size, const QSize& requested) override {
    // Only the module's own PNG files; any other name is no image.
    if (id != u"card_shadow") return {};
    QImageReader reader(QStringLiteral(":/qt/qml/Kalvento/Service/card_shadow.png"), "png");
    // Without this the reader still offers the file to every plugin first.
    reader.setAutoDetectImageFormat(false);
    if (requested.isValid()) reader.setScaledSize(requested);
    QImage image = reader.read();
    if (size) *size = image.size();
    return image;
  }
};

}  // namespace

void installServiceImages(QQmlEngine& engine) {
  if (!engine.imageProvider(QStringLiteral("kalvento"))) engine.addImageProvider(QStringLiteral("kalvento"), new ServiceImages);
}

}  // namespace kalvento
