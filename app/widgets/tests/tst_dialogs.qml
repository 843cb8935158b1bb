import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.L10n

// The dialog frame and the text-entry dialogs.
TestCase {
    id: testCase
    name: "Dialogs"
    width: 400
    height: 600
    visible: true
    when: windowShown

    // Positioners place items at the next polish: clicks wait for it.
    function settle(item) {
        for (let p = item; p; p = p.parent)
            waitForItemPolished(p)
    }

    Component { id: common; CommonDialog { title: "Title" } }
    Component { id: input; InputDialog { title: "Input" } }
    Component { id: add; AddDialog { title: "Add" } }
    Component { id: tall; Rectangle { width: 10; height: 2000 } }

    function open(component, props) {
        const d = createTemporaryObject(component, testCase, props || {})
        d.open()
        tryVerify(() => d.opened)
        return d
    }

    function test_widthFollowsTheWindow_data() {
        return [{ tag: "400", width: 400, want: 352 }, { tag: "1200", width: 1200, want: 480 }, { tag: "30", width: 30, want: 0 }]
    }
    function test_widthFollowsTheWindow(data) {
        testCase.Window.window.width = data.width
        const d = open(common)
        compare(d.width, data.want)
        verify(findChild(d.background, "") || d.background.objectName === "kalvento-common-dialog-theme")
        d.close()
        testCase.Window.window.width = 400
    }

    // The software renderer draws no blur: dialogs and side sheets dim alone.
    function test_dimAloneOnTheSoftwareRenderer() {
        compare(GraphicsInfo.api, GraphicsInfo.Software)
        verify(!Theme.blurEffects)
        const d = open(common)
        const barrier = findChild(d.parent, "barrier")
        verify(barrier && barrier.visible)
        compare(barrier.color, Qt.rgba(0, 0, 0, 0.38))
        const backdrop = barrier.parent.children[0]
        verify(backdrop instanceof Loader)
        verify(!backdrop.active && backdrop.item === null)
        d.close()
        const sheet = createTemporaryObject(sideSheet, testCase)
        verify(!sheet.drawBlur)
        sheet.open()
        tryVerify(() => sheet.opened)
        const sheetBarrier = findChild(sheet.parent, "sheetBarrier")
        verify(sheetBarrier && sheetBarrier.visible)
        verify(!sheetBarrier.parent.children[0].active)
        sheet.close()
        tryVerify(() => !sheet.visible)
    }
    Component { id: sideSheet; SideSheet {} }

    function test_contentScrollsBeyondTheLimit() {
        testCase.Window.window.height = 600
        const d = open(common)
        tall.createObject(d.contentItem.contentItem.children[0])
        tryCompare(d.contentItem, "height", 500)
        verify(d.contentItem.contentHeight > d.contentItem.height)
        // Never taller than min(height - 40, 500), and still scrolling.
        testCase.Window.window.height = 300
        tryVerify(() => d.contentItem.height <= 260)
        verify(d.contentItem.contentHeight > d.contentItem.height)
        testCase.Window.window.height = 600
        d.close()
    }


    function test_inputDialogResetOrCancel_data() {
        return [
            { tag: "no reset", resetValue: undefined, reset: false },
            { tag: "reset equals value", resetValue: "v", reset: false },
            { tag: "reset differs", resetValue: "r", reset: true },
        ]
    }
    function test_inputDialogResetOrCancel(data) {
        const d = open(input, { value: "v", resetValue: data.resetValue, validator: t => "always wrong" })
        compare(findChild(d, "cancel").visible, !data.reset)
        compare(findChild(d, "reset").visible, data.reset)
        verify(findChild(d, "submit").visible)
        // Typing does not rebuild the actions.
        d.field.text = "r"
        compare(findChild(d, "reset").visible, data.reset)
        if (data.reset) {
            settle(findChild(d, "reset"))
            mouseClick(findChild(d, "reset"))
            tryVerify(() => !d.visible)
            compare(d.answer, "r")  // without validation
        } else {
            settle(findChild(d, "cancel"))
            mouseClick(findChild(d, "cancel"))
            tryVerify(() => !d.visible)
            compare(d.answer, undefined)
        }
    }

    function test_inputDialogSubmit() {
        const d = open(input, { value: "  spaced  ", validator: t => t.indexOf("bad") >= 0 ? "no bad" : null })
        settle(findChild(d, "submit"))
        mouseClick(findChild(d, "submit"))
        tryVerify(() => !d.visible)
        compare(d.answer, "  spaced  ")
        const e = open(input, { value: "bad", validator: t => t.indexOf("bad") >= 0 ? "no bad" : null })
        settle(findChild(e, "submit"))
        mouseClick(findChild(e, "submit"))
        wait(20)
        verify(e.visible)
        compare(e.field.errorText, "no bad")
        e.close()
    }

    function test_inputDialogLimit() {
        const d = open(input, { value: "", maxLength: 16 })
        d.field.input.forceActiveFocus()
        for (let i = 0; i < 17; ++i) keyClick(Qt.Key_A)
        compare(d.field.text.length, 16)
        d.close()
    }

    function test_addDialogMessages() {
        L10n.locale = "en"
        const d = open(add, { valueField: { label: "Value", value: "", validator: null } })
        settle(findChild(d, "confirm"))
        mouseClick(findChild(d, "confirm"))
        wait(10)
        verify(d.visible)
        compare(d.valueInput.errorText, "Value cannot be empty")
        d.close()
        const own = open(add, { valueField: { label: "Value", value: "x", validator: t => "taken" } })
        settle(findChild(own, "confirm"))
        mouseClick(findChild(own, "confirm"))
        wait(10)
        compare(own.valueInput.errorText, "taken")
        own.close()
        const pair = open(add, { keyField: { label: "Key", value: "", validator: null },
                                 valueField: { label: "Value", value: "1", validator: null } })
        settle(findChild(pair, "confirm"))
        mouseClick(findChild(pair, "confirm"))
        wait(10)
        compare(pair.keyInput.errorText, "Key cannot be empty")
        pair.keyInput.text = "k"
        settle(findChild(pair, "confirm"))
        mouseClick(findChild(pair, "confirm"))
        tryVerify(() => !pair.visible)
        compare(pair.answer, ["k", "1"])
    }

    function test_showCommonDialogAnswersUndefinedWhenDismissed() {
        let answer = "unset"
        Dialogs.show(input, { value: "x" }, testCase).then(r => { answer = r })
        tryVerify(() => Dialogs.current && Dialogs.current.opened)
        keyClick(Qt.Key_Escape)
        tryVerify(() => answer !== "unset")
        compare(answer, undefined)
        compare(Dialogs.current, null)
    }
}
