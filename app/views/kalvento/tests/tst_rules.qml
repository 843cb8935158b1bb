import QtQuick
import QtTest
import Kalvento.Controls
import Kalvento.Service

Item {
    id: root
    width: 800
    height: 700

    Component { id: dialogComponent; AddOrEditRuleDialog { width: 800; height: 700 } }
    Component { id: spyComponent; SignalSpy {} }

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
}
