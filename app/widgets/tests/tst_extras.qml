import QtQuick
import QtQuick.Controls as C
import QtTest
import Kalvento.Controls

// Switchers, the entry animation, the map page, the info button, the drag
// decoration, KeepScope and the sheet frame.
TestCase {
    id: testCase
    name: "Extras"
    width: 400
    height: 600
    visible: true
    when: windowShown

    // Positioners place items at the next polish: clicks wait for it.
    function settle(item) {
        for (let p = item; p; p = p.parent)
            waitForItemPolished(p)
    }

    function cleanup() { Theme.motionScale = 0 }

    Component { id: red; Rectangle { objectName: "red"; width: 40; height: 40; color: "red" } }
    Component { id: blue; Rectangle { objectName: "blue"; width: 60; height: 30; color: "blue" } }
    Component { id: fadeBox; FadeBox {} }

    function test_switcherReplacesItsChild() {
        Theme.motionScale = 1
        const box = createTemporaryObject(fadeBox, testCase, { child: red, childKey: "r" })
        compare(box.current.objectName, "red")
        box.child = blue
        box.childKey = "b"
        compare(box.current.objectName, "blue")
        // Both while switching, the new one alone after 300 ms.
        verify(findChild(box, "red"))
        tryVerify(() => findChild(box, "red") === null, 2000)
        compare(box.duration, 300)
    }

    function test_enterBoxEndsFullSizeWithoutMotion() {
        const e = Qt.createQmlObject('import QtQuick; import Kalvento.Controls; FadeScaleEnterBox { Rectangle { width: 10; height: 10 } }', testCase)
        compare(e.progress, 1)
        e.destroy()
    }

    Component { id: stackComponent; C.StackView { width: 400; height: 600 } }
    Component { id: blank; Item {} }
    Component { id: mapPage; MapInputPage { title: "Hosts" } }

    function test_mapPageKeepsEntryOrder() {
        const stack = createTemporaryObject(stackComponent, testCase)
        stack.push(blank, {}, C.StackView.Immediate)
        const page = stack.push(mapPage, { map: [["10", "a"], ["2", "b"], ["x", "c"]] }, C.StackView.Immediate)
        let answer = null
        page.mapFinished.connect(p => { answer = p })
        compare(page.working.map(e => e.key), ["10", "2", "x"])
        page.move(2, 0)
        verify(BackStack.back())
        tryCompare(stack, "depth", 1)
        compare(answer, [["x", "c"], ["10", "a"], ["2", "b"]])
    }

    function test_infoMessageButtonShowsItsMessage() {
        const b = Qt.createQmlObject('import Kalvento.Controls; InfoMessageButton { message: "<i>port</i> in use" }', testCase)
        settle(b)
        mouseClick(b)
        tryVerify(() => Dialogs.current !== null)
        const texts = []
        const walk = it => { if (it.textFormat !== undefined && it.text) texts.push(it.text); const k = it.children; for (let i = 0; k && i < k.length; ++i) walk(k[i]) }
        walk(Dialogs.current.contentItem)
        verify(texts.indexOf("<i>port</i> in use") >= 0, texts.join("|"))
        Dialogs.current.close()
        tryVerify(() => Dialogs.current === null)
        b.destroy()
    }

    function test_draggedRowGrowsToTwoPercentMore() {
        const p = Qt.createQmlObject('import Kalvento.Controls; ProxyDecoratorProvider { lift: 1; DecorationListItem { width: 200; title: "dragged" } }', testCase)
        fuzzyCompare(p.scale, 1.02, 1e-9)
        const row = p.children[0]
        verify(row.dragged)
        verify(!row.pressable)
        compare(findChild(row, "cardSurface").borderColor, Qt.rgba(0, 0, 0, 0))
        verify(!findChild(row, "divider").visible)
        p.destroy()
    }

    Component { id: counted; Item { Component.onCompleted: testCase.built += 1 } }
    property int built: 0

    function test_keepScope() {
        built = 0
        const k = Qt.createQmlObject('import Kalvento.Controls; KeepScope { keep: false }', testCase)
        k.page = counted
        compare(built, 1)
        k.inView = false
        verify(k.item === null)
        k.inView = true
        compare(built, 2)
        k.keep = true
        k.inView = false
        verify(k.item !== null)
        compare(built, 2)
        k.destroy()
    }

    Component { id: closeOnly; AdaptiveSheetScaffold { title: "Sheet" } }
    Component { id: withAction; AdaptiveSheetScaffold { title: "Sheet"; actions: [{ iconName: "add", onPressed: function () {} }] } }

    function test_sheetHeaderInABottomSheet() {
        Sheets.mobile = true
        Sheets.showSheet(testCase, closeOnly)
        const sheet = Sheets.current
        tryVerify(() => sheet.opened)
        const frame = sheet.contentLoader.item
        compare(frame.sheetType, "bottomSheet")
        const close = findChild(frame, "sheetClose")
        verify(close.visible)
        verify(close.x > frame.width / 2)  // alone, at the right end
        mouseClick(close)
        tryVerify(() => Sheets.current === null)
        Sheets.showSheet(testCase, withAction)
        const second = Sheets.current
        tryVerify(() => second.opened)
        const frame2 = second.contentLoader.item
        verify(findChild(frame2, "sheetClose").x < frame2.width / 2)  // leads
        second.close()
        tryVerify(() => Sheets.current === null)
        Sheets.mobile = false
    }

    Component {
        id: overlaid
        AdaptiveSheetScaffold {
            id: f
            title: "Sheet"
            overlayHeader: true
            implicitHeight: 400
            scrollTarget: flick
            Flickable {
                id: flick
                objectName: "flick"
                width: 360
                height: 400
                contentHeight: 2000
            }
        }
    }

    // The floating header turns translucent once the body is scrolled past
    // 6 pixels and opaque again at 6 or less; the body starts under it.
    function test_overlayHeaderTranslucentWhenScrolled() {
        Sheets.mobile = true
        Sheets.showSheet(testCase, overlaid)
        const sheet = Sheets.current
        tryVerify(() => sheet.opened)
        const frame = sheet.contentLoader.item
        verify(frame.floating)
        const flick = findChild(frame, "flick")
        const background = findChild(frame, "sheetHeaderBackground")
        verify(findChild(frame, "dragHandle").visible)
        compare(flick.mapToItem(frame, 0, 0).y, 0)
        compare(background.topLeftRadius, 28)
        compare(background.color, Theme.surfaceContainerLow)
        flick.contentY = 7
        verify(frame.scrolled)
        compare(Math.round(background.color.a * 255), 153)
        flick.contentY = 6
        verify(!frame.scrolled)
        compare(background.color, Theme.surfaceContainerLow)
        frame.overlayHeader = false
        verify(flick.mapToItem(frame, 0, 0).y >= findChild(frame, "sheetHeader").height)
        sheet.close()
        tryVerify(() => Sheets.current === null)
        Sheets.mobile = false
    }

    Component {
        id: providerComponent
        SheetProvider {
            type: "sideSheet"
            AdaptiveSheetScaffold { objectName: "frame"; title: "Nested"; nested: true }
        }
    }

    // A replacement notifies only when both the type and the callback
    // differ; a nested close goes to the current callback.
    function test_sheetProviderNotifyRule() {
        const popped = []
        const first = r => popped.push("first:" + r)
        const second = r => popped.push("second:" + r)
        const p = createTemporaryObject(providerComponent, testCase, { nestedPop: first })
        const frame = findChild(p, "frame")
        compare(frame.sheetType, "sideSheet")
        p.nestedPop = second                       // same type: no notice
        verify(p.notifiedNestedPop === first)
        p.nestedPop = first
        p.type = "bottomSheet"                     // the callback is the one seen: no notice
        compare(frame.sheetType, "sideSheet")
        p.nestedPop = second                       // now both differ
        compare(frame.sheetType, "bottomSheet")
        verify(p.notifiedNestedPop === second)
        Sheets.safeNestedPop(frame, 7)
        compare(popped, ["second:7"])
        compare(Sheets.sheetTopPadding(frame), 68)
        const copy = p.copyWith(testCase, null, first)
        compare(copy.type, "bottomSheet")
        verify(copy.nestedPop === first)
        copy.destroy()
    }
}
