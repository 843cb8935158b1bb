import QtQuick
import QtTest
import Kalvento.Controls

// Popups: the margins, following the anchor, the menu's entries.
TestCase {
    id: testCase
    name: "Popup"
    width: 600
    height: 400
    visible: true
    when: windowShown

    // Positioners place items at the next polish: clicks wait for it.
    function settle(item) {
        for (let p = item; p; p = p.parent)
            waitForItemPolished(p)
    }

    Component {
        id: boxComponent
        CommonPopupBox {
            width: 40
            height: 40
            popup: Rectangle { implicitWidth: 200; implicitHeight: 120; color: "red" }
        }
    }
    Component {
        id: menuBox
        CommonPopupBox {
            id: b
            width: 40
            height: 40
            property int ran: 0
            popup: CommonPopupMenu {
                popupBox: b
                items: [
                    { label: "Run", onPressed: () => { b.ran += 1 } },
                    { label: "Off" },
                    { label: "More", subItems: [{ label: "Inner", onPressed: () => {} }] }
                ]
            }
        }
    }

    function test_rightAndBottomMargins() {
        const box = createTemporaryObject(boxComponent, testCase, { x: 580, y: 370 })
        box.open()
        tryVerify(() => box.panel.opened)
        compare(box.panel.x, 600 - 16 - 200)
        compare(box.panel.y, 400 - 16 - 120)
        box.close()
    }

    function test_followsTheAnchorOnResize() {
        const box = createTemporaryObject(boxComponent, testCase, { x: 300, y: 50 })
        box.open()
        tryVerify(() => box.panel.opened)
        compare(box.panel.x, 300 + 48 - 200)
        compare(box.panel.y, 50 - 8)
        box.x = 200
        tryCompare(box.panel, "x", 200 + 48 - 200)
        box.close()
    }

    function test_oversizedPopupSitsAtZero() {
        const box = createTemporaryObject(boxComponent, testCase, { x: 300, y: 50 })
        box.popup = bigPopup
        box.open()
        tryVerify(() => box.panel.opened)
        compare(box.panel.x, 0)
        box.close()
    }
    Component { id: bigPopup; Rectangle { implicitWidth: 700; implicitHeight: 50 } }

    function test_menuEntries() {
        const box = createTemporaryObject(menuBox, testCase, { x: 300, y: 50 })
        box.open()
        tryVerify(() => box.panel.opened)
        const off = findChild(box.panel.contentItem, "menuItem:Off")
        verify(!off.enabled)
        const more = findChild(box.panel.contentItem, "menuItem:More")
        settle(more)
        mouseClick(more)
        verify(box.panel.visible)
        tryVerify(() => findChild(box.panel.contentItem, "subEntries").visible)
        compare(findChild(box.panel.contentItem, "subTitle").text, "More")
        settle(findChild(box.panel.contentItem, "subBack"))
        mouseClick(findChild(box.panel.contentItem, "subBack"))
        verify(box.panel.visible)
        tryVerify(() => findChild(box.panel.contentItem, "mainEntries").visible)
        settle(findChild(box.panel.contentItem, "menuItem:Run"))
        mouseClick(findChild(box.panel.contentItem, "menuItem:Run"))
        tryVerify(() => !box.panel.visible)
        compare(box.ran, 1)
    }
}
