import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

Item {
    id: root
    width: 1500
    height: 900

    Component { id: pageComponent; KalventoLoginPage {} }
    Component { id: gateComponent; KalventoAuthGate {} }
    Component { id: accessComponent; KalventoAccountAccessPage {} }
    Component { id: closeComponent; KalventoCloseDialog {} }
    Component { id: homeStub; Item { objectName: "home-stub" } }
    Component { id: realHome; HomePage {} }

    TestCase {
        name: "LoginPage"
        when: windowShown

        function init() { Theme.dark = false; FakeService.setAuth("signedOut") }

        function test_welcome_panel_follows_the_width() {
            const page = createTemporaryObject(pageComponent, root, { width: 919, height: 800 })
            const panel = findChild(page, "kalvento-welcome-panel")
            compare(panel.visible, false)
            page.width = 920
            compare(panel.visible, true)
            compare(panel.width, 340)
            page.width = 1500
            compare(panel.width, 500)
            page.width = 1200
            fuzzyCompare(panel.width, 432, 0.01)
        }

        function test_card_is_narrow_below_520() {
            const page = createTemporaryObject(pageComponent, root, { width: 519, height: 800 })
            const card = findChild(page, "kalvento-login-card")
            compare(card.padding, 20)
            compare(card.radius, 14)
            page.width = 520
            compare(card.padding, 30)
            compare(card.radius, 22)
            compare(card.width, 440)
        }

        // Hidden parts are made when first wanted (the first frame does not
        // draw them), then kept: what was typed into the code field stays.
        function test_second_step_code_field_and_banner() {
            const page = createTemporaryObject(pageComponent, root, { width: 800, height: 800 })
            for (const name of ["kalvento-otp-field", "kalvento-login-error", "kalvento-endpoint-use-auto"])
                compare(findChild(page, name), null, name)
            const password = findChild(page, "kalvento-password-field")
            // The row under the code field's place.
            const below = findChild(page, "kalvento-forgot-password").parent
            waitForRendering(page)
            const before = below.y
            FakeService.setAuth("error", "AUTH_MFA_REQUIRED", "Enter the <b>code</b>")
            const otp = findChild(page, "kalvento-otp-field")
            const banner = findChild(page, "kalvento-login-error")
            compare(otp.visible, true)
            compare(otp.width, password.width)
            compare(banner.visible, true)
            tryCompare(below, "y", before + otp.height + 16)
            otp.text = "123456"
            FakeService.setAuth("signedOut")
            compare(otp.visible, false)
            compare(banner.visible, false)
            // Nothing left where the hidden code field was.
            tryCompare(below, "y", before)
            FakeService.setAuth("error", "AUTH_MFA_REQUIRED", "Enter the <b>code</b>")
            compare(findChild(page, "kalvento-otp-field"), otp)
            compare(otp.text, "123456")
            compare(banner.message, "Enter the <b>code</b>")
            compare(findChild(banner, "bannerText").textFormat, Text.PlainText)
        }

        function test_restoring_shows_only_the_spinner() {
            FakeService.setAuth("restoring")
            const page = createTemporaryObject(pageComponent, root, { width: 800, height: 800 })
            compare(findChild(page, "kalvento-email-field").parent.visible, false)
            compare(findChild(page, "kalvento-endpoint-picker").enabled, false)
        }

        function test_switch_to_automatic_after_a_connection_failure() {
            const page = createTemporaryObject(pageComponent, root, { width: 800, height: 800 })
            FakeService.pin(2)
            FakeService.setAuth("error", "REQUEST_TIMEOUT", "timeout")
            const link = findChild(page, "kalvento-endpoint-use-auto")
            compare(link.visible, true)
            compare(findChild(page, "accessPointLabel").text, L10n.clientAccessPointNumber(2))
            mouseClick(link)
            compare(link.visible, false)
            FakeService.pin(0)
        }

        // Filling the form opens the sign-in's connection ahead, once for a
        // burst of typing, and not while a sign-in runs.
        function test_typing_warms_the_sign_in_once() {
            const page = createTemporaryObject(pageComponent, root, { width: 800, height: 800 })
            const before = FakeService.warmUps()
            findChild(page, "kalvento-email-field").text = "u@example.test"
            compare(FakeService.warmUps(), before + 1)
            findChild(page, "kalvento-password-field").text = "secret"
            findChild(page, "kalvento-email-field").text = "v@example.test"
            compare(FakeService.warmUps(), before + 1)
            const busy = createTemporaryObject(pageComponent, root, { width: 800, height: 800 })
            FakeService.setAuth("authenticating")
            findChild(busy, "kalvento-password-field").text = "secret"
            compare(FakeService.warmUps(), before + 1)
        }

        function test_a_wrong_field_stays_on_the_page() {
            const page = createTemporaryObject(pageComponent, root, { width: 800, height: 800 })
            const email = findChild(page, "kalvento-email-field"), password = findChild(page, "kalvento-password-field")
            // A field's message is made with the first one, under its input,
            // and moves the rows below by its height.
            compare(findChild(email, "fieldError"), null)
            const passwordY = password.y
            mouseClick(findChild(page, "kalvento-login-button"))
            compare(page.fieldErrors.email, "请输入邮箱地址")
            compare(page.fieldErrors.password, "请输入密码")
            compare(FakeService.logins(), 0)
            const error = findChild(email, "fieldError"), input = findChild(email, "input")
            compare(error.text, "请输入邮箱地址")
            compare(error.width, email.width)
            verify(error.height > 0)
            tryVerify(() => error.mapToItem(email, 0, 0).y >= input.y + input.height)
            tryVerify(() => password.y >= passwordY + error.height)
        }

        function test_gate_chooses_the_screen() {
            const gate = createTemporaryObject(gateComponent, root, { width: 800, height: 600 })
            FakeService.setAuth("signedOut")
            compare(gate.model.screen, "login")
            compare(findChild(gate, "kalvento-sign-in-stack").visible, true)
            FakeService.setAuth("offline", "NETWORK_UNAVAILABLE", "down", false, true)
            compare(gate.model.screen, "restore")
            compare(findChild(gate, "kalvento-restore-page").visible, true)
            compare(findChild(gate, "kalvento-sign-in-stack").visible, false)
            FakeService.setAuth("offline", "NETWORK_UNAVAILABLE", "down", true, true)
            compare(gate.model.screen, "home")
            compare(gate.homeItem, null)  // no home shell given yet
            gate.home = homeStub
            verify(gate.homeItem !== null)
            compare(gate.homeItem.objectName, "home-stub")
            FakeService.setAuth("signedOut")
            compare(gate.homeItem, null)
        }

        // The home shell's fixed texts are drawn ahead only while the sign-in
        // page waits, and nothing of the shell itself is made for it.
        function test_home_glyphs_are_made_ahead_only_while_signed_out() {
            FakeService.resetAnnouncements()
            const fetches = FakeService.announcementFetches()
            const gate = createTemporaryObject(gateComponent, root, { width: 800, height: 600, home: realHome })
            const glyphs = findChild(gate, "kalvento-home-glyphs")
            tryVerify(() => glyphs.status === Loader.Ready)
            const texts = Array.from(glyphs.item.children).filter(t => t.text !== undefined && t.font !== undefined)
            // One weight a frame, each drawn in the end.
            tryVerify(() => texts.every(t => t.visible))
            const weights = texts.map(t => t.font.weight)
            for (const w of [Font.Normal, Font.Medium, Font.DemiBold, Font.Bold]) verify(weights.includes(w), w)
            // The dashboard's literals and the header's, and one of its own texts.
            for (const c of ["随", "套", "餐", "浅", "夜", "9"]) verify(texts[0].text.includes(c), c)
            // The rail's icons and the header's, by name.
            const icons = texts.filter(t => t.font.family === "Material Icons").map(t => t.text)
            for (const name of ["home", "storefront", "person_outline", "notifications_none"]) verify(icons.includes(name), name)
            // Nothing of the shell, nothing account-bound, ran for them.
            verify(!findChild(gate, "home-page"))
            wait(50)
            compare(FakeService.announcementFetches(), fetches)
            for (const s of [["restoring"], ["authenticating"]]) {
                FakeService.setAuth(...s)
                compare(glyphs.active, false, s[0])
                FakeService.setAuth("signedOut")
                compare(glyphs.active, true)
            }
            // A signed-in identity, online or offline: the shell itself,
            // with its own fetch, and no glyphs made ahead.
            for (const s of [["active"], ["offline", "NETWORK_UNAVAILABLE", "down", true, true]]) {
                FakeService.setAuth(...s)
                compare(glyphs.active, false, s[0])
                verify(findChild(gate, "home-page") !== null)
                tryVerify(() => FakeService.announcementFetches() > fetches)
                FakeService.setAuth("signedOut")
                compare(glyphs.active, true)
                tryVerify(() => !findChild(gate, "home-page"))
            }
        }

        function test_access_and_close_screenshots() {
            if (ScreensDir.length === 0) skip("no screenshot folder")
            for (const dark of [false, true]) {
                Theme.dark = dark
                for (const w of [400, 1000]) {
                    const page = createTemporaryObject(accessComponent, root, { width: w, height: 900, mode: 0, initialEmail: "new@example.test" })
                    tryCompare(page.model, "loadingSettings", false)
                    waitForRendering(page)
                    grabImage(page).save(ScreensDir + "/access-" + w + (dark ? "-dark" : "-light") + ".png")
                    page.destroy()
                    const d = createTemporaryObject(closeComponent, root, { width: w, height: 600 })
                    waitForRendering(d)
                    grabImage(d).save(ScreensDir + "/close-" + w + (dark ? "-dark" : "-light") + ".png")
                    d.destroy()
                }
            }
            Theme.dark = false
        }

        function test_screenshots() {
            if (ScreensDir.length === 0) skip("no screenshot folder")
            const widths = [919, 920, 1500]
            for (const dark of [false, true]) {
                Theme.dark = dark
                for (const w of widths) {
                    const page = createTemporaryObject(pageComponent, root, { width: w, height: 820 })
                    waitForRendering(page)
                    grabImage(page).save(ScreensDir + "/login-" + w + (dark ? "-dark" : "-light") + ".png")
                    page.destroy()
                }
            }
            Theme.dark = false
        }
    }
}
