import QtQuick
import QtTest
import Kalvento.Controls

// Rows, sections and their corners and dividers; the settings rows' delegates.
TestCase {
    id: testCase
    name: "Rows"
    width: 400
    height: 600
    visible: true
    when: windowShown

    // Positioners place items at the next polish: clicks wait for it.
    function settle(item) {
        for (let p = item; p; p = p.parent)
            waitForItemPolished(p)
    }

    Component {
        id: three
        SectionV3 {
            width: 360
            title: "Group"
            rows: [
                Component { DecorationListItem { objectName: "r0"; width: 360; title: "a" } },
                Component { DecorationListItem { objectName: "r1"; width: 360; title: "b" } },
                Component { DecorationListItem { objectName: "r2"; width: 360; title: "c" } }
            ]
        }
    }
    Component {
        id: one
        SectionV3 {
            width: 360
            title: "Group"
            rows: [Component { DecorationListItem { objectName: "r0"; width: 360; title: "a" } }]
        }
    }
    Component { id: ownTrailing; Rectangle { objectName: "ownTrailing"; width: 10; height: 10 } }
    Component { id: bare; DecorationListItem { width: 360; title: "alone" } }
    Component { id: listItem; ListItem { width: 360; title: "row" } }

    function corners(row) {
        const s = findChild(row, "cardSurface")
        return [s.topLeftRadius, s.topRightRadius, s.bottomRightRadius, s.bottomLeftRadius]
    }

    function test_sectionV3Corners() {
        const s = createTemporaryObject(three, testCase)
        const r0 = findChild(s, "r0"), r1 = findChild(s, "r1"), r2 = findChild(s, "r2")
        tryCompare(r0, "position", "start")
        compare(corners(r0), [24, 24, 0, 0])
        verify(findChild(r0, "divider").visible)
        compare(r1.position, "middle")
        compare(corners(r1), [0, 0, 0, 0])
        verify(findChild(r1, "divider").visible)
        compare(r2.position, "end")
        compare(corners(r2), [0, 0, 24, 24])
        verify(!findChild(r2, "divider").visible)
        const single = createTemporaryObject(one, testCase)
        const only = findChild(single, "r0")
        tryCompare(only, "position", "startAndEnd")
        compare(corners(only), [24, 24, 24, 24])
        verify(!findChild(only, "divider").visible)
    }

    function test_rowWithoutProviderIsSquareWithDivider() {
        const r = createTemporaryObject(bare, testCase)
        compare(corners(r), [0, 0, 0, 0])
        verify(findChild(r, "divider").visible)
        r.invalid = true
        verify(!findChild(r, "divider").visible)
        compare(r.borderColor, Theme.error)
    }

    function test_emptySectionHasNoHeader() {
        const s = Qt.createQmlObject('import Kalvento.Controls; SectionV3 { title: "x" }', testCase)
        compare(s.children[0].visible, false)
        s.destroy()
    }

    function test_switchRow() {
        const got = []
        const r = createTemporaryObject(listItem, testCase, { delegate: { kind: "switch", value: true, onChanged: v => got.push(v) }, trailing: ownTrailing })
        const sw = findChild(r, "switch")
        verify(sw)
        settle(r)
        mouseClick(r, 20, r.height / 2)
        compare(got, [false])
        verify(sw.checked)  // the owner decides
        verify(!findChild(r, "ownTrailing"))
    }

    function test_selectableRowTogglesWhileSelecting() {
        const row = Qt.createQmlObject('import Kalvento.Controls; SelectedDecorationListItem { width: 300; title: "x"; property int sel: 0; property int act: 0; onSelected: sel++; onActivated: act++ }', testCase)
        settle(row)
        mouseClick(row, 20, row.height / 2)
        compare(row.act, 1)
        row.isSelecting = true
        settle(row)
        mouseClick(row, 20, row.height / 2)
        compare(row.sel, 1)
        compare(row.act, 1)
        row.destroy()
    }

    function test_inputRowLimitAndDismissal() {
        let answer = "unset"
        const r = createTemporaryObject(listItem, testCase, { delegate: { kind: "input", title: "Port", value: "", maxLength: 16, onChanged: v => { answer = v } } })
        settle(r)
        mouseClick(r)
        let field = null
        tryVerify(() => { field = findChild(Dialogs.current, "field"); return field && field.activeFocus }, 2000)
        for (let i = 0; i < 17; ++i) keyClick(Qt.Key_1)
        compare(field.text.length, 16)
        keyClick(Qt.Key_Escape)
        tryVerify(() => answer !== "unset")
        compare(answer, null)
    }
}
