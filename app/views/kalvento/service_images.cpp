#include "views/kalvento/service_images.h"

#include <QImageReader>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickWindow>
#include <QSGTexture>

namespace kalvento {

namespace {

// A texture of its own, never a place in the scene graph's shared atlas: the
// shadow is the only atlas image of the sign-in page, and the atlas is a
// 1024×1024 texture that software GL allocates and clears on the render
// thread before the first frame, for one 160×160 image.
class OwnTexture final : public QQuickTextureFactory {
 public:
  explicit OwnTexture(QImage image) : image_(std::move(image)) {}
  QSGTexture* createTexture(QQuickWindow* window) const override { return window->createTextureFromImage(image_); }
  QSize textureSize() const override { return image_.size(); }
  int textureByteCount() const override { return static_cast<int>(image_.sizeInBytes()); }
  QImage image() const override { return image_; }

 private:
  QImage image_;
};

class ServiceImages final : public QQuickImageProvider {
 public:
  ServiceImages() : QQuickImageProvider(QQuickImageProvider::Texture) {}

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

  QQuickTextureFactory* requestTexture(const QString& id, QSize* size, const QSize& requested) override {
    QImage image = requestImage(id, size, requested);
    if (image.isNull()) return nullptr;
    return new OwnTexture(std::move(image));
  }
};

}  // namespace

void installServiceImages(QQmlEngine& engine) {
  if (!engine.imageProvider(QStringLiteral("kalvento"))) engine.addImageProvider(QStringLiteral("kalvento"), new ServiceImages);
}

}  // namespace kalvento
