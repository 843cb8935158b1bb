import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

Item {
    id: root
    width: 1000
    height: 800

    Component {
        id: stackComponent
        KalventoPageStack {
            id: stack
            width: 1000; height: 800
            property alias snack: snackBar
            initialItem: Rectangle {
                color: Theme.servicePage
                KalventoLineStatusBanner {
                    objectName: "banner"
                    x: 20; y: 20
                    width: 900
                    navigator: stack
                    snackBar: snackBar
                }
            }
            KalventoSnackBar { id: snackBar; z: 10; windowWidth: 1000 }
        }
    }
    Component { id: bannerComponent; KalventoLineStatusBanner { width: 900 } }
    Component { id: recoveryComponent; KalventoRecoveryPage { width: 1000; height: 800 } }
    Component {
        id: coreStackComponent
        KalventoPageStack {
            width: 1000; height: 800
            initialItem: Rectangle {}
        }
    }

    TestCase {
        name: "LineStatus"
        when: windowShown

        function init() {
            FakeService.setLine("ready")
            FakeService.setSupport("https://help.example.test/chat")
            FakeService.setRestart(true, false)
            FakeService.setCore("connected")
            Theme.dark = false
        }

        function test_ready_hides_and_others_show_their_headline() {
            const b = createTemporaryObject(bannerComponent, root)
            compare(b.visible, false)
            compare(b.implicitHeight, 0)
            FakeService.setLine("syncFailed", "TRAFFIC_EXHAUSTED")
            compare(b.visible, true)
            compare(findChild(b, "bannerTitle").text, "套餐流量已用完")
            compare(b.accent, "#c64f4f")
            FakeService.setLine("syncFailed", "traffic_exhausted")
            compare(findChild(b, "bannerTitle").text, "线路同步失败")
            FakeService.setLine("noNodes", "", "节点维护中")
            compare(findChild(b, "bannerTitle").text, "暂无可用节点")
            compare(findChild(b, "bannerSubtitle").text, "节点维护中")
            FakeService.setLine("ready")
            compare(b.visible, false)
        }

        function test_a_dismissed_warning_returns_with_the_next_state() {
            const b = createTemporaryObject(bannerComponent, root)
            FakeService.setLine("staleCache")
            compare(b.visible, true)
            compare(findChild(b, "bannerSubtitle").text, L10n.clientSubscriptionUsingSaved)
            compare(findChild(b, "kalvento-support-button").visible, true)
            const close = findChild(b, "kalvento-dismiss-line-warning")
            compare(close.visible, true)
            waitForRendering(b, 300)
            mouseClick(close)
            compare(b.visible, false)
            // The same status again is a new state: shown.
            FakeService.setLine("staleCache")
            compare(b.visible, true)
            FakeService.setLine("syncFailed")
            compare(findChild(b, "kalvento-dismiss-line-warning").visible, false)
        }

        function test_syncing_disables_the_retry_and_spins() {
            const b = createTemporaryObject(bannerComponent, root)
            FakeService.setLine("syncing")
            const retry = findChild(b, "kalvento-line-retry-button")
            compare(retry.text, "同步中")
            compare(retry.enabled, false)
            compare(findChild(b, "bannerSpinner").visible, true)
            compare(findChild(b, "bannerIcon").visible, false)
            compare(findChild(b, "bannerSubtitle").text, L10n.clientSubscriptionSyncing)
            FakeService.setLine("syncing", "", "", "r1")
            compare(findChild(b, "bannerSubtitle").text, L10n.clientSubscriptionSyncingExisting)
            FakeService.setLine("syncFailed")
            compare(retry.text, "重新同步")
            const before = FakeService.syncs()
            mouseClick(retry)
            compare(FakeService.syncs(), before + 1)
        }

        function test_actions_go_under_the_text_below_620() {
            const b = createTemporaryObject(bannerComponent, root, { width: 619 })
            FakeService.setLine("syncFailed")
            const content = findChild(b, "bannerContent")
            const actions = findChild(b, "bannerActions")
            compare(b.stacked, true)
            verify(actions.y >= content.y + content.height)
            b.width = 620
            compare(b.stacked, false)
            verify(actions.x >= content.x + content.width)
            verify(actions.y < content.y + content.height)
        }

        function test_recovery_from_the_banner_and_its_actions() {
            const stack = createTemporaryObject(stackComponent, root)
            const b = findChild(stack, "banner")
            FakeService.setLine("syncFailed", "NO_ACTIVE_PLAN")
            const help = findChild(b, "kalvento-line-recovery-button")
            compare(help.text, "处理方法")
            mouseClick(help)
            tryCompare(stack, "depth", 2)
            const page = stack.currentItem
            compare(page.issue, "planExpired")
            compare(findChild(page, "kalvento-recovery-primary").text, "购买或续费套餐")
            compare(findChild(page, "kalvento-recovery-secondary").text, "在线客服")
            mouseClick(findChild(page, "kalvento-recovery-secondary"))
            tryCompare(stack, "depth", 1)
            tryVerify(() => FakeService.opened().indexOf("https://help.example.test/chat") >= 0)
            // Any other issue re-syncs.
            FakeService.setLine("loadFailed")
            mouseClick(findChild(b, "kalvento-line-recovery-button"))
            tryCompare(stack, "depth", 2)
            compare(stack.currentItem.issue, "lineSyncFailed")
            const before = FakeService.syncs()
            mouseClick(findChild(stack.currentItem, "kalvento-recovery-primary"))
            tryCompare(stack, "depth", 1)
            compare(FakeService.syncs(), before + 1)
            // A disabled account: one button.
            FakeService.setLine("syncFailed", "ACCOUNT_DISABLED")
            mouseClick(findChild(b, "kalvento-line-recovery-button"))
            tryCompare(stack, "depth", 2)
            compare(findChild(stack.currentItem, "kalvento-recovery-secondary").visible, false)
            compare(findChild(stack.currentItem, "kalvento-recovery-primary").text, "联系在线客服")
        }

        function test_support_refuses_an_unusable_address() {
            const stack = createTemporaryObject(stackComponent, root)
            const b = findChild(stack, "banner")
            FakeService.setLine("staleCache")
            const cases = [["http://help.example.test", false, true, "在线客服地址尚未配置"],
                           ["https://", false, true, "在线客服地址尚未配置"],
                           ["", true, true, "无法打开在线客服，请稍后重试"],
                           ["https://help.example.test/x", false, false, "无法打开在线客服，请稍后重试"]]
            for (const [url, fails, opens, text] of cases) {
                stack.snack.hide()
                FakeService.setSupport(url, fails, opens)
                mouseClick(findChild(b, "kalvento-support-button"))
                tryCompare(stack.snack, "visible", true)
                compare(stack.snack.message, text)
            }
        }

        function test_recovery_page_tones_steps_and_buttons() {
            const warnings = ["permissionDenied", "portInUse", "planExpired", "trafficExhausted", "diskSpaceInsufficient"]
            const issues = ["systemProxyFailed", "permissionDenied", "portInUse", "coreUnavailable", "lineSyncFailed",
                            "noAvailableNodes", "planExpired", "trafficExhausted", "accountDisabled",
                            "helperServiceDamaged", "proxyRestoreFailed", "diskSpaceInsufficient", "updateIntegrityFailed"]
            for (const issue of issues) {
                const p = createTemporaryObject(recoveryComponent, root, { issue: issue, primaryLabel: "重新同步", onPrimary: () => {} })
                const amber = warnings.indexOf(issue) >= 0
                compare(findChild(p, "recoveryIcon").color, amber ? "#b87516" : "#c64f4f", issue)
                const column = findChild(p, "kalvento-recovery-steps")
                for (const n of [1, 2, 3]) verify(textIn(column, String(n)), issue + " step " + n)
                compare(p.presentation.steps.length, 3, issue)
                verify(!textIn(column, "4"), issue)
                compare(findChild(p, "recoveryTitle").text.length > 0, true)
                p.destroy()
            }
            // A second button only with both its label and its action.
            const labelOnly = createTemporaryObject(recoveryComponent, root, { issue: "portInUse", primaryLabel: "重试", onPrimary: () => {}, secondaryLabel: "在线客服" })
            compare(findChild(labelOnly, "kalvento-recovery-secondary").visible, false)
            const actionOnly = createTemporaryObject(recoveryComponent, root, { issue: "portInUse", primaryLabel: "重试", onPrimary: () => {}, onSecondary: () => {} })
            compare(findChild(actionOnly, "kalvento-recovery-secondary").visible, false)
            let pressed = ""
            const both = createTemporaryObject(recoveryComponent, root, { issue: "portInUse", primaryLabel: "重试", onPrimary: () => { pressed += "p" }, secondaryLabel: "在线客服", onSecondary: () => { pressed += "s" } })
            const secondary = findChild(both, "kalvento-recovery-secondary")
            const primary = findChild(both, "kalvento-recovery-primary")
            compare(secondary.visible, true)
            verify(secondary.x + secondary.width <= primary.x)
            compare(secondary.y, primary.y)
            mouseClick(secondary)
            mouseClick(primary)
            compare(pressed, "sp")
        }

        // A step number shown in the steps card.
        function textIn(item, text) {
            if (item.objectName === "recoveryStepNumber" && item.text === text) return true
            for (let i = 0; i < item.children.length; ++i)
                if (textIn(item.children[i], text)) return true
            return false
        }

        function test_recovery_page_is_compact_below_a_600_window() {
            const p = createTemporaryObject(recoveryComponent, root, { issue: "portInUse", primaryLabel: "重试", onPrimary: () => {}, secondaryLabel: "在线客服", onSecondary: () => {}, windowWidth: 599, width: 599 })
            compare(p.compact, true)
            const content = findChild(p, "recoveryContent")
            compare(content.x, 16)
            compare(findChild(p, "recoveryIconBox").width, 54)
            compare(findChild(p, "recoveryIcon").size, 27)
            const secondary = findChild(p, "kalvento-recovery-secondary")
            const primary = findChild(p, "kalvento-recovery-primary")
            compare(secondary.width, content.width)
            compare(primary.width, content.width)
            compare(primary.y, secondary.y + secondary.height + 10)
            p.windowWidth = 600
            p.width = 600
            compare(p.compact, false)
            compare(content.x, 26)
            compare(findChild(p, "recoveryIconBox").width, 64)
            compare(findChild(p, "recoveryIcon").size, 31)
            compare(primary.y, secondary.y)
            compare(primary.x + primary.width, content.width)
        }

        function test_core_status_page_rows_and_button() {
            const stack = createTemporaryObject(coreStackComponent, root)
            KalventoPages.openKalventoCoreStatus(stack, null)
            tryCompare(stack, "depth", 2)
            const page = stack.currentItem
            compare(page.objectName, "kalvento-core-status-page")
            compare(findChild(page, "headerTitle").text, "核心状态")
            verify(findChild(page, "headerTitle").width > 0)
            const button = findChild(page, "kalvento-core-restart-button")
            compare(button.text, "重新启动核心")
            FakeService.setCore("connecting")
            compare(button.enabled, false)
            compare(findChild(page, "coreProgress").visible, true)
            compare(findChild(page, "coreTitle").text, "核心正在启动")
            FakeService.setCore("disconnected")
            compare(button.text, "启动核心")
            compare(button.enabled, true)
            FakeService.setConnection("global", true, true, false)
            compare(findChild(page, "coreMethodRow").value, "TUN 模式")
            compare(findChild(page, "coreModeRow").value, "全局模式")
            compare(findChild(page, "coreConnectionRow").value, L10n.disconnected)
            FakeService.setConnection("direct", true, false, false)
            compare(findChild(page, "coreMethodRow").value, "系统代理")
            compare(findChild(page, "coreModeRow").value, "直连模式")
            FakeService.setConnection("rule", false, false, false)
            compare(findChild(page, "coreMethodRow").value, "仅本地代理")
            compare(findChild(page, "coreModeRow").value, "智能模式")
        }

        function test_core_restart_confirms_and_a_failure_opens_the_guidance() {
            const stack = createTemporaryObject(coreStackComponent, root)
            KalventoPages.openKalventoCoreStatus(stack, null)
            tryCompare(stack, "depth", 2)
            const page = stack.currentItem
            FakeService.setCore("disconnected")
            // Declined: nothing runs.
            FakeService.setRestart(false, false)
            let asked = FakeService.questions().length
            let restarts = FakeService.restarts()
            mouseClick(findChild(page, "kalvento-core-restart-button"))
            tryCompare(page.model, "busy", false)
            compare(FakeService.questions()[asked], "确认启动核心？")
            compare(FakeService.restarts(), restarts)
            // Confirmed and failing: the guidance for an unavailable core.
            FakeService.setRestart(true, true)
            mouseClick(findChild(page, "kalvento-core-restart-button"))
            tryCompare(stack, "depth", 3)
            const guide = stack.currentItem
            compare(guide.issue, "coreUnavailable")
            compare(findChild(guide, "kalvento-recovery-primary").text, "重新启动核心")
            compare(findChild(guide, "kalvento-recovery-secondary").visible, false)
            compare(FakeService.restarts(), restarts + 1)
            // Its retry closes the guidance and restarts without asking.
            FakeService.setRestart(true, false)
            asked = FakeService.questions().length
            mouseClick(findChild(guide, "kalvento-recovery-primary"))
            tryCompare(stack, "depth", 2)
            tryCompare(page.model, "busy", false)
            compare(FakeService.restarts(), restarts + 2)
            compare(FakeService.questions().length, asked)
            compare(stack.depth, 2)
            compare(findChild(page, "kalvento-core-restart-button").text, "重新启动核心")
            FakeService.setRestart(false, false)
            mouseClick(findChild(page, "kalvento-core-restart-button"))
            tryCompare(page.model, "busy", false)
            compare(FakeService.questions()[FakeService.questions().length - 1], "确认重新启动核心？")
            // A restart that ends with the core unconnected failed as well.
            FakeService.setCore("disconnected")
            FakeService.setRestart(true, false, true)
            mouseClick(findChild(page, "kalvento-core-restart-button"))
            tryCompare(stack, "depth", 3)
            compare(stack.currentItem.issue, "coreUnavailable")
        }

        function test_screenshots() {
            if (ScreensDir.length === 0) skip("no screenshot folder")
            for (const dark of [false, true]) {
                Theme.dark = dark
                for (const w of [400, 599, 1000]) {
                    const stack = createTemporaryObject(stackComponent, root, { width: w })
                    findChild(stack, "banner").width = w - 40
                    FakeService.setLine("staleCache")
                    waitForRendering(stack)
                    grabImage(stack).save(ScreensDir + "/line-banner-" + w + (dark ? "-dark" : "-light") + ".png")
                    FakeService.setLine("syncFailed", "PLAN_EXPIRED")
                    const p = createTemporaryObject(recoveryComponent, root, { width: w, windowWidth: w, issue: "planExpired", primaryLabel: "购买或续费套餐", onPrimary: () => {}, secondaryLabel: "在线客服", onSecondary: () => {} })
                    waitForRendering(p)
                    grabImage(p).save(ScreensDir + "/recovery-" + w + (dark ? "-dark" : "-light") + ".png")
                    p.destroy()
                    KalventoPages.openKalventoCoreStatus(stack, null)
                    tryCompare(stack, "busy", false)
                    waitForRendering(stack)
                    grabImage(stack).save(ScreensDir + "/core-status-" + w + (dark ? "-dark" : "-light") + ".png")
                    stack.destroy()
                }
            }
            Theme.dark = false
        }
    }
}
