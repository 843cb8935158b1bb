import QtQuick
import Kalvento.Controls

// A one-line header: optional icon, the label (a tooltip when it does not
// fit) and the actions at the right end.
Item {
    id: header
    property var info: null
    property list<Item> actions
    // Absent: 16 all round scaled with mAp; with actions 8 less above and below.
    property var padding: null
    property var bottomPaddingOverride: undefined

    readonly property real _base: Theme.mAp(16)
    readonly property real _shrink: actions.length > 0 ? Theme.mAp(8) : 0
    readonly property real leftPad: padding ? padding.left : _base
    readonly property real rightPad: padding ? padding.right : _base
    readonly property real topPad: (padding ? padding.top : _base) - _shrink
    readonly property real bottomPad: (bottomPaddingOverride !== undefined ? bottomPaddingOverride
                                                                           : (padding ? padding.bottom : _base)) - _shrink

    implicitHeight: visible ? topPad + Math.max(labelRow.implicitHeight, actionBox.height) + bottomPad : 0
    implicitWidth: leftPad + labelRow.implicitWidth + 8 + actionBox.width + rightPad

    Row {
        id: labelRow
        x: header.leftPad
        y: header.topPad
        width: Math.max(0, header.width - header.leftPad - header.rightPad - actionBox.width - 8)
        height: Math.max(implicitHeight, actionBox.height)
        spacing: 8
        Icon {
            objectName: "infoIcon"
            visible: !!header.info && !!header.info.iconName
            anchors.verticalCenter: parent.verticalCenter
            name: header.info && header.info.iconName ? header.info.iconName : ""
            size: 20
        }
        TooltipText {
            objectName: "infoLabel"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, labelRow.width - x)
            text: header.info ? header.info.label : ""
            font: Theme.titleSmall
            color: Theme.onSurfaceVariant
            maximumLineCount: 1
        }
    }
    ActionRow {
        id: actionBox
        objectName: "infoActions"
        visible: header.actions.length > 0
        width: visible ? implicitWidth : 0
        height: visible ? Theme.titleSmall.pixelSize * 1.43 + Theme.ap(16) : 0
        anchors { right: parent.right; rightMargin: header.rightPad }
        y: header.topPad
        rightPadding: 0
        Component.onCompleted: { for (let i = 0; i < header.actions.length; ++i) header.actions[i].parent = actionBox }
    }
}
