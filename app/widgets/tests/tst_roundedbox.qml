import QtQuick
import QtTest
import Kalvento.Controls

// The four-radius box draws the same shape whichever way it takes.
TestCase {
    id: testCase
    name: "RoundedBox"
    width: 200
    height: 200
    visible: true
    when: windowShown

    Component { id: boxComponent; RoundedBox { width: 100; height: 60; color: "red" } }

    function test_corners_data() {
        return [
            { tag: "uniform", radii: [24, 24, 24, 24], border: 0, mode: "uniform", round: [true, true, true, true] },
            { tag: "top pair", radii: [24, 24, 0, 0], border: 0, mode: "clipped", round: [true, true, false, false] },
            { tag: "bottom pair", radii: [0, 0, 24, 24], border: 0, mode: "clipped", round: [false, false, true, true] },
            { tag: "one corner", radii: [24, 0, 0, 0], border: 0, mode: "patched", round: [true, false, false, false] },
            { tag: "top pair with border", radii: [24, 24, 0, 0], border: 1, mode: "painted", round: [true, true, false, false] },
            { tag: "square", radii: [0, 0, 0, 0], border: 0, mode: "uniform", round: [false, false, false, false] },
        ]
    }
    function test_corners(data) {
        // radii: top left, top right, bottom left, bottom right
        const box = createTemporaryObject(boxComponent, testCase, {
            radii: Qt.vector4d(data.radii[0], data.radii[1], data.radii[3], data.radii[2]),
            borderWidth: data.border, borderColor: data.border ? "blue" : "transparent" })
        compare(box.mode, data.mode)
        waitForRendering(box)
        const grabbed = grabImage(box)
        const corners = [[2, 2], [97, 2], [2, 57], [97, 57]]
        for (let i = 0; i < 4; ++i) {
            const c = grabbed.pixel(corners[i][0], corners[i][1])
            // A rounded corner leaves the background; a square one is filled.
            compare(c.r > 0.5 && c.g < 0.5, !data.round[i], data.tag + " corner " + i + " " + c)
        }
        if (data.border) {
            const edge = grabbed.pixel(50, 0)
            verify(edge.b > 0.5 && edge.r < 0.5, "border " + edge)
        }
        const middle = grabbed.pixel(50, 30)
        verify(middle.r > 0.9 && middle.g < 0.1, String(middle))
    }

    // A row that moves from a group's start to its end changes shape in one
    // step: no corner patches made and dropped on the way.
    function test_oneChangeOfShape() {
        const box = createTemporaryObject(boxComponent, testCase, { radii: Qt.vector4d(24, 24, 0, 0) })
        const seen = []
        box.modeChanged.connect(() => seen.push(box.mode))
        box.radii = Qt.vector4d(0, 0, 24, 24)
        compare(seen, [])
        verify(box._shape === null)
        box.radii = Qt.vector4d(24, 0, 0, 0)
        compare(seen, ["patched"])
        verify(box._shape !== null)
        box.radii = Qt.vector4d(0, 0, 0, 0)
        compare(seen, ["patched", "uniform"])
        verify(box._shape === null)
    }
}
