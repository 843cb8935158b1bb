import QtQuick
import QtQuick.Controls as C
import QtTest
import Kalvento.Controls

// The page frame: search mode, keywords, action gaps, the back stack.
TestCase {
    id: testCase
    name: "Scaffold"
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
        id: scaffoldComponent
        CommonScaffold {
            width: 400
            height: 600
            title: "Page"
        }
    }
    Component {
        id: stackComponent
        C.StackView { width: 400; height: 600 }
    }
    Component { id: plainPage; Item {} }
    Component {
        id: actionComponent
        IconButton { iconName: "add" }
    }

    function find(root, name) { return findChild(root, name) }

    function makeSearch(log, auto) {
        return { onSearch: t => log.push(t), autoAddSearch: auto === undefined ? true : auto, query: undefined }
    }

    function test_withoutSearchStateNoSearchButton() {
        const s = createTemporaryObject(scaffoldComponent, testCase)
        verify(!find(s, "searchButton").visible)
        verify(find(s, "title").visible)
        compare(find(s, "title").text, "Page")
        verify(!s.inSearch)
        const noAuto = createTemporaryObject(scaffoldComponent, testCase, { searchState: makeSearch([], false) })
        verify(!find(noAuto, "searchButton").visible)
    }

    function test_typingClosingTwice() {
        const log = []
        const s = createTemporaryObject(scaffoldComponent, testCase, { searchState: makeSearch(log) })
        const button = find(s, "searchButton")
        verify(button.visible)
        settle(button)
        mouseClick(button)
        verify(s.inSearch)
        const field = s.searchField
        verify(field)
        tryVerify(() => field.activeFocus)
        compare(field.text, "")
        keyClick(Qt.Key_A)
        compare(log, ["a"])
        const close = find(s, "searchClose")
        settle(close)
        mouseClick(close)
        compare(field.text, "")
        compare(log, ["a", ""])
        verify(s.inSearch)
        settle(close)
        mouseClick(close)
        verify(!s.inSearch)
        compare(log, ["a", ""])
    }

    function test_backTwice() {
        const log = []
        const stack = createTemporaryObject(stackComponent, testCase)
        stack.push(plainPage, {}, C.StackView.Immediate)
        const s = stack.push(scaffoldComponent, { searchState: makeSearch(log) }, C.StackView.Immediate)
        compare(stack.depth, 2)
        const pageScope = Qt.createQmlObject('import Kalvento.Controls; CommonPopScope {}', s)
        s.enterSearch()
        verify(s.inSearch)
        keyClick(Qt.Key_B)
        tryVerify(() => BackStack.blocked)
        verify(BackStack.back())
        tryVerify(() => !s.inSearch)
        compare(log, ["b", ""])
        compare(stack.depth, 2)
        tryVerify(() => !BackStack.blocked)
        verify(BackStack.back())
        tryCompare(stack, "depth", 1)
    }

    function test_the257thCharacterIsRefused() {
        const s = createTemporaryObject(scaffoldComponent, testCase, { searchState: makeSearch([]) })
        s.enterSearch()
        const field = s.searchField
        field.text = "x".repeat(256)
        field.cursorPosition = 256
        field.forceActiveFocus()
        keyClick(Qt.Key_Y)
        compare(field.text.length, 256)
        verify(field.text.indexOf("y") < 0)
    }

    function test_keywords() {
        const reports = []
        const s = createTemporaryObject(scaffoldComponent, testCase)
        s.keywordsUpdate = l => reports.push(l)
        s._reportKeywords()
        tryVerify(() => reports.length === 1)
        compare(reports[0], [])
        verify(!find(s, "keywordRow").visible)
        s.addKeyword("one")
        s.addKeyword("two")
        tryVerify(() => reports.length === 3)
        compare(reports[2], ["one", "two"])
        s.addKeyword("one")
        wait(20)
        compare(reports.length, 3)
        verify(find(s, "keywordRow").visible)
        const chip = find(s, "keyword:one")
        verify(chip)
        settle(find(chip, "chipDelete"))
        mouseClick(find(chip, "chipDelete"))
        compare(s.keywords, ["two"])
        s._deleteKeyword("two")
        tryVerify(() => reports.length === 5)
        compare(reports[4], [])
        compare(find(s, "keywordRow").height, 0)
    }

    function test_genActionsGaps_data() {
        return [{ tag: "none", count: 0, width: 8 }, { tag: "two", count: 2, width: 40 + 4 + 40 + 8 }]
    }
    function test_genActionsGaps(data) {
        const row = Qt.createQmlObject('import Kalvento.Controls; ActionRow {}', testCase)
        for (let i = 0; i < data.count; ++i) actionComponent.createObject(row)
        tryCompare(row, "implicitWidth", data.width)
        compare(Geometry.actionGaps(data.count).length, Math.max(1, data.count))
    }

    function test_popScopeAnswers() {
        const stack = createTemporaryObject(stackComponent, testCase)
        stack.push(plainPage, {}, C.StackView.Immediate)
        const page = stack.push(plainPage, {}, C.StackView.Immediate)
        let answer = false
        const scope = Qt.createQmlObject('import Kalvento.Controls; CommonPopScope {}', page)
        scope.popGuard = () => answer
        verify(BackStack.back())
        wait(10)
        compare(stack.depth, 2)
        // An answer that comes after the scope went does nothing.
        let resolve
        scope.popGuard = () => new Promise(r => { resolve = r })
        verify(BackStack.back())
        scope.destroy()
        wait(0)
        resolve(true)
        wait(10)
        compare(stack.depth, 2)
        const second = Qt.createQmlObject('import Kalvento.Controls; CommonPopScope {}', page)
        second.popGuard = () => true
        verify(BackStack.back())
        tryCompare(stack, "depth", 1)
    }

    Component {
        id: backKeysComponent
        BackKeys {
            width: 400
            height: 600
            property int unhandledCount: 0
            onUnhandled: unhandledCount += 1
            C.TextField { objectName: "field"; width: 200 }
        }
    }

    // The window's Esc, Back, Alt+Left and back mouse button reach the
    // innermost scope, also from a focused text field; with no scope the
    // host hears of it.
    function test_windowBackKeysReachTheBackStack() {
        const keys = createTemporaryObject(backKeysComponent, testCase)
        const field = findChild(keys, "field")
        field.forceActiveFocus()
        verify(field.activeFocus)
        let asked = 0
        const scope = Qt.createQmlObject('import Kalvento.Controls; CommonPopScope {}', keys)
        scope.popGuard = () => { asked += 1; return false }
        keyClick(Qt.Key_Escape)
        compare(asked, 1)
        keyClick(Qt.Key_Back)
        compare(asked, 2)
        keyClick(Qt.Key_Left, Qt.AltModifier)
        compare(asked, 3)
        keyClick(Qt.Key_Left)          // a plain arrow stays the field's
        compare(asked, 3)
        settle(keys)
        mouseClick(keys, 300, 300, Qt.BackButton)
        tryCompare(keys, "unhandledCount", 0)
        compare(asked, 4)
        mouseClick(keys, 300, 300, Qt.LeftButton)
        compare(asked, 4)
        scope.destroy()
        wait(0)
        keyClick(Qt.Key_Escape)
        compare(keys.unhandledCount, 1)
        compare(asked, 4)
    }
}
