import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.Service

Item {
    id: root
    width: 1200
    height: 900

    Component { id: cardComponent; KalventoCard { width: 200; height: 100; radius: 18 } }
    Component {
        id: headerComponent
        KalventoPageHeader {
            eyebrow: "设置"; title: "基础设置"
            Rectangle { width: 52; height: 52 }
        }
    }
    Component { id: emptyHeader; KalventoPageHeader { eyebrow: "e"; title: "t" } }
    Component {
        id: scaffoldComponent
        KalventoConfigPageScaffold {
            title: "DNS"
            description: "说明"
            sections: [
                KalventoConfigSection { title: "A"; subtitle: "a"; icon: "dns"; Rectangle { width: 10; height: 56 } Rectangle { width: 10; height: 56 } },
                KalventoConfigSection { title: "B"; subtitle: "b"; icon: "dns" }
            ]
        }
    }
    Component { id: switchComponent; KalventoSwitch {} }
    Component { id: snackComponent; KalventoSnackBar { windowWidth: 600 } }
    Component { id: stackComponent; KalventoPageStack { width: 400; height: 300; initialItem: Rectangle {} } }
    Component { id: pageInStack; Rectangle { color: "red" } }
    Component {
        id: statusCard
        KalventoCard {
            width: 480
            height: rows.height
            Column {
                id: rows
                objectName: "status-rows"
                width: parent.width
                KalventoStatusRow { width: parent.width; icon: "link"; label: "连接状态"; value: "已连接" }
                KalventoStatusRow { width: parent.width; icon: "tune"; label: "运行模式"; value: "规则" }
                KalventoStatusRow { width: parent.width; icon: "hub"; label: "连接方式"; value: "系统代理"; last: true }
            }
        }
    }
    Component { id: recordButton; KalventoRecordActionButton { tooltip: "搜索"; iconName: "search" } }
    Component { id: spinnerComponent; KalventoSpinner {} }

    TestCase {
        name: "ServiceShell"
        when: windowShown

        function cleanup() { Theme.dark = false; Theme.motionScale = 0; KalventoStyle.shadowsDrawn = true }

        function test_card_shadow_only_in_the_light_theme() {
            const card = createTemporaryObject(cardComponent, root, { shadow: true })
            compare(findChild(card, "cardShadow").visible, true)
            // The 9-slice image itself, from the module's image provider.
            tryCompare(findChild(card, "cardShadow"), "status", BorderImage.Ready)
            compare(findChild(card, "cardShadow").sourceSize, Qt.size(160, 160))
            compare(findChild(card, "cardBox").border.color, Theme.serviceBorder)
            Theme.dark = true
            compare(findChild(card, "cardShadow").visible, false)
            compare(findChild(card, "cardBox").color, Theme.serviceSurface)
            compare(Qt.colorEqual(findChild(card, "cardBox").color, "#1A2230"), true)
            card.shadow = false
            Theme.dark = false
            compare(findChild(card, "cardShadow").visible, false)
        }

        function test_card_shadows_wait_while_the_window_holds_them_back() {
            const card = createTemporaryObject(cardComponent, root, { shadow: true })
            KalventoStyle.shadowsDrawn = false
            compare(findChild(card, "cardShadow").visible, false)
            compare(findChild(card, "cardBox").visible, true)
            KalventoStyle.shadowsDrawn = true
            compare(findChild(card, "cardShadow").visible, true)
            // A card made while they wait neither shows nor decodes its
            // shadow, and shows it once they may be drawn.
            KalventoStyle.shadowsDrawn = false
            const later = createTemporaryObject(cardComponent, root, { shadow: true })
            compare(findChild(later, "cardShadow").visible, false)
            compare(findChild(later, "cardShadow").status, BorderImage.Null)
            KalventoStyle.shadowsDrawn = true
            compare(findChild(later, "cardShadow").visible, true)
            tryCompare(findChild(later, "cardShadow"), "status", BorderImage.Ready)
            // Nor does a card of the dark theme, which has none.
            Theme.dark = true
            const dark = createTemporaryObject(cardComponent, root, { shadow: true })
            compare(findChild(dark, "cardShadow").status, BorderImage.Null)
        }

        function test_snack_bar_makes_its_message_when_first_shown() {
            const bar = createTemporaryObject(snackComponent, root)
            compare(findChild(bar, "snackText"), null)
            bar.show("已复制")
            const text = findChild(bar, "snackText")
            verify(text !== null)
            compare(text.text, "已复制")
            tryVerify(() => text.height > 0 && bar.implicitHeight >= text.height + 28)
            // Kept once made; a long message wraps and the bar grows with it.
            const oneLine = bar.implicitHeight
            bar.hide()
            compare(findChild(bar, "snackText"), text)
            bar.show("很长的一条消息".repeat(20))
            tryVerify(() => bar.implicitHeight > oneLine)
            compare(bar.visible, true)
        }

        function test_tappable_card_runs_on_a_tap_in_its_padding() {
            const card = createTemporaryObject(cardComponent, root, { padding: 20, tappable: true })
            const spy = createTemporaryObject(spyComponent, root, { target: card, signalName: "tapped" })
            mouseClick(card, 5, 5)
            compare(spy.count, 1)
            const plain = createTemporaryObject(cardComponent, root, { padding: 20 })
            compare(plain.activeFocusOnTab, false)
            compare(findChild(plain, "cardOverlay").visible, false)
        }

        function test_header_stacks_below_800() {
            const header = createTemporaryObject(headerComponent, root, { width: 799, windowWidth: 799 })
            compare(header.stacked, true)
            compare(header.implicitHeight, 112 + 64)
            // The title keeps its width over the stacked row, the eyebrow above it.
            const eyebrow = findChild(header, "headerEyebrow"), title = findChild(header, "headerTitle")
            compare(title.width, Math.max(eyebrow.implicitWidth, title.implicitWidth))
            verify(eyebrow.y + eyebrow.height <= title.y)
            header.windowWidth = 800
            compare(header.stacked, false)
            compare(header.implicitHeight, 112)
            compare(findChild(header, "headerActionsBox").width, 52 + 24)
            header.dense = true
            compare(header.implicitHeight, 76)
            compare(findChild(header, "headerActionsBox").width, 52 + 16)
            header.dense = false
            header.compact = true
            compare(header.implicitHeight, 96)
            const empty = createTemporaryObject(emptyHeader, root, { width: 500, windowWidth: 500 })
            compare(empty.stacked, false)
            empty.stackedActions = true
            compare(empty.implicitHeight, 112 + 64)
            empty.dense = true
            compare(empty.implicitHeight, 76 + 56)
        }

        function test_sections_side_by_side_from_880() {
            const page = createTemporaryObject(scaffoldComponent, root, { width: 879 + 64, height: 800, windowWidth: 1000 })
            const box = findChild(page, "configSections")
            compare(box.width, 879)
            compare(box.twoColumns, false)
            verify(page.sections[1].y > page.sections[0].y)
            page.width = 880 + 64
            compare(box.twoColumns, true)
            compare(page.sections[0].y, page.sections[1].y)
            compare(page.sections[1].x, (880 - 18) / 2 + 18)
        }

        function test_switch_without_action_is_disabled() {
            const s = createTemporaryObject(switchComponent, root)
            compare(s.enabled, false)
            let seen = null
            s.onToggledTo = v => { seen = v }
            compare(s.enabled, true)
            mouseClick(s)
            compare(seen, true)
            compare(Qt.colorEqual(s.trackColor, Theme.accent), true)
        }

        function test_page_transition_times() {
            Theme.motionScale = 1
            const stack = createTemporaryObject(stackComponent, root)
            compare(stack.forwardDuration, 180)
            compare(stack.backDuration, 160)
            Theme.motionScale = 0
            let result = "unset"
            stack.openPage(pageInStack, {}, r => { result = r })
            tryCompare(stack, "depth", 2)
            verify(stack.closePage("done"))
            compare(result, "done")
            compare(stack.depth, 1)
            compare(stack.closePage("x"), false)
        }

        // The ring turns through its own rotation, advanced by the GUI thread:
        // a busy GUI thread then makes no frames of it (a render-thread
        // animator leaves the property still and keeps drawing). Hidden, it
        // stops, so that no frames are made for it.
        function test_spinner_turns_on_the_gui_thread_only_while_shown() {
            Theme.motionScale = 1
            const spinner = createTemporaryObject(spinnerComponent, root)
            const ring = findChild(spinner, "kalvento-spinner-ring")
            verify(ring !== null)
            tryVerify(() => ring.rotation > 0, 5000)
            spinner.visible = false
            const still = ring.rotation
            wait(200)
            compare(ring.rotation, still)
            spinner.visible = true
            tryVerify(() => ring.rotation !== still, 5000)
        }

        function test_platform_words() {
            compare(KalventoPlatform.desktopClientLabel, "Tellurio Linux 客户端")
            compare(KalventoPlatform.systemProxyDescription, "推荐，适合大多数 Linux 应用")
        }
    }
    Component { id: spyComponent; SignalSpy {} }

    TestCase {
        name: "StatusRowAndRecordAction"
        when: windowShown

        function test_lines_under_the_first_two_rows_only() {
            const card = createTemporaryObject(statusCard, root)
            const rows = findChild(card, "status-rows")
            let dividers = []
            for (let i = 0; i < 3; ++i) {
                const r = rows.children[i]
                compare(r.height, Math.max(22, findChild(r, "statusLabel").implicitHeight) + 36)
                dividers.push(findChild(r, "statusDivider").visible)
                compare(findChild(r, "statusIcon").x, 22)
                const value = findChild(r, "statusValue")
                compare(value.x + value.width, r.width - 22)
            }
            compare(dividers, [true, true, false])
            if (ScreensDir.length > 0) {
                const b = createTemporaryObject(recordButton, card, { x: 420, y: 8, windowWidth: 699 })
                waitForRendering(card)
                grabImage(card).save(ScreensDir + "/status-card.png")
            }
        }

        function test_side_follows_the_window_width_data() {
            return [{ tag: "699", width: 699, side: 46 }, { tag: "700", width: 700, side: 50 }]
        }
        function test_side_follows_the_window_width(data) {
            const b = createTemporaryObject(recordButton, root, { windowWidth: data.width })
            compare(b.width, data.side)
            compare(b.height, data.side)
            let pressed = 0
            b.clicked.connect(() => ++pressed)
            mouseClick(b)
            compare(pressed, 1)
        }
    }
}
