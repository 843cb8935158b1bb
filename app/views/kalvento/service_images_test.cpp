// The service pages' images come from the module's provider, read by Qt's own
// PNG reader without Qt loading every image-format plugin first.
#include <QFile>
#include <QImageReader>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickWindow>
#include <QSGTexture>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "views/kalvento/service_images.h"

namespace kalvento {
namespace {

bool ImagePluginLoaded() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/imageformats/");
}

TEST(ServiceImages, TheCardShadowIsReadWithoutLoadingImagePlugins) {
  // Each test runs in a process of its own.
  ASSERT_FALSE(ImagePluginLoaded());
  QQmlEngine engine;
  installServiceImages(engine);
  installServiceImages(engine);  // a second install keeps the first
  auto* provider = dynamic_cast<QQuickImageProvider*>(engine.imageProvider(QStringLiteral("kalvento")));
  ASSERT_NE(provider, nullptr);
  QSize size;
  const QImage shadow = provider->requestImage(QStringLiteral("card_shadow"), &size, {});
  EXPECT_EQ(shadow.size(), QSize(160, 160));
  EXPECT_EQ(size, QSize(160, 160));
  EXPECT_TRUE(shadow.hasAlphaChannel());
  for (const char* other : {"", "card_shadow.png", "../card_shadow", "flags/globe"})
    EXPECT_TRUE(provider->requestImage(QString::fromLatin1(other), &size, {}).isNull()) << other;
  EXPECT_FALSE(ImagePluginLoaded());
  // The same file through a reader that guesses its format does load them.
  QImageReader guessing(QStringLiteral(":/qt/qml/Kalvento/Service/card_shadow.png"));
  EXPECT_FALSE(guessing.read().isNull());
  EXPECT_TRUE(ImagePluginLoaded());
}

TEST(ServiceImages, TheCardShadowComesAsATextureOfItsOwn) {
  // As an image, the scene graph would put it into its shared atlas (a
  // 1024x1024 texture made for it alone on the sign-in page).
  QQmlEngine engine;
  installServiceImages(engine);
  auto* provider = dynamic_cast<QQuickImageProvider*>(engine.imageProvider(QStringLiteral("kalvento")));
  ASSERT_NE(provider, nullptr);
  ASSERT_EQ(provider->imageType(), QQmlImageProviderBase::Texture);
  QSize size;
  std::unique_ptr<QQuickTextureFactory> factory(provider->requestTexture(QStringLiteral("card_shadow"), &size, {}));
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(size, QSize(160, 160));
  EXPECT_EQ(factory->textureSize(), QSize(160, 160));
  EXPECT_EQ(factory->textureByteCount(), 160 * 160 * 4);
  EXPECT_TRUE(factory->image().hasAlphaChannel());
  for (const char* other : {"", "card_shadow.png", "../card_shadow", "flags/globe"})
    EXPECT_EQ(provider->requestTexture(QString::fromLatin1(other), &size, {}), nullptr) << other;

  QQuickWindow window;
  window.resize(64, 64);
  window.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.isSceneGraphInitialized(); }, 10'000));
  const std::unique_ptr<QSGTexture> texture(factory->createTexture(&window));
  ASSERT_NE(texture, nullptr);
  EXPECT_FALSE(texture->isAtlasTexture());
  EXPECT_EQ(texture->textureSize(), QSize(160, 160));
}

}  // namespace
}  // namespace kalvento
