import QtQuick
import QtQuick.Controls as C
import QtTest
import Kalvento.Controls
import Kalvento.L10n

// The list and map editor pages.
TestCase {
    id: testCase
    name: "ListInput"
    width: 400
    height: 600
    visible: true
    when: windowShown

    // Positioners place items at the next polish: clicks wait for it.
    function settle(item) {
        for (let p = item; p; p = p.parent)
            waitForItemPolished(p)
    }

    Component { id: stackComponent; C.StackView { width: 400; height: 600 } }
    Component { id: blank; Item {} }
    Component { id: listPage; ListInputPage { title: "List" } }

    function pageWith(items, keyed) {
        const stack = createTemporaryObject(stackComponent, testCase)
        stack.push(blank, {}, C.StackView.Immediate)
        const page = stack.push(listPage, { items: items, keyed: !!keyed }, C.StackView.Immediate)
        return { stack: stack, page: page }
    }
    function overlay() { return Dialogs.current }

    function test_selectAllToggles() {
        const { page } = pageWith(["a", "b", "c"])
        page.toggle("a")
        page.selectAll()
        compare(page.selection.sort(), ["a", "b", "c"])
        page.selectAll()
        compare(page.selection, [])
    }

    function test_deleteAndMove() {
        const { page } = pageWith(["a", "b", "c"])
        page.move(0, 2)
        compare(page.working, ["b", "c", "a"])
        page.toggle("a")
        page.toggle("c")
        verify(findChild(page, "delete").visible)
        verify(findChild(page, "selectAll").visible)
        verify(!findChild(page, "add").visible)
        settle(findChild(page, "delete"))
        mouseClick(findChild(page, "delete"))
        compare(page.working, ["b"])
        compare(page.selection, [])
    }

    // The gesture itself: a drag moves an entry only after a long press.
    function test_longPressThenDragReorders_data() {
        return [
            { tag: "long press, two rows down", hold: true, rows: 2, want: ["b", "c", "a"] },
            { tag: "long press, one row down", hold: true, rows: 1, want: ["b", "a", "c"] },
            { tag: "long press, past the end", hold: true, rows: 5, want: ["b", "c", "a"] },
            { tag: "no long press", hold: false, rows: 2, want: ["a", "b", "c"] },
            { tag: "long press released, then a drag", hold: true, release: true, rows: 2, want: ["a", "b", "c"] },
            // Long enough to scroll: the drag moves the entry, not the list.
            { tag: "long press in a long list", hold: true, rows: 2, more: 30, want: ["b", "c", "a"] },
        ]
    }
    function test_longPressThenDragReorders(data) {
        const rest = Array.from({ length: data.more || 0 }, (_, i) => "x" + i)
        const { page } = pageWith(["a", "b", "c"].concat(rest))
        let a = null
        tryVerify(() => (a = findChild(page, "entry:a")) !== null && a.height > 0)
        settle(a)
        const h = a.height
        mousePress(a, 40, h / 2)
        // Held until the long press has armed the entry: on a loaded machine
        // its timer can be handled after any fixed wait.
        if (data.hold)
            tryVerify(() => findChild(page, "holder:a").armed, 5000)
        if (data.release) {
            mouseRelease(a, 40, h / 2)
            mousePress(a, 40, h / 2)
        }
        for (let i = 1; i <= 20; ++i)
            mouseMove(a, 40, h / 2 + data.rows * h * i / 20, -1, Qt.LeftButton)
        mouseRelease(a, 40, h / 2 + data.rows * h)
        tryCompare(page, "working", data.want.concat(rest))
        // A drag of an armed entry leaves the list where it was; a plain one
        // pulls the list instead.
        if (data.hold && !data.release)
            compare(findChild(page, "list").contentY, 0)
    }

    function test_backClearsTheSelectionFirst() {
        const { stack, page } = pageWith(["a", "b"])
        let answer = null
        page.finished.connect(r => { answer = r })
        page.move(1, 0)
        page.toggle("a")
        verify(BackStack.back())
        wait(10)
        compare(page.selection, [])
        compare(stack.depth, 2)
        verify(BackStack.back())
        tryCompare(stack, "depth", 1)
        compare(answer, ["b", "a"])
    }

    function test_resetButtonComesAndGoes() {
        const { page } = pageWith(["a", "b"])
        const reset = findChild(page, "reset")
        verify(!reset.visible)
        page.move(0, 1)
        verify(reset.visible)
        page.move(0, 1)
        verify(!reset.visible)
        page.move(0, 1)
        settle(reset)
        mouseClick(reset)
        let confirm = null
        tryVerify(() => { confirm = findChild(overlay(), "confirm"); return confirm && confirm.visible })
        settle(confirm)
        mouseClick(confirm)
        tryCompare(page, "changed", false)
        compare(page.working, ["a", "b"])
    }

    function test_emptyListShowsNoData() {
        L10n.locale = "en"
        const { page } = pageWith([])
        verify(findChild(page, "noData").visible)
        compare(findChild(page, "nullLabel").text, "No data")
    }

    function test_addRefusesADuplicate() {
        L10n.locale = "en"
        const { page } = pageWith(["a"])
        page.addOrEdit(-1)
        let field = null
        tryVerify(() => { field = findChild(overlay(), "valueField"); return field && field.visible })
        field.text = "a"
        const confirm = findChild(overlay(), "confirm")
        settle(confirm)
        mouseClick(confirm)
        wait(10)
        compare(field.errorText, "Current Value already exists")
        field.text = "b"
        settle(confirm)
        mouseClick(confirm)
        tryVerify(() => page.working.length === 2)
        compare(page.working, ["a", "b"])
        // Editing an item without change is accepted.
        page.addOrEdit(0)
        tryVerify(() => { field = findChild(overlay(), "valueField"); return field && field.visible && field.text === "a" })
        settle(findChild(overlay(), "confirm"))
        mouseClick(findChild(overlay(), "confirm"))
        tryVerify(() => !field.visible)
        compare(page.working, ["a", "b"])
    }

    function test_mapPageKeys() {
        L10n.locale = "en"
        const { page } = pageWith([{ key: "k1", value: "v1" }, { key: "k2", value: "v2" }], true)
        page.addOrEdit(-1)
        let key = null
        tryVerify(() => { key = findChild(overlay(), "keyField"); return key && key.visible })
        key.text = "k1"
        findChild(overlay(), "valueField").text = "x"
        settle(findChild(overlay(), "confirm"))
        mouseClick(findChild(overlay(), "confirm"))
        wait(10)
        compare(key.errorText, "Current Key already exists")
        Dialogs.current.close()
        wait(50)
        page.addOrEdit(0)
        let value = null
        tryVerify(() => { value = findChild(overlay(), "valueField"); return value && value.visible && value.text === "v1" })
        value.text = "changed"
        settle(findChild(overlay(), "confirm"))
        mouseClick(findChild(overlay(), "confirm"))
        tryVerify(() => page.working[0].value === "changed")
        compare(page.working[0].key, "k1")
        compare(page.working[1].key, "k2")
    }
}
