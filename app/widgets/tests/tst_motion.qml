import QtQuick
import QtTest
import Kalvento.Controls

// Dismissal, scrolling to the end, the cross slide, charts, sheets, status
// components and icons.
TestCase {
    id: testCase
    name: "Motion"
    width: 400
    height: 400
    visible: true
    when: windowShown

    function cleanup() { Theme.motionScale = 0 }

    Component {
        id: dismissible
        ExternalDismissible {
            width: 200
            property int calls: 0
            onDismissed: calls++
            Rectangle { width: 200; height: 40 }
        }
    }

    function test_dismissalRunsOnceAfter400ms() {
        Theme.motionScale = 1
        const d = createTemporaryObject(dismissible, testCase, { dismiss: true })
        verify(d.running)
        compare(d.duration, 400)
        const started = Date.now()
        d.dismiss = false
        d.dismiss = true
        tryCompare(d, "calls", 1, 3000)
        verify(Date.now() - started >= 380, "after " + (Date.now() - started))
        wait(50)
        compare(d.calls, 1)
    }

    function test_removedDuringDismissalDoesNotCall() {
        Theme.motionScale = 1
        let calls = 0
        const d = dismissible.createObject(testCase, { dismiss: true })
        d.dismissed.connect(() => calls++)
        wait(100)
        d.destroy()
        wait(500)
        compare(calls, 0)
    }

    Component {
        id: followList
        ListView {
            id: view
            width: 200
            height: 100
            property var entries: ["a"]
            property int cancels: 0
            property alias follow: box.enable
            model: entries
            delegate: Rectangle { width: 200; height: 30; color: "grey" }
            ScrollToEndBox {
                id: box
                controller: view
                dataSource: view.entries
                onCancelToEnd: view.cancels++
            }
        }
    }

    function test_scrollToEnd() {
        Theme.motionScale = 1
        const v = createTemporaryObject(followList, testCase)
        v.entries = ["a", "b", "c", "d", "e", "f", "g"]
        v.follow = true
        tryCompare(v, "contentY", v.contentHeight - v.height, 1000)
        compare(v.cancels, 0)
        const start = Date.now()
        v.entries = v.entries.concat(["h"])
        tryCompare(v, "contentY", 8 * 30 - 100, 1000)
        verify(Date.now() - start < 900)
        mouseDrag(v, 100, 50, 0, 40)
        tryVerify(() => v.cancels >= 1)
    }

    Component {
        id: crossSlide
        AnimatedCrossSlide {
            width: 200
            firstChild: Rectangle { objectName: "first"; width: 200; height: 50; property int taps: 0; TapHandler { onTapped: parent.taps++ } }
            secondChild: Rectangle { objectName: "second"; width: 200; height: 80 }
        }
    }

    function test_crossSlide() {
        const s = createTemporaryObject(crossSlide, testCase, { showSecond: true })
        compare(s._v, 1)
        compare(s.implicitHeight, 80)
        mouseClick(s, 10, 10)
        compare(s.first.taps, 0)
        s.showSecond = false
        tryCompare(s, "implicitHeight", 50)
        mouseClick(s, 10, 10)
        compare(s.first.taps, 1)
    }

    Component { id: lineChart; LineChart { width: 100; height: 50 } }
    Component { id: donut; DonutChart { width: 100; height: 60; colors: ["red", "blue"] } }

    function test_charts() {
        const c = createTemporaryObject(lineChart, testCase, { points: [{ x: 0, y: 3 }, { x: 1, y: 3 }, { x: 2, y: 3 }] })
        const path = c.canvas.pathPoints()
        verify(path.length > 0)
        for (const p of path) fuzzyCompare(p.y, 35, 1e-9)
        const d = createTemporaryObject(donut, testCase, { values: [0, 0] })
        const g = d.canvas.geometry()
        compare(g.diameter, 50)
        fuzzyCompare(g.gap, 2 * 1.2 * Math.asin(10 / 50), 1e-9)
        compare(g.arcs.length, 2)
        fuzzyCompare(g.arcs[0].sweep, g.arcs[1].sweep, 1e-9)
    }

    Component { id: loading; CommonCircleLoading {} }
    Component { id: row; Row { CommonCircleLoading { objectName: "loader" } } }

    function test_loaderIs32WhenUnbounded() {
        const r = createTemporaryObject(row, testCase)
        const l = findChild(r, "loader")
        compare(l.side, 32)
        compare(findChild(l, "star").width, 32)
        const sized = createTemporaryObject(loading, testCase, { width: 100, height: 40 })
        compare(sized.side, 40)
    }

    function test_expandIconCreatedExpandedIsTurned() {
        Theme.motionScale = 1
        const i = Qt.createQmlObject('import Kalvento.Controls; CommonExpandIcon { expanded: true }', testCase)
        compare(i.rotation, 180)
        i.destroy()
    }

    function test_nullStatusDrawsTheThemedDrawing() {
        const n = Qt.createQmlObject('import Kalvento.Controls; NullStatus { width: 300; height: 400; label: "No data"; illustration: "rule" }', testCase)
        verify(findChild(n, "illustration").valid)
        compare(findChild(n, "nullLabel").text, "No data")
        n.destroy()
    }

    Component { id: sideSheetContent; Rectangle { implicitWidth: 1000; implicitHeight: 100; color: "green" } }

    function test_sideSheet() {
        let answer = "unset"
        Sheets.mobile = false
        Sheets.showSheet(testCase, sideSheetContent).then(r => { answer = r })
        const sheet = Sheets.current
        verify(sheet)
        tryVerify(() => sheet.opened)
        // At most 360 wide, in from the right in 300 ms and out in 200 ms.
        compare(sheet.width, 360)
        compare(sheet.x, testCase.width - 360)
        compare(sheet.enterDuration, 300)
        compare(sheet.exitDuration, 200)
        // A tap on the dimmed page closes it without a result.
        mouseClick(testCase, 10, 200)
        tryVerify(() => answer !== "unset", 2000)
        compare(answer, undefined)
    }

    // ---- target icons ----
    Component { id: targetIcon; CommonTargetIcon { size: 32 } }
    readonly property string png: "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGP4z8DwHxkzkC4AADxAH+HggXe0AAAAAElFTkSuQmCC"

    function test_iconFromInlineDataWithoutDownload() {
        FakeIcons.reset()
        const i = createTemporaryObject(targetIcon, testCase, { source: "data:image/png;base64," + png })
        verify(i.hasImage)
        compare(IconCache.downloadsStarted(), 0)
        const bad = createTemporaryObject(targetIcon, testCase, { source: "data:image/png;base64,***" })
        verify(!bad.hasImage)
        verify(findChild(bad, "defaultIcon").visible)
        const file = createTemporaryObject(targetIcon, testCase, { source: "file:///etc/hostname" })
        wait(20)
        verify(!file.hasImage)
        compare(IconCache.downloadsStarted(), 0)
    }

    function test_cachedIconShowsWithoutDownloadAndExpiredIsReplaced() {
        FakeIcons.reset()
        const url = "https://icons.test/a.png"
        FakeIcons.serve(url, png, 3600)
        const first = createTemporaryObject(targetIcon, testCase, { source: url })
        tryVerify(() => first.hasImage)
        compare(FakeIcons.fetches(url), 1)
        const second = createTemporaryObject(targetIcon, testCase, { source: url })
        tryVerify(() => second.hasImage)
        wait(30)
        compare(FakeIcons.fetches(url), 1)
        FakeIcons.advanceClock(7200)
        const third = createTemporaryObject(targetIcon, testCase, { source: url })
        tryVerify(() => third.hasImage)
        tryVerify(() => FakeIcons.fetches(url) === 2, 2000)
    }

    function test_lateFileOfTheOldUrlIsNotShown() {
        FakeIcons.reset()
        const a = "https://icons.test/old.png", b = "https://icons.test/new.png"
        FakeIcons.serve(a, png, 3600)
        FakeIcons.serve(b, png, 3600)
        FakeIcons.hold(a)
        FakeIcons.hold(b)
        const i = createTemporaryObject(targetIcon, testCase, { source: a })
        tryVerify(() => FakeIcons.fetches(a) === 1)
        i.source = b
        verify(!i.hasImage)
        FakeIcons.release(a)
        wait(50)
        verify(!i.hasImage)
        FakeIcons.release(b)
        tryVerify(() => i.hasImage)
        verify(i.image.shownFile.length > 0)
    }

    function test_oneDownloadPerUrl() {
        FakeIcons.reset()
        const url = "https://icons.test/shared.png"
        FakeIcons.serve(url, png, 3600)
        FakeIcons.hold(url)
        const a = createTemporaryObject(targetIcon, testCase, { source: url })
        const b = createTemporaryObject(targetIcon, testCase, { source: url })
        wait(30)
        FakeIcons.release(url)
        tryVerify(() => a.hasImage && b.hasImage)
        compare(FakeIcons.fetches(url), 1)
    }

    function test_aDownloadBeyondTwoMiBIsNotShown() {
        FakeIcons.reset()
        // The 75-byte picture followed by zero bytes (three a "AAAA"): a
        // decoder stops at its end, so only the size tells the two apart.
        const limit = 2 * 1024 * 1024
        const within = Math.floor((limit - 75) / 3), beyond = within + 1
        const fits = "https://icons.test/fits.png", big = "https://icons.test/big.png"
        FakeIcons.serve(fits, png + "AAAA".repeat(within), 3600)
        FakeIcons.serve(big, png + "AAAA".repeat(beyond), 3600)
        const a = createTemporaryObject(targetIcon, testCase, { source: fits })
        tryVerify(() => a.hasImage, 5000)
        const b = createTemporaryObject(targetIcon, testCase, { source: big })
        tryVerify(() => FakeIcons.fetches(big) === 1)
        tryVerify(() => IconCache.pending() === 0, 5000)
        wait(50)
        verify(!b.hasImage)
        verify(findChild(b, "defaultIcon").visible)
        // Not kept either: the next icon of that URL asks again.
        const c = createTemporaryObject(targetIcon, testCase, { source: big })
        tryVerify(() => FakeIcons.fetches(big) === 2, 2000)
        verify(!c.hasImage)
    }

    function test_aDownloadThatTakesTooLongIsGivenUp() {
        FakeIcons.reset()
        IconCache.setTimeLimit(200)
        const url = "https://icons.test/slow.png"
        FakeIcons.serve(url, png, 3600)
        FakeIcons.hold(url)
        const first = createTemporaryObject(targetIcon, testCase, { source: url })
        tryVerify(() => FakeIcons.fetches(url) === 1)
        tryVerify(() => IconCache.pending() === 0, 5000)
        verify(!first.hasImage)
        // Given up: the next icon asks again rather than waiting on the stuck one.
        const second = createTemporaryObject(targetIcon, testCase, { source: url })
        tryVerify(() => FakeIcons.fetches(url) === 2, 2000)
        IconCache.setTimeLimit(0)
        FakeIcons.release(url)
        tryVerify(() => second.hasImage, 2000)
    }
}
