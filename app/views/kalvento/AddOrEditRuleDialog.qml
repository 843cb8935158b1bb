import QtQuick
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

// One routing rule of an override: type, content, target and, for the types
// that take them, the source-IP and no-resolve flags. done(rule) with the
// finished rule, done(null) when dismissed.
Rectangle {
    id: dialog
    objectName: "rule-dialog"
    property var rule: null
    property string action: "DOMAIN"
    property bool noResolve: false
    property bool src: false
    property var errors: ({})
    readonly property alias content: contentField
    readonly property alias target: targetField
    signal done(var result)
    color: Qt.rgba(0, 0, 0, 0.38)

    KalventoRuleModel { id: rules }
    function setUp() {
        if (rule) {
            action = rules.keyword(rule.ruleAction)
            contentField.text = rule.content || ""
            targetField.text = rule.ruleTarget || ""
            noResolve = !!rule.noResolve
            src = !!rule.src
        } else {
            action = rules.actions[0]
            targetField.text = "DIRECT"
        }
    }
    Component.onCompleted: setUp()
    onRuleChanged: setUp()
    function submit() {
        errors = rules.check(action, contentField.text, targetField.text)
        if (Object.keys(errors).length > 0) return
        done(rules.finish(rule ? Number(rule.id) : 0, action, contentField.text, targetField.text, noResolve, src))
    }

    MouseArea { anchors.fill: parent; onClicked: dialog.done(null) }
    KalventoCard {
        anchors.centerIn: parent
        width: Math.min(420, dialog.width - 48)
        height: body.implicitHeight + 48
        padding: 24
        radius: 22
        MouseArea { anchors.fill: parent }
        Column {
            id: body
            width: parent.width
            spacing: 14
            Text { text: dialog.rule ? L10n.editRule : L10n.addRule; textFormat: Text.PlainText; font: Theme.font(20, Font.Bold); color: Theme.serviceText }
            KalventoButton {
                id: typeButton
                objectName: "rule-type-button"
                kind: "outlined"
                text: dialog.action
                onClicked: typeList.visible = !typeList.visible
            }
            ListView {
                id: typeList
                objectName: "rule-type-list"
                visible: false
                width: parent.width
                height: visible ? 180 : 0
                clip: true
                model: rules.actions
                delegate: Text {
                    required property string modelData
                    width: typeList.width
                    height: 32
                    verticalAlignment: Text.AlignVCenter
                    text: modelData
                    textFormat: Text.PlainText
                    font: Theme.font(14, modelData === dialog.action ? Font.DemiBold : Font.Normal)
                    color: modelData === dialog.action ? Theme.accent : Theme.serviceText
                    TapHandler { onTapped: { dialog.action = parent.modelData; typeList.visible = false } }
                }
            }
            KalventoField {
                id: contentField
                objectName: "rule-content"
                width: parent.width
                label: L10n.content
                maximumLength: 1024
                errorText: dialog.errors.content || ""
                onAccepted: dialog.submit()
            }
            KalventoField {
                id: targetField
                objectName: "rule-target"
                width: 200
                label: L10n.ruleTarget
                errorText: dialog.errors.target || ""
            }
            Row {
                spacing: 8
                Repeater {
                    model: ["DIRECT", "REJECT", "MATCH"]
                    KalventoButton {
                        required property string modelData
                        objectName: "rule-target-" + modelData
                        kind: "link"
                        text: modelData
                        onClicked: targetField.text = modelData
                    }
                }
            }
            Row {
                objectName: "rule-flags"
                visible: rules.hasFlags(dialog.action)
                spacing: 8
                KalventoButton {
                    objectName: "rule-src"
                    kind: dialog.src ? "primary" : "outlined"
                    text: L10n.sourceIp
                    onClicked: dialog.src = !dialog.src
                }
                KalventoButton {
                    objectName: "rule-no-resolve"
                    kind: dialog.noResolve ? "primary" : "outlined"
                    text: L10n.noResolve
                    onClicked: dialog.noResolve = !dialog.noResolve
                }
            }
            KalventoButton {
                objectName: "rule-confirm"
                anchors.right: parent.right
                kind: "link"
                text: L10n.confirm
                onClicked: dialog.submit()
            }
        }
    }
}
