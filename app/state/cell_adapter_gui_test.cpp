/*
 * Checks with a real QML engine that an item bound to a CellAdapter follows its cell, and what
 * happens when either side ends first. One test hands adapters to an item through context
 * properties and then deletes the item; the other deletes the container before the adapter.
 * Neither spins an event loop: the writes, recomputes and disposals finish inside the call that
 * causes them.
 */
#include "state/cell_adapter.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <gtest/gtest.h>

#include <memory>

namespace kalvento::cells {
namespace {

class Count : public Notifier<int> {
 public:
  int build(Ref&) override { return 1; }
};
const NotifierCell<Count> countCell("countProvider");
const DerivedCell<QString> labelCell("labelProvider", Lifetime::autoDispose,
                                     [](Ref& ref) { return QStringLiteral("n=%1").arg(ref.watch(countCell)); });

TEST(CellAdapterQml, ABoundItemFollowsItsCellAndItsEndDisposesTheCell) {
  Container c;
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(R"(
    import QtQuick
    Item {
      property string label: probe ? probe.value : ""
      property int count: counter ? counter.value : 0
      Text { objectName: "text"; text: parent.label }
    })",
                    QUrl());
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();

  auto* context = new QQmlContext(engine.rootContext());
  CellAdapter* label = CellAdapter::make(c, labelCell);
  CellAdapter* counter = CellAdapter::make(c, countCell);
  // Set before create, so the bindings find both names when they are first evaluated.
  context->setContextProperty(QStringLiteral("probe"), label);
  context->setContextProperty(QStringLiteral("counter"), counter);
  std::unique_ptr<QObject> item(component.create(context));
  ASSERT_TRUE(item);
  label->setParent(item.get());
  counter->setParent(item.get());
  context->setParent(item.get());
  auto* text = item->findChild<QQuickItem*>(QStringLiteral("text"));
  ASSERT_TRUE(text);

  EXPECT_EQ(item->property("label").toString(), "n=1");
  EXPECT_EQ(text->property("text").toString(), "n=1");
  // The write marks labelCell stale and, as an adapter listens to it, recomputes it before
  // setState returns.
  c.notifier(countCell)->setState(5);
  EXPECT_EQ(item->property("label").toString(), "n=5");
  EXPECT_EQ(text->property("text").toString(), "n=5");
  EXPECT_EQ(item->property("count").toInt(), 5);
  EXPECT_TRUE(c.exists(labelCell));
  EXPECT_EQ(c.liveSubscriptions(), 3);  // two adapters and the label's edge

  item.reset();  // the item and its adapters go
  EXPECT_FALSE(c.exists(labelCell));
  EXPECT_EQ(c.liveSubscriptions(), 0);
  EXPECT_TRUE(c.exists(countCell));  // keep-alive
}

TEST(CellAdapterQml, AnAdapterOutlivingItsContainerKeepsItsLastValue) {
  auto c = std::make_unique<Container>();
  std::unique_ptr<CellAdapter> a(CellAdapter::make(*c, countCell));
  c->notifier(countCell)->setState(3);
  // This read also fills the adapter's cache with 3. Once the container is gone value() returns
  // that cache, so without this line the last check would get 0 from an empty variant.
  EXPECT_EQ(a->value().toInt(), 3);
  c.reset();
  EXPECT_FALSE(a->active());
  EXPECT_EQ(a->value().toInt(), 3);
}

}  // namespace
}  // namespace kalvento::cells
