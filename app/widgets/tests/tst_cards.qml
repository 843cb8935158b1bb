import QtQuick
import QtTest
import Kalvento.Controls

// Cards, headers, chips, tooltips, check boxes and ticks.
TestCase {
    id: testCase
    name: "Cards"
    width: 400
    height: 400
    visible: true
    when: windowShown

    Component { id: card; CommonCard { width: 200; height: 80 } }
    Component { id: header; InfoHeader { width: 300 } }
    Component { id: chip; CommonChip {} }
    Component { id: tooltip; TooltipText { width: 100; maximumLineCount: 1; font: Theme.bodyMedium } }
    Component { id: tick; TickBuilder { interval: 100 } }
    Component { id: action; IconButton { iconName: "add" } }

    function cleanup() { Theme.dark = false }

    function same(a, b) {
        return Math.abs(a.r - b.r) < 0.003 && Math.abs(a.g - b.g) < 0.003 && Math.abs(a.b - b.b) < 0.003 && Math.abs(a.a - b.a) < 0.003
    }

    function test_borders_data() {
        const rows = []
        for (const dark of [false, true]) {
            const T = dark ? " dark" : " light"
            rows.push({ tag: "plain idle" + T, dark: dark, type: "plain", sel: false, err: false, hover: false, want: () => Theme.surfaceContainerHighest })
            rows.push({ tag: "plain hovered" + T, dark: dark, type: "plain", sel: false, err: false, hover: true, want: () => Theme.alpha(Theme.primary, 153) })
            rows.push({ tag: "plain selected" + T, dark: dark, type: "plain", sel: true, err: false, hover: false, want: () => Theme.primary })
            rows.push({ tag: "plain error selected" + T, dark: dark, type: "plain", sel: true, err: true, hover: false, want: () => Theme.alpha(Theme.error, 153) })
            rows.push({ tag: "plain error" + T, dark: dark, type: "plain", sel: false, err: true, hover: true, want: () => Theme.alpha(Theme.error, 97) })
            rows.push({ tag: "filled" + T, dark: dark, type: "filled", sel: true, err: false, hover: false, want: () => Qt.rgba(0, 0, 0, 0) })
            rows.push({ tag: "filled error" + T, dark: dark, type: "filled", sel: false, err: true, hover: false, want: () => Theme.error })
        }
        return rows
    }
    function test_borders(data) {
        Theme.dark = data.dark
        const c = createTemporaryObject(card, testCase, { type: data.type, isSelected: data.sel, isError: data.err, pressable: true })
        if (data.hover) mouseMove(c, 10, 10)
        else mouseMove(testCase, 390, 390)
        tryVerify(() => same(c.borderColor, data.want()), 1000, String(c.borderColor) + " vs " + String(data.want()))
        compare(findChild(c, "cardSurface").borderColor, c.borderColor)
    }

    function test_errorForegroundWinsOverSelection() {
        const c = createTemporaryObject(card, testCase, { isSelected: true, isError: true })
        verify(same(c.foregroundColor, Theme.error))
        verify(same(c.iconColor, Theme.error))
        const s = createTemporaryObject(card, testCase, { isSelected: true })
        verify(same(s.foregroundColor, Theme.onSecondaryContainer))
    }

    function test_cardWithoutPressDoesNotReact() {
        let n = 0
        const c = createTemporaryObject(card, testCase)
        c.clicked.connect(() => n++)
        mouseClick(c)
        compare(n, 0)
        c.pressable = true
        mouseClick(c)
        compare(n, 1)
    }

    function test_emptyLabelStillShowsTheIcon() {
        const c = createTemporaryObject(card, testCase, { info: { label: "", iconName: "info" } })
        verify(findChild(c, "infoIcon").visible)
    }

    function test_headerWithActionsIsSixteenShorter() {
        const plain = createTemporaryObject(header, testCase, { info: { label: "Title" } })
        compare(plain.topPad, 16)
        compare(plain.bottomPad, 16)
        const h = Qt.createQmlObject('import Kalvento.Controls; InfoHeader { width: 300; info: ({label: "T"}); actions: [IconButton {}] }', testCase)
        compare(h.topPad, 8)
        compare(h.bottomPad, 8)
        h.destroy()
    }

    function test_tooltipOnlyWhenTheTextDoesNotFit() {
        const fits = createTemporaryObject(tooltip, testCase, { text: "ab" })
        verify(!fits.overflowing)
        mousePress(fits, 5, 5)
        wait(900)
        mouseRelease(fits, 5, 5)
        verify(!fits.tooltip.visible)
        const longText = createTemporaryObject(tooltip, testCase, { text: "a much longer text than fits here" })
        verify(longText.overflowing)
        mousePress(longText, 5, 5)
        tryVerify(() => longText.tooltip.visible, 2000)
        mouseRelease(longText, 5, 5)
        compare(longText.tooltip.contentItem.text, "a much longer text than fits here")
    }

    function test_chips() {
        let n = 0
        const a = createTemporaryObject(chip, testCase, { label: "tap me", type: "action" })
        a.pressed.connect(() => n++)
        mouseClick(a)
        compare(n, 1)
        verify(!findChild(a, "chipDelete").visible)
        const d = createTemporaryObject(chip, testCase, { label: "<b>bold</b>", type: "delete" })
        d.pressed.connect(() => n++)
        compare(findChild(d, "chipLabel").textFormat, Text.PlainText)
        mouseClick(findChild(d, "chipDelete"))
        compare(n, 2)
    }

    function test_checkBox() {
        const box = Qt.createQmlObject('import Kalvento.Controls; CommonCheckBox { property var got: []; onChangedTo: v => got.push(v) }', testCase)
        box.value = false
        mouseClick(box)
        compare(box.got, [true])
        compare(box.checkState, Qt.Unchecked)  // the owner decides
        box.value = undefined
        compare(box.checkState, Qt.PartiallyChecked)
        box.interactive = false
        mouseClick(box)
        compare(box.got.length, 1)
        box.destroy()
    }

    function test_tickBuilder() {
        const t = tick.createObject(testCase)
        const seen = []
        t.tickChanged.connect(() => seen.push(t.tick))
        compare(t.tick, 0)
        tryVerify(() => seen.length >= 1, 3000)
        t.interval = 100000  // not restarted by a new interval
        tryVerify(() => seen.length >= 2, 3000)
        compare(seen.slice(0, 2), [1, 2])
        // No tick after disposal.
        t.destroy()
        wait(0)
        const count = seen.length
        wait(300)
        compare(seen.length, count)
    }

    function test_minButtonThemes() {
        const plain = Qt.createQmlObject('import Kalvento.Controls; IconButton { iconName: "add" }', testCase)
        compare([plain.width, plain.height, plain.leftPadding, plain.iconSize], [40, 40, 8, 24])
        const icons = Qt.createQmlObject('import Kalvento.Controls; CommonMinIconButtonTheme { IconButton { iconName: "add" } }', testCase)
        const small = icons.children[0]
        verify(small.compact)
        compare([small.height, small.leftPadding, small.rightPadding, small.iconSize], [32, 4, 4, Theme.ap(20)])
        compare(icons.width, small.width)
        const filled = Qt.createQmlObject('import Kalvento.Controls; CommonMinFilledButtonTheme { TextButton { text: "Add"; tonal: true } TextButton { text: "Select all"; visible: false } }', testCase)
        const add = filled.children[0]
        verify(add.compact)
        compare([add.height, add.leftPadding, add.rightPadding], [32, 8, 8])
        // The slot takes the size of the button shown.
        compare(filled.width, add.width)
        add.visible = false
        filled.children[1].visible = true
        compare(filled.width, filled.children[1].width)
        // An icon button in a filled-button theme keeps its size.
        const mixed = Qt.createQmlObject('import Kalvento.Controls; CommonMinFilledButtonTheme { IconButton { iconName: "add" } }', testCase)
        verify(!mixed.children[0].compact)
        for (const o of [plain, icons, filled, mixed]) o.destroy()
    }
}
