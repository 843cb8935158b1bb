import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.Service

Item {
    id: root
    width: 1200
    height: 800

    Component { id: dashComponent; DashboardView { width: 1000; height: 700 } }
    Component { id: spyComponent; SignalSpy {} }

    readonly property var groups: [
        { name: "节点选择", type: "Selector", testUrl: "http://t.test/204", all: [{ name: "香港 01", type: "ss" }, { name: "日本 02", type: "vmess" }] }
    ]
    readonly property var plan: ({ name: "标准套餐", status: "active", used: 32212254720, total: 107374182400,
                                   remaining: 75161927680, expires: new Date(2027, 2, 8, 12, 0) })

    TestCase {
        name: "Dashboard"
        when: windowShown

        function init() {
            FakeService.resetDelays()
            FakeService.resetConnection()
            FakeService.setMethod(false, false)
            FakeService.setProfile(-2026081401, "", { "节点选择": "香港 01" })
            FakeService.setGroups(root.groups)
            FakeService.setDashboardLine("ready", root.plan)
        }

        function test_greeting_by_hour() {
            const page = createTemporaryObject(dashComponent, root)
            const cases = [[5, 59, "夜深了"], [6, 0, "上午好"], [11, 59, "上午好"], [12, 0, "下午好"],
                           [17, 59, "下午好"], [18, 0, "晚上好"], [23, 30, "晚上好"]]
            for (const c of cases)
                compare(page.model.greetingAt(new Date(2026, 2, 8, c[0], c[1])), c[2], c[0] + ":" + c[1])
        }

        function test_card_rows() {
            const page = createTemporaryObject(dashComponent, root)
            const m = page.model
            tryCompare(m, "title", "准备连接")
            compare(m.statusText, "未连接")
            compare(m.description, "Click to start the local proxy ports")
            compare(m.methodLabel, "仅本地代理")
            compare(findChild(page, "kalvento-connection-card-meta").text, "仅本地代理 · 智能模式")
            FakeService.setMethod(true, false)
            tryCompare(m, "description", "Click to connect using the system proxy")
            FakeService.setMethod(false, true)
            tryCompare(m, "description", "Click to connect using TUN mode")
            compare(m.methodLabel, "Virtual adapter mode")
            FakeService.setMethod(true, true)
            tryCompare(m, "methodLabel", "系统代理 + TUN")
            compare(m.preselectedMethod, "")
            FakeService.setMethod(false, false)
            // Connected, then the node failed its test.
            FakeService.setRunning(true)
            tryCompare(m, "title", "已连接")
            compare(m.description, "Tellurio正在保护当前网络连接")
            compare(m.dotTone, "green")
            FakeService.setDelay("香港 01", "http://t.test/204", -1)
            tryCompare(m, "description", "The current node failed a connection or latency check. Retest or select another node in Nodes and check your network.")
            FakeService.setRunning(false)
            // The account line that cannot connect: amber, disabled, the line's title.
            FakeService.setDashboardLine("syncFailed", root.plan, "线路同步失败")
            tryCompare(m, "statusText", "线路暂不可用")
            compare(m.title, "线路同步失败")
            compare(m.description, "完成线路同步后即可开始连接")
            compare(m.dotTone, "amber")
            compare(findChild(page, "kalvento-home-connect-button").enabled, false)
            // Running: it can always be stopped.
            FakeService.setRunning(true)
            tryCompare(findChild(page, "kalvento-home-connect-button"), "enabled", true)
            FakeService.setRunning(false)
            // No profile at all: unavailable.
            FakeService.setDashboardLine("ready", root.plan)
            FakeService.setProfile(0)
            tryCompare(m, "lineUnavailable", true)
        }

        function test_connect_waits_for_the_clock_warning_once() {
            FakeService.setClock("warning")
            const page = createTemporaryObject(dashComponent, root)
            const dialog = findChild(page, "kalvento-clock-warning-dialog")
            // The first frame's check warns once.
            tryCompare(dialog, "opened", true)
            // Its card is drawn: the popup as high as its content.
            verify(dialog.height > dialog.contentItem.implicitHeight)
            compare(dialog.background.height, dialog.height)
            mouseClick(findChild(dialog.contentItem, "kalvento-clock-later-button"))
            tryCompare(dialog, "opened", false)
            const button = findChild(page, "kalvento-home-connect-button")
            mouseClick(button)
            compare(page.model.busy, true)
            compare(page.model.description.indexOf("Linux PC") >= 0 || page.model.description.indexOf(KalventoPlatform.name) >= 0, true)
            // Cached: no second check, no second dialog.
            tryVerify(() => FakeService.statusCalls().length === 1)
            compare(FakeService.clockChecks(), 1)
            compare(dialog.opened, false)
            FakeService.finishStatus()
            tryCompare(page.model, "busy", false)
            tryCompare(page.model, "running", true)
        }

        function test_clock_skew_found_at_connect_holds_the_connection() {
            const page = createTemporaryObject(dashComponent, root)
            tryVerify(() => FakeService.clockChecks() === 1)
            // The first check had no answer (not cached): connecting asks again.
            FakeService.setClock("critical")
            const dialog = findChild(page, "kalvento-clock-warning-dialog")
            mouseClick(findChild(page, "kalvento-home-connect-button"))
            tryCompare(dialog, "opened", true)
            compare(FakeService.statusCalls().length, 0)
            mouseClick(findChild(dialog.contentItem, "kalvento-clock-settings-button"))
            tryVerify(() => FakeService.statusCalls().length === 1)
            compare(FakeService.statusCalls()[0], true)
            FakeService.finishStatus()
            tryCompare(page.model, "busy", false)
        }

        function test_stale_cache_skips_the_clock() {
            FakeService.setDashboardLine("staleCache", root.plan)
            const page = createTemporaryObject(dashComponent, root)
            tryVerify(() => FakeService.clockChecks() === 1)
            mouseClick(findChild(page, "kalvento-home-connect-button"))
            tryVerify(() => FakeService.statusCalls().length === 1)
            compare(FakeService.clockChecks(), 1)
            FakeService.finishStatus()
            tryCompare(page.model, "busy", false)
        }

        function test_node_strip_and_delay_button() {
            const page = createTemporaryObject(dashComponent, root)
            const button = findChild(page, "kalvento-home-node-delay-test")
            tryCompare(findChild(page, "kalvento-home-node-name"), "text", "香港 01")
            compare(page.model.nodeDelayLabel, "测速")
            mouseClick(button)
            tryCompare(page.model, "nodeDelayLabel", "测速中")
            compare(button.enabled, false)
            FakeService.answerDelay("香港 01", 64)
            tryCompare(page.model, "nodeDelayLabel", "64 ms")
            compare(button.enabled, true)
            // No node group: the globe and nothing to tap.
            FakeService.setGroups([])
            tryCompare(page.model, "hasNodeGroup", false)
            compare(page.model.nodeName, "暂无可用节点")
            verify(page.model.nodeFlag.endsWith("/1f310.svg"))
            compare(findChild(page, "kalvento-home-node-page-button").enabled, false)
        }

        function test_traffic_rates() {
            const page = createTemporaryObject(dashComponent, root)
            tryCompare(page.model, "uploadRate", "0 B/s")
            compare(page.model.samples.length, 0)
            FakeService.setRunning(true)
            FakeService.addTraffic(1536, 2097152)
            tryCompare(page.model, "uploadRate", "1.5 KB/s")
            compare(page.model.downloadRate, "2 MB/s")
            compare(findChild(page, "kalvento-traffic-value-下载").text, "2 MB/s")
            verify(page.model.samples.length > 0)
            FakeService.setRunning(false)
            tryCompare(page.model, "uploadRate", "0 B/s")
        }

        // Each second brings a run time and a sample: the card's bindings stay
        // as they are, the plot and the rates follow the sample, and a sample
        // that leaves the plot as it was draws nothing.
        function test_a_tick_updates_the_traffic_alone() {
            const page = createTemporaryObject(dashComponent, root)
            const plot = findChild(page, "kalvento-traffic-plot")
            FakeService.setRunning(true)
            FakeService.addTraffic(100, 200)
            tryCompare(page.model, "uploadRate", "100 B/s")
            const card = createTemporaryObject(spyComponent, root, { target: page.model, signalName: "changed" })
            const traffic = createTemporaryObject(spyComponent, root, { target: page.model, signalName: "trafficChanged" })
            FakeService.setRunTime(1001)
            FakeService.addTraffic(1536, 200)
            tryCompare(page.model, "uploadRate", "1.5 KB/s")
            compare(card.count, 0)
            compare(traffic.count, 1)
            FakeService.setRunTime(2001)
            wait(0)
            compare(card.count, 0)
            compare(traffic.count, 1)
            // Thirty quiet seconds fill the plot with zeros; the next one changes nothing.
            for (let i = 0; i < 30; ++i) {
                FakeService.addTraffic(0, 0)
                wait(0)
            }
            tryCompare(page.model, "uploadRate", "0 B/s")
            waitForRendering(plot)
            const signals = traffic.count, paints = plot.paints
            FakeService.addTraffic(0, 0)
            wait(50)
            compare(traffic.count, signals)
            compare(plot.paints, paints)
            compare(card.count, 0)
            // What the card shows still follows the state.
            FakeService.setMethod(true, false)
            tryCompare(card, "count", 1)
        }

        function test_plan_card() {
            const page = createTemporaryObject(dashComponent, root)
            tryCompare(page.model, "hasPlan", true)
            compare(page.model.showLineBanner, false)
            compare(page.model.planStatusText, "使用中")
            compare(page.model.remainingValue, "70.0")
            compare(page.model.remainingUnit, "GB")
            compare(page.model.expiryText, "2027 年 3 月 8 日 到期")
            FakeService.setDashboardLine("ready", { status: "expired", used: 5, total: 0, remaining: 0 })
            tryCompare(page.model, "planStatusText", "已到期")
            compare(page.model.usedShare, 0)
            compare(page.model.usedText, "已用 0 KB")
            compare(page.model.planName, "当前套餐")
            FakeService.setDashboardLine("syncing")
            tryCompare(page.model, "hasPlan", false)
            compare(page.model.showLineBanner, true)
            verify(findChild(page, "kalvento-plan-card-loading"))
            FakeService.setDashboardLine("syncFailed")
            tryVerify(() => findChild(page, "kalvento-plan-card-unavailable"))
        }

        function test_layouts_by_width() {
            const page = createTemporaryObject(dashComponent, root)
            compare(page.layout, "row")
            const card = findChild(page, "kalvento-connection-card")
            verify(card.width < page.width / 2 + 200)
            page.width = 700
            compare(page.layout, "summaryRow")
            verify(findChild(page, "kalvento-home-summary-row"))
            page.width = 500
            compare(page.layout, "stacked")
            compare(findChild(page, "kalvento-home-summary-row"), null)
        }

        function test_mode_picker_marks_the_current_mode() {
            const page = createTemporaryObject(dashComponent, root)
            mouseClick(findChild(page, "kalvento-mode-preference"))
            const picker = findChild(page, "kalvento-mode-picker")
            tryCompare(picker, "opened", true)
            verify(picker.height > picker.contentItem.implicitHeight)
            compare(picker.background.height, picker.height)
            const rule = findChild(picker.contentItem, "kalvento-mode-rule")
            compare(rule.current, true)
            compare(findChild(picker.contentItem, "kalvento-mode-global").current, false)
            // The current mode again: closes and changes nothing.
            mouseClick(rule)
            tryCompare(picker, "opened", false)
            compare(page.model.mode, "rule")
        }

        function test_screenshots() {
            if (ScreensDir.length === 0) skip("no screenshot folder")
            FakeService.setDelay("香港 01", "http://t.test/204", 48)
            for (const dark of [false, true]) {
                Theme.dark = dark
                for (const w of [500, 700, 1000]) {
                    FakeService.setRunning(w !== 700)
                    for (let i = 0; i < 12; ++i) FakeService.addTraffic(20000 + 9000 * Math.sin(i), 400000 + 250000 * Math.cos(i / 2))
                    const page = createTemporaryObject(dashComponent, root, { width: w, height: 700 })
                    tryCompare(page.model, "hasPlan", true)
                    waitForRendering(page)
                    grabImage(page).save(ScreensDir + "/dashboard-" + w + (dark ? "-dark" : "-light") + ".png")
                    const body = findChild(page, "kalvento-dashboard-body")
                    if (body.contentHeight > body.height) {
                        body.contentY = body.contentHeight - body.height
                        waitForRendering(page)
                        grabImage(page).save(ScreensDir + "/dashboard-" + w + "-end" + (dark ? "-dark" : "-light") + ".png")
                    }
                    page.destroy()
                }
            }
            Theme.dark = false
        }
    }
}
