import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.Service

Item {
    id: root
    width: 1200
    height: 800

    Component { id: listComponent; KalventoNodesList { width: 1000; height: 700 } }
    Component { id: pageComponent; ProxiesView { width: 1000; height: 700 } }

    readonly property var lineGroups: [
        { name: "auto", type: "URLTest", testUrl: "http://t.test/204", all: [{ name: "香港 01" }] },
        { name: "节点选择", type: "Selector", testUrl: "http://t.test/204", all: [
            { name: "DIRECT", type: "Direct" },
            { name: "香港 01", type: "ss" },
            { name: "日本 HK东京", type: "vmess" },
            { name: "印度尼西亚 02", type: "trojan" },
            { name: "官网地址 example.test", type: "ss" },
            { name: "回家节点 联系客服", type: "ss" },
            { name: "HKT 线路", type: "Shadow_Socks" }
        ] }
    ]

    TestCase {
        name: "NodesList"
        when: windowShown

        function init() {
            FakeService.resetDelays()
            FakeService.setProfile(-2026081401, "", { "节点选择": "香港 01" })
            FakeService.setDashboardLine("ready")
            FakeService.setGroups(root.lineGroups)
        }

        function cardOf(list, name) { return findChild(list, "节点选择." + name) }

        function test_group_choice_and_information_nodes() {
            const list = createTemporaryObject(listComponent, root)
            tryCompare(list.model, "groupName", "节点选择")
            // DIRECT and the site address hidden; the home node kept.
            compare(list.model.count, 5)
            compare(findChild(list, "kalvento-nodes-count").text, "5 个可用")
            verify(cardOf(list, "回家节点 联系客服"))
            verify(!cardOf(list, "官网地址 example.test"))
            compare(list.model.currentTitle, "香港 01")
            // The current group name of the profile wins.
            FakeService.setProfile(-2026081401, "auto", {})
            tryCompare(list.model, "groupName", "auto")
        }

        function test_flags_drawn_from_the_pairs() {
            const list = createTemporaryObject(listComponent, root)
            tryCompare(list.model, "count", 5)
            const source = i => list.model.data(list.model.index(i, 0), 261)
            // 印度尼西亚 gives ID, not IN; HKT matches nothing; the JP entry wins over HK.
            verify(source(2).toString().endsWith("/1f1ee-1f1e9.svg"))
            verify(source(4).toString().endsWith("/1f310.svg"))
            verify(source(1).toString().endsWith("/1f1ef-1f1f5.svg"))
            const card = cardOf(list, "印度尼西亚 02")
            const image = findChild(card, "flag-image")
            tryCompare(image, "status", Image.Ready)
            // The home node: the home icon, its title and the expiry detail.
            const home = cardOf(list, "回家节点 联系客服")
            compare(findChild(home, "flag-home").visible, true)
            compare(list.model.data(list.model.index(3, 0), 259), "回家节点")
            compare(list.model.data(list.model.index(3, 0), 260), "会员到期后访问官网时使用")
            compare(list.model.data(list.model.index(1, 0), 260), "Tellurio线路 · VMESS")
        }

        function test_columns_899_and_900() {
            const list = createTemporaryObject(listComponent, root, { width: 899 + 2 * 32 - 8, sideMargin: 0 })
            list.width = 899
            compare(list.columns, 2)
            list.width = 900
            compare(list.columns, 3)
            compare(list.grid.cellWidth, Math.floor(list.grid.width / 3))
            list.width = 639
            compare(list.columns, 1)
            list.width = 640
            compare(list.columns, 2)
            compare(list.grid.reuseItems, true)
        }

        function test_older_answer_never_overwrites_a_newer_one() {
            const list = createTemporaryObject(listComponent, root)
            tryCompare(list.model, "count", 5)
            list.model.testNode(0)
            list.model.testNode(0)
            compare(FakeService.pendingDelays(), 2)
            compare(FakeService.delay("香港 01", "http://t.test/204"), 0)
            // The newer test answers first, the older one last.
            verify(FakeService.answerDelay("香港 01", 42, true))
            tryCompare(list.model, "currentDelayLabel", "42 ms")
            verify(FakeService.answerDelay("香港 01", -1))
            wait(0)
            compare(FakeService.delay("香港 01", "http://t.test/204"), 42)
        }

        function test_test_all_sends_all_then_stores_each() {
            const list = createTemporaryObject(listComponent, root)
            tryCompare(list.model, "count", 5)
            const before = FakeService.sortNum()
            const button = findChild(list, "kalvento-test-all-nodes")
            mouseClick(button)
            compare(list.model.testing, true)
            compare(button.text, "测速中")
            compare(button.enabled, false)
            // Every request is out before the first answer.
            compare(FakeService.pendingDelays(), 5)
            list.model.testAll()
            compare(FakeService.pendingDelays(), 5)
            const card = cardOf(list, "香港 01")
            tryCompare(findChild(card, "delay-label"), "text", "测速中")
            const changesBefore = list.model.rowChanges()
            verify(FakeService.answerDelay("香港 01", 35))
            tryCompare(findChild(card, "delay-label"), "text", "35 ms")
            // One result, one row.
            compare(list.model.rowChanges() - changesBefore, 1)
            FakeService.answerDelay("日本 HK东京", 80)
            FakeService.answerDelay("印度尼西亚 02", -1)
            FakeService.answerDelay("回家节点 联系客服", 150)
            compare(FakeService.sortNum(), before)
            FakeService.answerDelay("HKT 线路", 60)
            tryCompare(list.model, "testing", false)
            compare(FakeService.sortNum(), before + 1)
            compare(FakeService.delay("印度尼西亚 02", "http://t.test/204"), -1)
            tryCompare(findChild(cardOf(list, "印度尼西亚 02"), "delay-label"), "text", "超时")
            compare(button.text, "全部测速")
        }

        function test_node_test_button_stays_enabled_while_testing() {
            const list = createTemporaryObject(listComponent, root)
            tryCompare(list.model, "count", 5)
            const button = findChild(list, "kalvento-test-node-香港 01")
            mouseClick(button)
            compare(button.enabled, true)
            mouseClick(button)
            compare(FakeService.delayRequests().length, 2)
            compare(FakeService.delayRequests()[0], "香港 01@http://t.test/204")
        }

        function test_page_gating() {
            const page = createTemporaryObject(pageComponent, root)
            tryCompare(page.nodes, "showList", true)
            compare(findChild(page, "kalvento-proxies-placeholder").visible, false)
            FakeService.setDashboardLine("syncing")
            tryCompare(page.nodes, "showList", false)
            compare(page.nodes.showBanner, true)
            compare(findChild(page, "kalvento-proxies-placeholder").visible, true)
            FakeService.setDashboardLine("syncing", {}, "", true)
            tryCompare(page.nodes, "showList", true)
            // Another profile: the list and no banner whatever the line says.
            FakeService.setDashboardLine("syncFailed")
            FakeService.setProfile(7, "", {})
            tryCompare(page.nodes, "accountLine", false)
            compare(page.nodes.showList, true)
            compare(page.nodes.showBanner, false)
        }

        function test_empty_state() {
            FakeService.setGroups([{ name: "only", type: "Selector", all: [{ name: "DIRECT" }, { name: "REJECT" }] }])
            const list = createTemporaryObject(listComponent, root)
            tryCompare(list.model, "hasGroup", true)
            compare(list.model.count, 0)
            compare(findChild(list, "kalvento-nodes-empty").visible, true)
        }

        function test_screenshots() {
            if (ScreensDir.length === 0) skip("no screenshot folder")
            FakeService.setDelay("香港 01", "http://t.test/204", 48)
            FakeService.setDelay("日本 HK东京", "http://t.test/204", 180)
            FakeService.setDelay("印度尼西亚 02", "http://t.test/204", -1)
            for (const dark of [false, true]) {
                Theme.dark = dark
                for (const w of [500, 760, 1000]) {
                    const page = createTemporaryObject(pageComponent, root, { width: w })
                    tryCompare(page.nodes, "count", 5)
                    waitForRendering(page)
                    grabImage(page).save(ScreensDir + "/nodes-" + w + (dark ? "-dark" : "-light") + ".png")
                    page.destroy()
                }
            }
            Theme.dark = false
        }
    }
}
