import QtQuick
import QtTest
import Kalvento.Controls

// The segmented tab bar: sizes, taps, drags, disabled segments, mirroring
// and a new choice mid-slide.
TestCase {
    id: testCase
    name: "TabBar"
    width: 500
    height: 200
    visible: true
    when: windowShown

    Component {
        id: barComponent
        CommonTabBar {
            property var chosen: []
            segments: [{ value: "rule", label: "Rule" }, { value: "global", label: "Global" }, { value: "direct", label: "Direct" }]
            onSelect: v => chosen.push(v)
        }
    }

    function cleanup() { Theme.motionScale = 0 }
    function segment(bar, i) { return findChild(bar, "segment:" + i) }
    function centre(bar, i) { const s = segment(bar, i); return s.x + s.width / 2 }

    function test_threeSegmentsAt300() {
        const bar = createTemporaryObject(barComponent, testCase, { width: 300, selectedValue: "rule" })
        fuzzyCompare(segment(bar, 0).width, 298 / 3, 1e-9)
        fuzzyCompare(segment(bar, 1).x - (segment(bar, 0).x + segment(bar, 0).width), 1, 1e-9)
        compare(bar.height, 28)
        const thumb = findChild(bar, "thumb")
        compare(thumb.x, -1)
        fuzzyCompare(thumb.width, 298 / 3 + 2, 1e-9)
    }

    function test_tapSelectsAnotherAndNotTheSelected() {
        const bar = createTemporaryObject(barComponent, testCase, { width: 300, selectedValue: "rule" })
        mouseClick(bar, centre(bar, 0), 10)
        compare(bar.chosen, [])
        mouseClick(bar, centre(bar, 2), 10)
        compare(bar.chosen, ["direct"])
        // The thumb moves only when the owner passes the value back.
        compare(bar.highlighted, "rule")
        bar.selectedValue = "direct"
        compare(findChild(bar, "thumb").x, segment(bar, 2).x - 1)
    }

    function test_noSelectionNoThumb() {
        const bar = createTemporaryObject(barComponent, testCase, { width: 300, selectedValue: "other" })
        verify(!findChild(bar, "thumb").visible)
        mouseClick(bar, centre(bar, 1), 10)
        compare(bar.chosen, ["global"])
    }

    function test_dragTheThumbAcross() {
        const bar = createTemporaryObject(barComponent, testCase, { width: 300, selectedValue: "rule" })
        mousePress(bar, centre(bar, 0), 10)
        compare(bar.thumbScale, 0.95)
        mouseMove(bar, centre(bar, 1), 10)
        compare(bar.highlighted, "global")
        mouseMove(bar, centre(bar, 2), 10)
        compare(bar.highlighted, "direct")
        compare(bar.chosen, [])
        mouseRelease(bar, centre(bar, 2), 10)
        compare(bar.chosen, ["direct"])
        compare(bar.thumbScale, 1)
        // Back where it started: nothing.
        const again = createTemporaryObject(barComponent, testCase, { width: 300, selectedValue: "rule" })
        mousePress(again, centre(again, 0), 10)
        mouseMove(again, centre(again, 1), 10)
        mouseMove(again, centre(again, 0), 10)
        mouseRelease(again, centre(again, 0), 10)
        compare(again.chosen, [])
    }

    function test_pressDimsAndFarDragClears() {
        const bar = createTemporaryObject(barComponent, testCase, { width: 300, y: 80, selectedValue: "rule" })
        mousePress(bar, centre(bar, 1), 10)
        compare(bar.pressedValue, "global")
        compare(findChild(segment(bar, 1), "segmentLabel").opacity, 0.2)
        mouseMove(bar, centre(bar, 1) + 5, 10)
        mouseMove(bar, centre(bar, 1), 10 + 28 + 60)
        compare(bar.pressedValue, undefined)
        mouseMove(bar, centre(bar, 1), 10)
        compare(bar.pressedValue, "global")
        mouseRelease(bar, centre(bar, 1), 10)
        compare(bar.chosen, ["global"])
    }

    function test_disabledSegmentsIgnoreTapsAndDrags() {
        const bar = createTemporaryObject(barComponent, testCase, { width: 300, selectedValue: "rule", disabledValues: ["direct"] })
        mouseClick(bar, centre(bar, 2), 10)
        mousePress(bar, centre(bar, 2), 10)
        mouseMove(bar, centre(bar, 1), 10)
        mouseRelease(bar, centre(bar, 1), 10)
        compare(bar.chosen, [])
        compare(String(findChild(segment(bar, 2), "segmentLabel").color), "#737a7a7a")
    }

    function test_rightToLeft() {
        const bar = createTemporaryObject(barComponent, testCase, { width: 300, selectedValue: "rule" })
        bar.LayoutMirroring.enabled = true
        tryVerify(() => segment(bar, 0).x > 150)
        compare(findChild(bar, "thumb").x + findChild(bar, "thumb").width, 301)
        mouseClick(bar, 20, 10)
        compare(bar.chosen, ["direct"])
    }

    function test_reChoiceMidSlideDoesNotJump() {
        // Slowed down five times, so that a loaded machine still shows frames mid-slide.
        Theme.motionScale = 5
        const bar = createTemporaryObject(barComponent, testCase, { width: 300, selectedValue: "rule" })
        const thumb = findChild(bar, "thumb")
        bar.selectedValue = "direct"
        tryVerify(() => thumb.x > 40 && thumb.x < 150, 10000)
        const before = thumb.x
        bar.selectedValue = "global"
        // The new slide starts where the thumb is.
        verify(Math.abs(bar.thumbRect.x - before) < 1e-6, bar.thumbRect.x + " vs " + before)
        tryCompare(thumb, "x", segment(bar, 1).x - 1, 15000)
    }
}
