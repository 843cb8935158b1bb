import QtQuick
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

// One row of a rule list: the rule's type and payload on the left, its
// target on the right in the colour of its validity, an information button
// when the target is not usable here. A tap edits the rule, or toggles the
// selection while the list is selecting.
CardSurface {
    id: item
    objectName: "rule-item"
    property bool selected: false
    property bool selectionMode: false
    property var rule: ({})
    // "MATCH" is a usable target in this list.
    property bool matchTargetAllowed: false
    // function(rule) -> true when the target is not usable here; none: only
    // DIRECT, REJECT (and MATCH where allowed) are.
    property var invalidCheck: null
    signal select()
    signal edit(var rule)

    KalventoRuleModel { id: rules }
    readonly property string validity: rules.validity(rule || ({}), matchTargetAllowed,
                                                      invalidCheck ? (invalidCheck(rule) ? 2 : 1) : 0)
    readonly property bool invalid: validity === "invalid"
    readonly property bool subRule: !!rule && rule.ruleAction === "SUB_RULE"
    readonly property string targetText: !rule ? "" : subRule ? (rule.subRule || "") : (rule.ruleTarget || "")
    readonly property string payload: !rule ? "" : rule.ruleAction === "RULE_SET" ? (rule.ruleProvider || "")
                                                                                : (rule.content || "")
    readonly property color targetColor: rules.targetColor(validity, Theme.primary, Theme.tertiary, Theme.secondary,
                                                           Theme.error)
    // What rule lists reserve per row: a large and a medium body line and 12.
    readonly property real ruleItemHeight: typeLine.implicitHeight + payloadLine.implicitHeight + 12

    type: "filled"
    isSelected: selected
    isError: invalid
    pressable: true
    implicitHeight: Math.max(54, ruleItemHeight + 12)
    onClicked: selectionMode ? item.select() : item.edit(item.rule)

    function showInvalid() {
        rules.showMessage(subRule ? L10n.invalidSubRule(rule.subRule || "") : L10n.invalidPolicy(rule.ruleTarget || ""))
    }

    Column {
        id: lines
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, right.x - 16 - x)
        Text {
            id: typeLine
            objectName: "rule-type"
            width: parent.width
            text: item.rule ? (item.rule.ruleAction || "") : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: "monospace"
            font.pixelSize: Theme.bodyLarge.pixelSize
            color: item.foregroundColor === Theme.error ? Theme.error : Theme.onSurface
        }
        TooltipText {
            id: payloadLine
            objectName: "rule-payload"
            width: parent.width
            text: item.payload
            maximumLineCount: 1
            opacity: 0.6
            font.family: "monospace"
            font.pixelSize: Theme.bodyMedium.pixelSize
            color: Theme.onSurface
        }
    }
    Row {
        id: right
        anchors.right: check.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        IconButton {
            objectName: "rule-invalid-info"
            visible: item.invalid
            iconName: "info"
            iconSize: Theme.ap(16)
            compact: true
            iconColor: Theme.error
            anchors.verticalCenter: parent.verticalCenter
            onClicked: item.showInvalid()
        }
        Text {
            objectName: "rule-target"
            visible: item.targetText.length > 0
            text: item.targetText
            textFormat: Text.PlainText
            font.family: "monospace"
            font.pixelSize: Theme.bodyMedium.pixelSize
            color: item.targetColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    CommonCheckBox {
        id: check
        objectName: "rule-check"
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        value: item.selected
        onChangedTo: item.select()
    }
}
