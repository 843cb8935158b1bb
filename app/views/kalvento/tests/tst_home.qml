import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.Service

Item {
    id: root
    width: 1200
    height: 800

    Component { id: homeComponent; HomePage { width: 1000; height: 700 } }
    Component { id: subPage; Rectangle { objectName: "sub-page"; color: "green" } }
    Component { id: spyComponent; SignalSpy {} }

    TestCase {
        name: "HomePage"
        when: windowShown

        function test_bar_up_to_600_and_rail_above() {
            // The bar's items follow the model's tells, never re-read inside one.
            failOnWarning(/Binding loop/)
            const home = createTemporaryObject(homeComponent, root, { width: 600 })
            tryCompare(home.model, "mobile", true)
            compare(findChild(home, "home-bottom-bar").visible, true)
            compare(findChild(home, "home-rail").visible, false)
            compare(home.model.itemCount, 5)
            home.width = 601
            tryCompare(home.model, "mobile", false)
            compare(findChild(home, "home-rail").visible, true)
            compare(home.model.railItems.length, 5)
            compare(home.model.itemCount, 8)
            home.width = 840
            compare(home.model.mobile, false)
            home.width = 841
            compare(home.model.mobile, false)
            compare(findChild(home, "home-pages").width, 841 - 104)
            home.width = 600
            tryCompare(home.model, "mobile", true)
            verify(findChild(home, "bar-dashboard") !== null)
        }

        function test_rail_highlights_settings_for_secondary_pages() {
            const home = createTemporaryObject(homeComponent, root, { width: 1000 })
            home.model.setPage("requests")
            compare(home.model.railIndex, 4)
            home.model.setPage("proxies")
            compare(home.model.railIndex, 1)
            tryCompare(home.pager, "page", home.model.indexOfLabel("proxies"))
            home.model.setPage("dashboard")
        }

        function test_width_change_jumps_to_the_current_page() {
            const home = createTemporaryObject(homeComponent, root, { width: 1000 })
            home.model.setPage("settings")
            tryCompare(home.pager, "page", home.model.indexOfLabel("settings"))
            const wide = home.pager.page
            home.width = 500
            tryCompare(home.pager, "page", home.model.indexOfLabel("settings"))
            verify(home.pager.page !== wide)
            home.width = 1000
            home.model.setPage("dashboard")
        }

        // A page is made when first shown (the sign-in's home shell builds
        // the current one alone); a kept page stays once made.
        function test_pages_are_made_when_first_shown_and_kept() {
            const home = createTemporaryObject(homeComponent, root, { width: 1000 })
            verify(home.stackOf("dashboard") !== null)
            compare(home.stackOf("proxies"), null)
            home.model.setPage("proxies")
            tryVerify(() => home.stackOf("proxies") !== null)
            const kept = home.stackOf("proxies")
            home.model.setPage("dashboard")
            tryCompare(home.pager, "page", home.model.indexOfLabel("dashboard"))
            compare(home.stackOf("proxies"), kept)
        }

        function test_back_pops_a_sub_page_then_asks_to_close() {
            const home = createTemporaryObject(homeComponent, root, { width: 1000 })
            const spy = createTemporaryObject(spyComponent, root, { target: home, signalName: "closeRequested" })
            home.model.setPage("account")
            const stack = home.stackOf("account")
            verify(stack)
            stack.openPage(subPage, {})
            tryCompare(stack, "depth", 2)
            home.back()
            tryCompare(stack, "depth", 1)
            compare(spy.count, 0)
            home.back()
            compare(spy.count, 1)
            // The account entry brings the account page back to its first route.
            stack.openPage(subPage, {})
            stack.openPage(subPage, {})
            tryCompare(stack, "depth", 3)
            home.choose("account")
            tryCompare(stack, "depth", 1)
            home.model.setPage("dashboard")
        }
    
        function test_screenshots() {
            if (ScreensDir.length === 0) skip("no screenshot folder")
            for (const dark of [false, true]) {
                Theme.dark = dark
                for (const w of [500, 1000]) {
                    const home = createTemporaryObject(homeComponent, root, { width: w })
                    home.model.setPage("settings")
                    waitForRendering(home)
                    grabImage(home).save(ScreensDir + "/home-" + w + (dark ? "-dark" : "-light") + ".png")
                    home.model.setPage("dashboard")
                    home.destroy()
                }
            }
            Theme.dark = false
        }
    }
}
