import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.Service

Item {
    id: root
    width: 1000
    height: 800

    Component { id: headerComponent; KalventoHeaderActions { showAnnouncements: true } }
    Component { id: plainHeaderComponent; KalventoHeaderActions { showAnnouncements: false } }
    Component { id: pageComponent; KalventoAnnouncementsPage { width: 1000; height: 800; windowWidth: 1000 } }

    readonly property string twoItems: JSON.stringify([
        { id: 7, title: "<b>维护</b>通知", body: "今晚 23:00 维护。\n请提前断开。", published_at: "2026-03-01T08:00:00Z" },
        { id: 3, title: "无日期", body: "", published_at: null }
    ])

    TestCase {
        name: "Announcements"
        when: windowShown

        function init() {
            FakeService.resetAnnouncements()
            FakeService.holdAnnouncements(false)
            Theme.dark = false
        }

        function cards(page) {
            const list = findChild(page, "announcementCards")
            const out = []
            for (let i = 0; i < list.children.length; ++i)
                if (list.children[i].objectName.indexOf("kalvento-announcement-") === 0 && list.children[i].visible)
                    out.push(list.children[i])
            out.sort((a, b) => a.y - b.y)
            return out
        }

        function test_loading_then_cards_by_id_in_the_service_order() {
            FakeService.holdAnnouncements(true)
            FakeService.answerAnnouncements(twoItems)
            const page = createTemporaryObject(pageComponent, root)
            compare(page.model.state, "loading")
            compare(findChild(page, "kalvento-announcements-loading").visible, true)
            FakeService.holdAnnouncements(false)
            tryCompare(page.model, "state", "data")
            compare(findChild(page, "kalvento-announcements-loading").visible, false)
            // A frame, so the cards are laid out (at once when one was drawn already).
            waitForRendering(page, 300)
            const shown = cards(page)
            compare(shown.length, 2)
            compare(shown[0].objectName, "kalvento-announcement-7")
            compare(shown[1].objectName, "kalvento-announcement-3")
            compare(findChild(shown[0], "announcementTitle").text, "<b>维护</b>通知")
            compare(findChild(shown[0], "announcementTitle").textFormat, Text.PlainText)
            compare(findChild(shown[0], "announcementDate").visible, true)
            verify(/^2026-03-0[12]$/.test(findChild(shown[0], "announcementDate").text))
            const body = findChild(shown[0], "announcementBody")
            compare(body.text, "今晚 23:00 维护。\n请提前断开。")
            compare(body.readOnly, true)
            compare(body.selectByMouse, true)
            compare(body.cursorVisible, false)
            // No date without publishedAt, no body when it is empty.
            compare(findChild(shown[1], "announcementDate").visible, false)
            compare(findChild(shown[1], "announcementBody").visible, false)
            compare(findChild(page, "kalvento-announcements-cache-notice").visible, false)
            // 12 between neighbours, none after the last.
            compare(shown[1].y, shown[0].y + shown[0].height + 12)
            compare(findChild(page, "announcementCards").height, shown[1].y + shown[1].height)
        }

        function test_empty_page_shows_the_empty_card_even_cached() {
            FakeService.answerAnnouncements("[]")
            const page = createTemporaryObject(pageComponent, root)
            tryCompare(page.model, "state", "data")
            compare(findChild(page, "kalvento-announcements-empty").visible, true)
            compare(findChild(page, "announcementsList").visible, false)
            FakeService.failAnnouncements("NETWORK_UNAVAILABLE", "down")
            const before = FakeService.announcementFetches()
            mouseClick(findChild(page, "kalvento-announcements-refresh"))
            tryVerify(() => FakeService.announcementFetches() === before + 1)
            tryVerify(() => page.model.cached)
            compare(findChild(page, "kalvento-announcements-empty").visible, true)
            compare(findChild(page, "kalvento-announcements-cache-notice").visible, false)
        }

        function test_a_failed_refresh_shows_the_last_page_with_the_notice() {
            FakeService.answerAnnouncements(twoItems)
            const page = createTemporaryObject(pageComponent, root)
            tryCompare(page.model, "state", "data")
            // A refresh keeps the shown list until its answer.
            FakeService.holdAnnouncements(true)
            FakeService.failAnnouncements("NETWORK_UNAVAILABLE", "down")
            mouseClick(findChild(page, "kalvento-announcements-refresh"))
            tryCompare(page.model, "refreshing", true)
            compare(page.model.state, "data")
            compare(cards(page).length, 2)
            FakeService.holdAnnouncements(false)
            tryCompare(page.model, "cached", true)
            const notice = findChild(page, "kalvento-announcements-cache-notice")
            compare(notice.visible, true)
            const shown = cards(page)
            compare(shown.length, 2)
            // Once laid out: the notice, 12, then the cards.
            tryVerify(() => shown[0].mapToItem(page, 0, 0).y === notice.mapToItem(page, 0, 0).y + notice.height + 12)
        }

        function test_a_failure_without_an_earlier_page_is_the_error_card() {
            FakeService.failAnnouncements("NETWORK_UNAVAILABLE", "")
            const page = createTemporaryObject(pageComponent, root)
            tryCompare(page.model, "state", "error")
            compare(findChild(page, "kalvento-announcements-error").visible, true)
            compare(findChild(page, "announcementsErrorMessage").text, "公告暂时无法获取，请稍后重试")
            FakeService.failAnnouncements("HTTP_ERROR", "服务暂时不可用")
            mouseClick(findChild(page, "announcementsRetry"))
            tryCompare(findChild(page, "announcementsErrorMessage"), "text", "服务暂时不可用")
            FakeService.answerAnnouncements(twoItems)
            mouseClick(findChild(page, "announcementsRetry"))
            tryCompare(page.model, "state", "data")
            compare(findChild(page, "kalvento-announcements-error").visible, false)
        }

        function test_side_margins_at_599_and_600() {
            FakeService.answerAnnouncements(twoItems)
            const page = createTemporaryObject(pageComponent, root, { width: 599, windowWidth: 599 })
            tryCompare(page.model, "state", "data")
            compare(findChild(page, "announcementsContent").x, 16)
            page.width = 600
            page.windowWidth = 600
            compare(findChild(page, "announcementsContent").x, 26)
            compare(findChild(page, "announcementsContent").width, 548)
        }

        function test_twenty_long_announcements_scroll_to_the_last() {
            const items = []
            for (let i = 1; i <= 20; ++i)
                items.push({ id: i, title: "公告 " + i, body: "很长的正文。".repeat(60), published_at: "2026-03-07T23:30:00Z" })
            FakeService.answerAnnouncements(JSON.stringify(items))
            const page = createTemporaryObject(pageComponent, root)
            tryCompare(page.model, "state", "data")
            waitForRendering(page, 300)
            const scroller = findChild(page, "announcementsScroller")
            verify(scroller.contentHeight > scroller.height)
            scroller.contentY = scroller.contentHeight - scroller.height
            waitForRendering(page, 300)
            const last = findChild(page, "kalvento-announcement-20")
            const y = last.mapToItem(scroller, 0, 0).y
            verify(y + last.height <= scroller.height)
            verify(y + last.height >= 0)
        }

        function test_the_header_marks_announcements_only_when_it_shows_them() {
            FakeService.answerAnnouncements("[]")
            const fetches = FakeService.announcementFetches()
            const plain = createTemporaryObject(plainHeaderComponent, root)
            wait(0)
            compare(FakeService.announcementFetches(), fetches)
            const r = createTemporaryObject(headerComponent, root)
            tryVerify(() => FakeService.announcementFetches() === fetches + 1)
            wait(0)
            compare(findChild(r, "kalvento-announcements-indicator").visible, false)
            FakeService.answerAnnouncements(twoItems)
            r.model.watchAnnouncements = false
            r.model.watchAnnouncements = true
            const page = createTemporaryObject(pageComponent, root)
            page.model.refresh()
            tryCompare(findChild(r, "kalvento-announcements-indicator"), "visible", true)
            compare(findChild(plain, "kalvento-announcements-indicator").visible, false)
        }

        function test_screenshots() {
            if (ScreensDir.length === 0) skip("no screenshot folder")
            for (const dark of [false, true]) {
                Theme.dark = dark
                for (const w of [400, 599, 1000]) {
                    FakeService.resetAnnouncements()
                    FakeService.answerAnnouncements(twoItems)
                    const page = createTemporaryObject(pageComponent, root, { width: w, windowWidth: w })
                    // The earlier page's value may still be alive: ask again.
                    page.model.refresh()
                    tryVerify(() => page.model.state === "data" && !page.model.empty && !page.model.refreshing)
                    FakeService.failAnnouncements("NETWORK_UNAVAILABLE", "down")
                    page.model.refresh()
                    tryCompare(page.model, "cached", true)
                    waitForRendering(page)
                    grabImage(page).save(ScreensDir + "/announcements-" + w + (dark ? "-dark" : "-light") + ".png")
                    page.destroy()
                }
            }
            FakeService.resetAnnouncements("NETWORK_UNAVAILABLE")
            const err = createTemporaryObject(pageComponent, root)
            err.model.refresh()
            tryCompare(err.model, "state", "error")
            waitForRendering(err)
            grabImage(err).save(ScreensDir + "/announcements-error.png")
            Theme.dark = false
        }
    }
}
