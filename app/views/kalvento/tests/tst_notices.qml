import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

Item {
    id: root
    width: 900
    height: 700

    Component { id: noticeComponent; KalventoRestoreNotice { width: 500 } }
    Component { id: closeComponent; KalventoCloseDialog { width: 900; height: 700 } }
    Component { id: spyComponent; SignalSpy {} }

    TestCase {
        name: "Notices"
        when: windowShown

        function test_restore_notice_states() {
            FakeService.setAuth("signedOut")
            const n = createTemporaryObject(noticeComponent, root)
            compare(n.visible, false)
            compare(n.height, 0)
            FakeService.setAuth("offline", "RESTORE_REFRESH_UNCERTAIN", "uncertain", false, false)
            compare(n.visible, true)
            compare(findChild(n, "restoreMessage").text, L10n.clientRestoreUncertain)
            compare(findChild(n, "kalvento-restore-reconnect").visible, false)
            compare(findChild(n, "kalvento-restore-sign-in").enabled, true)
            FakeService.setAuth("offline", "NETWORK_UNAVAILABLE", "down", false, true)
            compare(findChild(n, "restoreMessage").text, L10n.clientRestoreUnavailable)
            const reconnect = findChild(n, "kalvento-restore-reconnect")
            compare(reconnect.visible, true)
            compare(reconnect.text, L10n.clientRestoreReconnect)
            FakeService.setAuth("offline", "NETWORK_UNAVAILABLE", "down", false, true, true)
            compare(reconnect.text, L10n.clientLoginConnecting)
            compare(reconnect.enabled, false)
            compare(findChild(n, "kalvento-restore-sign-in").enabled, false)
            FakeService.setAuth("offline", "NETWORK_UNAVAILABLE", "down", false, true, false)
            const before = FakeService.restores()
            mouseClick(reconnect)
            tryVerify(() => FakeService.restores() === before + 1)
            FakeService.setAuth("signedOut")
        }

        function test_close_dialog_results() {
            const cases = [["kalvento-close-cancel", null], ["kalvento-close-exit", true], ["kalvento-close-tray", false]]
            for (const [key, expected] of cases) {
                const d = createTemporaryObject(closeComponent, root)
                const spy = createTemporaryObject(spyComponent, root, { target: d, signalName: "done" })
                waitForRendering(d)
                mouseClick(findChild(d, key))
                compare(spy.count, 1)
                compare(spy.signalArguments[0][0], expected)
            }
            const d = createTemporaryObject(closeComponent, root)
            const spy = createTemporaryObject(spyComponent, root, { target: d, signalName: "done" })
            mouseClick(d, 5, 5)
            compare(spy.signalArguments[0][0], null)
        }

        function test_close_dialog_buttons_stack_when_narrow() {
            const d = createTemporaryObject(closeComponent, root)
            const exit = findChild(d, "kalvento-close-exit")
            const tray = findChild(d, "kalvento-close-tray")
            compare(d.stacked, false)
            compare(exit.y, tray.y)
            verify(exit.x < tray.x)
            d.width = 340
            compare(d.stacked, true)
            verify(tray.y > exit.y)
            compare(exit.x + exit.width, tray.x + tray.width)
            verify(exit.width >= 152 && tray.width >= 152)
        }
    }
}
