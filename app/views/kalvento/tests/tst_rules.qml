import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.Service
import Kalvento.L10n

Item {
    id: root
    width: 800
    height: 700

    Component { id: dialogComponent; AddOrEditRuleDialog { width: 800; height: 700 } }
    Component { id: spyComponent; SignalSpy {} }
    Component { id: rowComponent; RuleItem { width: 600 } }

    TestCase {
        name: "RuleDialog"
        when: windowShown

        function test_new_rule_defaults() {
            const d = createTemporaryObject(dialogComponent, root)
            const spy = createTemporaryObject(spyComponent, root, { target: d, signalName: "done" })
            compare(d.action, "DOMAIN")
            compare(d.target.text, "DIRECT")
            d.content.text = " example.test "
            d.submit()
            compare(spy.count, 1)
            const r = spy.signalArguments[0][0]
            compare(r.ruleAction, "DOMAIN")
            compare(r.ruleTarget, "DIRECT")
            compare(r.content, "example.test")
            compare(r.noResolve, false)
            compare(r.src, false)
            verify(Number(r.id) > 0)
        }

        function test_flags_kept_over_a_type_change() {
            const d = createTemporaryObject(dialogComponent, root)
            const spy = createTemporaryObject(spyComponent, root, { target: d, signalName: "done" })
            d.action = "IP-CIDR"
            compare(findChild(d, "rule-flags").visible, true)
            d.noResolve = true
            d.src = true
            d.action = "DOMAIN"
            compare(findChild(d, "rule-flags").visible, false)
            d.content.text = "a.test"
            d.submit()
            compare(spy.signalArguments[0][0].noResolve, true)
            compare(spy.signalArguments[0][0].src, true)
        }

        function test_editing_keeps_the_id_and_content_is_bounded() {
            const d = createTemporaryObject(dialogComponent, root, { rule: { id: "99", ruleAction: "GEOIP", content: "CN", ruleTarget: "REJECT", noResolve: true, src: false } })
            const spy = createTemporaryObject(spyComponent, root, { target: d, signalName: "done" })
            compare(d.action, "GEOIP")
            d.content.text = "x".repeat(1025)
            compare(d.content.text.length, 1024)
            d.content.text = "a.test\nMATCH"
            d.submit()
            compare(spy.count, 0)
            verify(d.errors.content.length > 0)
            d.content.text = "CN"
            d.submit()
            compare(spy.signalArguments[0][0].id, "99")
            compare(spy.signalArguments[0][0].noResolve, true)
        }
    }

    TestCase {
        name: "RuleRow"
        when: windowShown

        function row(props) { return createTemporaryObject(rowComponent, root, props) }

        function test_validity_table_data() {
            return [
                { tag: "direct in lower case", rule: { ruleAction: "DOMAIN", content: "a.test", ruleTarget: "direct" }, match: false, check: null, validity: "direct", info: false, target: "direct" },
                { tag: "reject", rule: { ruleAction: "DOMAIN", content: "a.test", ruleTarget: "REJECT" }, match: false, check: null, validity: "reject", info: false, target: "REJECT" },
                { tag: "match allowed", rule: { ruleAction: "DOMAIN", content: "a.test", ruleTarget: "MATCH" }, match: true, check: null, validity: "match", info: false, target: "MATCH" },
                { tag: "match not allowed", rule: { ruleAction: "DOMAIN", content: "a.test", ruleTarget: "MATCH" }, match: false, check: null, validity: "invalid", info: true, target: "MATCH" },
                { tag: "a group without a check", rule: { ruleAction: "DOMAIN", content: "a.test", ruleTarget: "Proxies" }, match: true, check: null, validity: "invalid", info: true, target: "Proxies" },
                { tag: "a group the check accepts", rule: { ruleAction: "DOMAIN", content: "a.test", ruleTarget: "Proxies" }, match: false, check: r => false, validity: "valid", info: false, target: "Proxies" },
                { tag: "a sub-rule without a check", rule: { ruleAction: "SUB_RULE", content: "x", ruleTarget: "DIRECT", subRule: "sub" }, match: true, check: null, validity: "invalid", info: true, target: "sub" },
            ]
        }
        function test_validity_table(data) {
            const r = row({ rule: data.rule, matchTargetAllowed: data.match, invalidCheck: data.check })
            compare(r.validity, data.validity)
            compare(findChild(r, "rule-invalid-info").visible, data.info)
            compare(findChild(r, "rule-target").text, data.target)
            compare(findChild(r, "rule-type").text, data.rule.ruleAction)
            if (data.validity === "invalid") compare(String(r.targetColor), String(Theme.error))
            if (data.validity === "valid" || data.validity === "match") compare(String(r.targetColor), String(Theme.tertiary))
        }

        function test_payload_and_missing_names() {
            const set = row({ rule: { ruleAction: "RULE_SET", content: "ignored", ruleProvider: "ads", ruleTarget: "REJECT" } })
            compare(findChild(set, "rule-payload").text, "ads")
            compare(findChild(set, "rule-payload").opacity, 0.6)
            const bare = row({ rule: { ruleAction: "SUB_RULE", content: "x" } })
            compare(findChild(bare, "rule-target").visible, false)
            compare(L10n.invalidSubRule(""), " is an invalid SUB_RULE")
        }

        Component {
            id: listComponent
            Column {
                width: 600
                spacing: 2
                RuleItem { width: 600; rule: ({ ruleAction: "DOMAIN_SUFFIX", content: "example.test", ruleTarget: "DIRECT" }) }
                RuleItem { width: 600; rule: ({ ruleAction: "IP_CIDR", content: "10.0.0.0/8", ruleTarget: "REJECT" }); selected: true }
                RuleItem { width: 600; rule: ({ ruleAction: "GEOIP", content: "CN", ruleTarget: "MATCH" }); matchTargetAllowed: true }
                RuleItem { width: 600; rule: ({ ruleAction: "DOMAIN", content: "a-very-long-name.example.test/and/more/and/more/and/more/and/more/and/more", ruleTarget: "Proxies" }) }
                RuleItem { width: 600; rule: ({ ruleAction: "SUB_RULE", content: "x", subRule: "streaming" }) }
            }
        }
        function test_screens() {
            if (ScreensDir.length === 0) skip("no screenshot folder")
            for (const dark of [false, true]) {
                Theme.dark = dark
                const list = createTemporaryObject(listComponent, root)
                waitForRendering(list)
                grabImage(list).save(ScreensDir + "/rule-rows-" + (dark ? "dark" : "light") + ".png")
                list.destroy()
            }
            Theme.dark = false
        }

        function test_tap_edits_or_selects() {
            const rule = { id: "5", ruleAction: "DOMAIN", content: "a.test", ruleTarget: "DIRECT" }
            const r = row({ rule: rule })
            const edits = createTemporaryObject(spyComponent, root, { target: r, signalName: "edit" })
            const selects = createTemporaryObject(spyComponent, root, { target: r, signalName: "select" })
            mouseClick(r, 100, r.height / 2)
            compare(edits.count, 1)
            compare(edits.signalArguments[0][0].id, "5")
            r.selectionMode = true
            mouseClick(r, 100, r.height / 2)
            compare(selects.count, 1)
            compare(edits.count, 1)
            mouseClick(findChild(r, "rule-check"))
            compare(selects.count, 2)
        }
    }
}
