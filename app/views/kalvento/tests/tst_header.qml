import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.Service

Item {
    id: root
    width: 900
    height: 400

    Component { id: rowComponent; KalventoHeaderActions { showAnnouncements: true; showSupport: true } }

    TestCase {
        name: "HeaderActions"
        when: windowShown

        function test_sizes_follow_the_window() {
            const cases = [
                [399, false, 48, 4, true, 12], [400, false, 48, 4, false, 12], [519, false, 48, 4, false, 12],
                [520, false, 52, 10, false, 18], [1200, true, 40, 6, true, 12], [399, true, 40, 6, true, 12]
            ]
            for (const [w, compact, size, gap, iconOnly, margin] of cases) {
                const r = createTemporaryObject(rowComponent, root, { windowWidth: w, compact: compact })
                compare(r.buttonSize, size, "size at " + w)
                compare(r.spacing, gap, "gap at " + w)
                const core = findChild(r, "kalvento-core-status-button")
                compare(findChild(r, "coreLabel").visible, !iconOnly, "label at " + w)
                compare(core.height, size)
                compare(findChild(r, "kalvento-header-sync-button").width, size)
                if (!iconOnly) compare(core.margin, margin)
                else compare(core.width, size)
            }
        }

        function test_connecting_core_shows_the_spinner_in_both_forms() {
            FakeService.setCore("connecting")
            for (const w of [399, 800]) {
                const r = createTemporaryObject(rowComponent, root, { windowWidth: w })
                compare(findChild(r, "coreSpinner").visible, true)
            }
            FakeService.setCore("connected")
            const r = createTemporaryObject(rowComponent, root, { windowWidth: 800 })
            compare(findChild(r, "coreLabel").text, "核心正常")
            FakeService.setCore("disconnected")
            compare(findChild(r, "coreLabel").text, "核心异常")
        }

        function test_sync_button_follows_the_line() {
            FakeService.setLine("syncing")
            const r = createTemporaryObject(rowComponent, root, { windowWidth: 800 })
            const sync = findChild(r, "kalvento-header-sync-button")
            compare(sync.enabled, false)
            const before = FakeService.syncs()
            FakeService.setLine("ready")
            compare(sync.enabled, true)
            mouseClick(sync)
            compare(FakeService.syncs(), before + 1)
            FakeService.setLine("syncing")
            compare(sync.enabled, false)
        }

        function test_theme_menu_writes_only_the_mode() {
            FakeService.setThemeExtras()
            const r = createTemporaryObject(rowComponent, root, { windowWidth: 800 })
            mouseClick(findChild(r, "kalvento-header-theme-button"))
            const menu = findChild(r, "kalvento-theme-menu")
            tryCompare(menu, "visible", true)
            // Its card is drawn around the entries.
            verify(menu.width > menu.contentItem.implicitWidth && menu.height > menu.contentItem.implicitHeight)
            compare(menu.background.height, menu.height)
            mouseClick(findChild(menu.contentItem, "kalvento-theme-dark"))
            compare(FakeService.theme(), "dark,true,ff112233")
            compare(menu.visible, false)
            compare(r.model.themeMode, "dark")
            r.model.setThemeMode("system")
            compare(FakeService.theme(), "system,true,ff112233")
            r.model.setThemeMode("light")
        }

        function test_optional_buttons() {
            const r = createTemporaryObject(rowComponent, root, { showAnnouncements: false, showSupport: false })
            compare(findChild(r, "kalvento-header-announcements-button").visible, false)
            compare(findChild(r, "kalvento-header-support-button").visible, false)
        }
    }
}
