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

    function test_commonSelectedListItem() {
        const row = Qt.createQmlObject('import Kalvento.Controls; CommonSelectedListItem { width: 300; title: "x"; property int sel: 0; property int act: 0; onSelected: sel++; onActivated: act++ }', testCase)
        const card = findChild(row, "selectedCard")
        compare(card.radius, 18)
        compare(card.type, "filled")
        compare([card.x, card.y, card.width], [16, 4, 268])
        verify(card.height >= row.minTileHeight)
        compare(row.height, card.height + 8)
        settle(row)
        mouseClick(card, 20, card.height / 2)
        compare([row.act, row.sel], [1, 0])
        mouseClick(findChild(row, "rowCheck"))
        compare([row.act, row.sel], [1, 1])
        verify(!card.isSelected)       // the owner decides
        row.isSelected = true
        verify(card.isSelected)
        verify(findChild(row, "rowCheck").checked)
        row.destroy()
    }

    Component {
        id: plainSection
        Section {
            width: 360
            rows: [
                Component { Rectangle { objectName: "s0"; width: 360; height: 40 } },
                Component { Rectangle { objectName: "s1"; width: 360; height: 40 } },
                Component { Rectangle { objectName: "s2"; width: 360; height: 40 } }
            ]
        }
    }
    function kinds(section) {
        const out = []
        for (let i = 0; i < section.children.length; ++i) {
            const c = section.children[i]
            if (c.entry) out.push(c.entry.kind === "row" ? c.item.objectName : c.entry.kind)
        }
        return out
    }

    function test_generateSection() {
        const s = createTemporaryObject(plainSection, testCase)
        compare(kinds(s), ["s0", "divider", "s1", "divider", "s2"])
        // The dividers take no height.
        tryCompare(s, "implicitHeight", 120)
        s.title = "Titled"
        compare(kinds(s), ["header", "s0", "divider", "s1", "divider", "s2"])
        const header = findChild(s, "listHeaderTitle")
        compare(header.text, "Titled")
        compare(header.y, 24)
        s.isFirst = true
        compare(findChild(s, "listHeaderTitle").y, Theme.ap(8))
        const empty = Qt.createQmlObject('import Kalvento.Controls; Section { title: "x" }', testCase)
        compare(kinds(empty), [])
        empty.destroy()
    }

    Component {
        id: generatedList
        GeneratedListView {
            width: 360
            height: 100
            rows: [
                Component { Rectangle { objectName: "g0"; width: 360; height: 60 } },
                Component { Rectangle { objectName: "g1"; width: 360; height: 60 } },
                Component { Rectangle { objectName: "g2"; width: 360; height: 60 } },
                Component { Rectangle { objectName: "g3"; width: 360; height: 60 } }
            ]
        }
    }

    function test_generateListViewIsLazy() {
        const list = createTemporaryObject(generatedList, testCase, { cacheBuffer: 0 })
        compare(list.count, 4)
        compare(list.bottomMargin, 16)
        verify(findChild(list, "g0"))
        verify(!findChild(list, "g3"))   // out of view: not built yet
        list.positionViewAtEnd()
        tryVerify(() => findChild(list, "g3") !== null)
        list.sectioned = true
        compare(list.count, 7)
    }
}
