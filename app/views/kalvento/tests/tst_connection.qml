import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

Item {
    id: root
    width: 900
    height: 700

    Component { id: dialogComponent; ConnectionMethodDialog { width: 900; height: 700 } }
    Component { id: noticeComponent; KalventoServiceUpdateNotice { width: 800 } }
    Component { id: spyComponent; SignalSpy {} }

    TestCase {
        name: "ConnectionMethod"
        when: windowShown

        function init() {
            FakeService.useManualClock(false)
            FakeService.setTun(false, "install", false)
            FakeService.setSwitch(true)
            Theme.textScale = 1
            Theme.dark = false
        }
        function cleanup() {
            FakeService.setTun(false, "install", false)
            FakeService.releaseSwitch()
            FakeService.useManualClock(false)
            Theme.textScale = 1
        }

        function open(current) {
            const d = createTemporaryObject(dialogComponent, root, { currentMethod: current })
            const spy = createTemporaryObject(spyComponent, root, { target: d, signalName: "done" })
            d.forceActiveFocus()
            return [d, spy]
        }

        function test_tun_not_authorised_offers_the_wrench_and_ignores_taps() {
            const [d, spy] = open("systemProxy")
            const tun = findChild(d, "kalvento-connection-tun")
            compare(tun.available, false)
            tryCompare(d.model, "status", "missing")
            waitForRendering(d, 300)
            compare(findChild(d, "kalvento-service-install").visible, true)
            compare(findChild(d, "tunSpinner").visible, false)
            compare(findChild(d, "tunAuthorizationNote").visible, true)
            compare(findChild(d, "serviceUpdateNote").visible, false)
            const before = FakeService.selected().length
            mouseClick(tun)
            d.model.select("tun")
            compare(FakeService.selected().length, before)
            compare(spy.count, 0)
            // The method in use is marked; TUN never is while not ready.
            compare(findChild(findChild(d, "kalvento-connection-system-proxy"), "selectedMark").visible, true)
            d.currentMethod = "tun"
            compare(findChild(tun, "selectedMark").visible, false)
        }

        function test_the_method_in_use_closes_without_a_result_or_a_switch() {
            const [d, spy] = open("localProxy")
            tryCompare(d.model, "status", "missing")
            waitForRendering(d, 300)
            const before = FakeService.selected().length
            mouseClick(findChild(d, "kalvento-connection-local-proxy"))
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], null)
            compare(FakeService.selected().length, before)
        }

        function test_with_no_method_in_use_every_tap_switches() {
            FakeService.setTun(true)
            const [d, spy] = open("")
            tryCompare(d.model, "status", "ready")
            waitForRendering(d, 300)
            for (const key of ["kalvento-connection-system-proxy", "kalvento-connection-tun", "kalvento-connection-local-proxy"])
                compare(findChild(findChild(d, key), "selectedMark").visible, false)
            const before = FakeService.selected().length
            mouseClick(findChild(d, "kalvento-connection-tun"))
            tryCompare(spy, "count", 1)
            compare(spy.signalArguments[0][0], "tun")
            compare(FakeService.selected()[before], 1)
        }

        function test_a_failed_switch_stays_open_with_its_reason() {
            FakeService.setTun(true)
            const [d, spy] = open("systemProxy")
            tryCompare(d.model, "status", "ready")
            waitForRendering(d, 300)
            FakeService.setSwitch(false, "proxyUnavailable")
            const checks = FakeService.tunStatusCalls()
            mouseClick(findChild(d, "kalvento-connection-local-proxy"))
            tryCompare(d.model, "busy", false)
            compare(spy.count, 0)
            const reason = findChild(d, "connectionMethodMessage").text
            compare(reason, FakeService.failureText("proxyUnavailable").replace("macOS", KalventoPlatform.name))
            verify(reason.indexOf("macOS") < 0 && reason.indexOf(KalventoPlatform.name) >= 0)
            verify(FakeService.tunStatusCalls() > checks)
            FakeService.setSwitch(false)
            mouseClick(findChild(d, "kalvento-connection-local-proxy"))
            tryCompare(d.model, "busy", false)
            tryCompare(findChild(d, "connectionMethodMessage"), "text", L10n.connectionMethodFailed)
        }

        function test_authorisation_cancelled_failed_and_granted() {
            const [d, spy] = open("systemProxy")
            tryCompare(d.model, "status", "missing")
            waitForRendering(d, 300)
            const cases = [["cancel", L10n.macosTunAuthorizationCancelled], ["fail", L10n.macosTunAuthorizationFailed],
                           ["decline", L10n.macosTunAuthorizationFailed]]
            for (const [answer, text] of cases) {
                FakeService.setTun(false, answer)
                const prompts = FakeService.tunPrompts()
                mouseClick(findChild(d, "kalvento-service-install"))
                tryCompare(d.model, "busy", false)
                compare(FakeService.tunPrompts(), prompts + 1)
                compare(findChild(d, "connectionMethodMessage").text, text, answer)
                compare(d.model.tunReady, false)
            }
            FakeService.setTun(false, "install")
            mouseClick(findChild(d, "kalvento-service-install"))
            tryCompare(d.model, "tunReady", true)
            tryCompare(d.model, "busy", false)
            compare(d.model.message, "")
            compare(findChild(d, "kalvento-service-install").visible, false)
            compare(findChild(d, "tunAuthorizationNote").visible, false)
            // Authorised, not switched: the user taps TUN.
            compare(spy.count, 0)
            compare(findChild(d, "kalvento-connection-tun").available, true)
        }

        function test_a_status_check_over_5_seconds_needs_repair() {
            FakeService.useManualClock(true)
            FakeService.setTun(true, "install", true)
            const [d, spy] = open("systemProxy")
            tryVerify(() => FakeService.pendingTimers() > 0)
            compare(d.model.status, "")
            compare(findChild(d, "tunSpinner").visible, true)
            FakeService.advanceClock(4999)
            compare(d.model.status, "")
            FakeService.advanceClock(1)
            tryCompare(d.model, "status", "repairRequired")
            compare(findChild(d, "serviceUpdateNote").visible, true)
            compare(findChild(d, "kalvento-service-install").visible, true)
            compare(findChild(d, "kalvento-connection-tun").available, false)
        }

        function test_a_switch_in_progress_shows_progress_and_cannot_be_dismissed() {
            FakeService.setTun(true)
            const [d, spy] = open("localProxy")
            tryCompare(d.model, "status", "ready")
            waitForRendering(d, 300)
            FakeService.setSwitch(true, "", true)
            const sp = findChild(d, "kalvento-connection-system-proxy")
            mouseClick(sp)
            tryCompare(d.model, "busy", true)
            compare(findChild(d, "switchProgress").visible, true)
            keyClick(Qt.Key_Escape)
            mouseClick(d, 5, 5)
            mouseClick(findChild(d, "kalvento-connection-tun"))
            compare(spy.count, 0)
            FakeService.releaseSwitch()
            tryCompare(spy, "count", 1)
            compare(spy.signalArguments[0][0], "systemProxy")
            const [d2, spy2] = open("localProxy")
            keyClick(Qt.Key_Escape)
            compare(spy2.count, 1)
            compare(spy2.signalArguments[0][0], null)
        }

        function repairRequired() {
            FakeService.useManualClock(true)
            FakeService.setTun(true, "install", true)
            FakeService.checkServiceStatus()
            tryVerify(() => FakeService.pendingTimers() > 0)
            FakeService.advanceClock(5000)
        }

        function test_the_notice_shows_only_for_a_finished_check_that_needs_repair() {
            FakeService.setTun(false)
            FakeService.checkServiceStatus()
            const n = createTemporaryObject(noticeComponent, root)
            tryVerify(() => FakeService.tunStatusCalls() > 0)
            wait(0)
            compare(n.visible, false)  // missing: only not authorised
            FakeService.useManualClock(true)
            FakeService.setTun(true, "install", true)
            FakeService.checkServiceStatus()
            tryVerify(() => FakeService.pendingTimers() > 0)
            compare(n.visible, false)  // still checking
            FakeService.advanceClock(5000)
            tryCompare(n, "visible", true)
            mouseClick(findChild(n, "kalvento-service-update-later"))
            compare(n.visible, false)
            FakeService.checkServiceStatus()
            tryVerify(() => FakeService.pendingTimers() > 0)
            FakeService.advanceClock(5000)
            wait(0)
            compare(n.visible, false)
        }

        function test_manage_is_busy_until_it_settles_then_checks_again() {
            repairRequired()
            let settle = null
            const n = createTemporaryObject(noticeComponent, root, { manageAction: () => new Promise(resolve => { settle = resolve }) })
            tryCompare(n, "visible", true)
            const manage = findChild(n, "kalvento-service-manage")
            mouseClick(manage)
            compare(n.model.busy, true)
            compare(manage.enabled, false)
            compare(findChild(n, "kalvento-service-update-later").enabled, false)
            const checks = FakeService.tunStatusCalls()
            FakeService.setTun(true, "install", false)
            settle("tun")
            tryCompare(n.model, "busy", false)
            tryVerify(() => FakeService.tunStatusCalls() > checks)
            tryCompare(n, "visible", false)  // the fresh check is ready
            // A failing action leaves the notice usable.
            repairRequired()
            const failing = createTemporaryObject(noticeComponent, root, { manageAction: () => Promise.reject(new Error("closed")) })
            tryCompare(failing, "visible", true)
            let passed = null
            failing.manage().catch(e => { passed = e.message })
            tryCompare(failing.model, "busy", false)
            tryVerify(() => passed === "closed")
        }

        function test_the_notice_stacks_below_440_times_the_text_scale() {
            repairRequired()
            const n = createTemporaryObject(noticeComponent, root, { width: 659, textScale: 1.5 })
            tryCompare(n, "visible", true)
            compare(n.stacked, true)
            const text = findChild(n, "noticeText")
            const buttons = findChild(n, "noticeButtons")
            verify(buttons.y >= text.y + text.height)
            compare(buttons.x + buttons.width, text.width)
            n.width = 660
            compare(n.stacked, false)
            verify(buttons.x >= text.x + text.width)
            // The theme's own scale, at most 1.4.
            const themed = createTemporaryObject(noticeComponent, root, { width: 615 })
            Theme.textScale = 1.4
            compare(themed.stacked, true)
            themed.width = 616
            compare(themed.stacked, false)
            Theme.textScale = 1
            themed.width = 439
            compare(themed.stacked, true)
            themed.width = 440
            compare(themed.stacked, false)
            verify(findChild(themed, "kalvento-service-manage").width <= 240)
        }

        function test_screenshots() {
            if (ScreensDir.length === 0) skip("no screenshot folder")
            for (const dark of [false, true]) {
                Theme.dark = dark
                for (const w of [420, 900]) {
                    FakeService.useManualClock(false)
                    FakeService.setTun(false, "cancel", false)
                    const [d, spy] = open("systemProxy")
                    d.width = w
                    tryCompare(d.model, "status", "missing")
            waitForRendering(d, 300)
                    mouseClick(findChild(d, "kalvento-service-install"))
                    tryCompare(d.model, "busy", false)
                    waitForRendering(d)
                    grabImage(d).save(ScreensDir + "/connection-method-" + w + (dark ? "-dark" : "-light") + ".png")
                    d.destroy()
                    repairRequired()
                    const n = createTemporaryObject(noticeComponent, root, { width: w - 40, x: 20, y: 20 })
                    tryCompare(n, "visible", true)
                    waitForRendering(n)
                    grabImage(n).save(ScreensDir + "/service-notice-" + w + (dark ? "-dark" : "-light") + ".png")
                    n.destroy()
                }
            }
            Theme.dark = false
        }
    }
}
