import QtQuick
import QtTest
import Kalvento.Controls

// Every component, shown with app state bound into it and then closed,
// leaves no live cell subscription behind.
TestCase {
    id: testCase
    name: "Lifecycle"
    width: 600
    height: 600
    visible: true
    when: windowShown

    Component {
        id: host
        Item {
            id: h
            width: 400
            height: 400
            // Made for this item, so they go with it.
            property QtObject flag: FakeCells.flag(h)
            property QtObject label: FakeCells.label(h)
            property string type
            readonly property bool on: flag.value === true
            readonly property string text: label.value || ""
            property Item made: null
            Component.onCompleted: {
                made = Qt.createQmlObject(type, h)
            }
        }
    }

    function test_noSubscriptionOutlivesItsComponent_data() {
        const q = 'import QtQuick; import Kalvento.Controls; '
        return [
            { tag: "scaffold", type: q + 'CommonScaffold { title: parent.text; isLoading: parent.on; width: 400; height: 400 }' },
            { tag: "card", type: q + 'CommonCard { isSelected: parent.on; info: ({ label: parent.text }) }' },
            { tag: "chip", type: q + 'CommonChip { label: parent.text }' },
            { tag: "header", type: q + 'InfoHeader { info: ({ label: parent.text }) }' },
            { tag: "tooltip", type: q + 'TooltipText { text: parent.text }' },
            { tag: "check box", type: q + 'CommonCheckBox { value: parent.on }' },
            { tag: "tick", type: q + 'TickBuilder { interval: 1000 }' },
            { tag: "row", type: q + 'DecorationListItem { title: parent.text; isSelected: parent.on }' },
            { tag: "selectable row", type: q + 'SelectedDecorationListItem { title: parent.text; isSelected: parent.on }' },
            { tag: "list item", type: q + 'ListItem { title: parent.text; delegate: ({ kind: "switch", value: parent.on, onChanged: function (v) {} }) }' },
            { tag: "header row", type: q + 'ListHeader { title: parent.text }' },
            { tag: "tab bar", type: q + 'CommonTabBar { segments: [{ value: "a", label: parent.text }]; selectedValue: "a" }' },
            { tag: "popup box", type: q + 'CommonPopupBox { popup: Component { CommonPopupMenu { items: [{ label: "x" }] } } }' },
            { tag: "line chart", type: q + 'LineChart { width: 100; height: 50; points: parent.on ? [{ x: 0, y: 1 }, { x: 1, y: 2 }] : [] }' },
            { tag: "donut", type: q + 'DonutChart { width: 60; height: 60; values: parent.on ? [1, 2] : [0] }' },
            { tag: "null status", type: q + 'NullStatus { width: 300; height: 300; label: parent.text }' },
            { tag: "loading", type: q + 'CommonCircleLoading { visible: parent.on }' },
            { tag: "expand icon", type: q + 'CommonExpandIcon { expanded: parent.on }' },
            { tag: "target icon", type: q + 'CommonTargetIcon { source: "" }' },
            { tag: "dismissible", type: q + 'ExternalDismissible { dismiss: !parent.on; Rectangle { width: 10; height: 10 } }' },
            { tag: "cross slide", type: q + 'AnimatedCrossSlide { showSecond: parent.on; firstChild: Component { Item {} }\n secondChild: Component { Item {} } }' },
            { tag: "switcher", type: q + 'FadeBox { childKey: parent.text\n child: Component { Item {} } }' },
            { tag: "list page", type: q + 'ListInputPage { title: parent.text; items: ["a", "b"]; width: 400; height: 400 }' },
            { tag: "sheet frame", type: q + 'AdaptiveSheetScaffold { title: parent.text }' },
            { tag: "pop scope", type: q + 'CommonPopScope { active: parent.on }' },
            { tag: "back block", type: q + 'SystemBackBlock {}' },
            { tag: "keep scope", type: q + 'KeepScope { keep: parent.on }' },
        ]
    }
    function test_noSubscriptionOutlivesItsComponent(data) {
        compare(FakeCells.live(), 0)
        const h = host.createObject(testCase, { type: data.type })
        const made = !!h.made
        const watched = FakeCells.live()
        FakeCells.set(false)
        FakeCells.set(true)
        const text = h.text
        h.destroy()
        wait(0)
        FakeCells.collect()
        verify(made, data.tag)
        verify(watched >= 2)
        compare(text, "on")
        compare(FakeCells.live(), 0)
    }

    function test_dialogsAndSheetsToo() {
        const h = host.createObject(testCase, { type: 'import QtQuick; Item {}' })
        const dialog = Qt.createQmlObject('import Kalvento.Controls; InputDialog {}', h)
        dialog.title = Qt.binding(() => h.text)
        dialog.value = Qt.binding(() => h.text)
        dialog.open()
        tryVerify(() => dialog.opened)
        const sheet = Qt.createQmlObject('import Kalvento.Controls; SideSheet {}', h)
        sheet.open()
        tryVerify(() => sheet.opened)
        dialog.close()
        sheet.close()
        tryVerify(() => !dialog.visible && !sheet.visible)
        h.destroy()
        wait(0)
        FakeCells.collect()
        compare(FakeCells.live(), 0)
    }
}
