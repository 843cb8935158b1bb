import QtQuick
import Kalvento.Controls

// A tap chip ("action") or a chip with a delete control ("delete"); either
// way `pressed` is its one action.
Rectangle {
    id: chip
    property string label
    property string type: "action"
    property font font: Theme.labelLarge
    signal pressed()

    implicitWidth: row.implicitWidth
    implicitHeight: 32
    radius: 8
    clip: true
    color: tap.pressed ? Theme.alpha(Theme.onSurface, 31) : "transparent"
    border.width: 1
    border.color: Theme.outlineVariant

    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        leftPadding: 8 + 4
        rightPadding: chip.type === "delete" ? 4 : 8 + 4
        spacing: 4
        Text {
            objectName: "chipLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: chip.label
            textFormat: Text.PlainText
            font: chip.font
            color: Theme.onSurfaceVariant
        }
        IconButton {
            objectName: "chipDelete"
            visible: chip.type === "delete"
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 24
            implicitHeight: 24
            padding: 3
            iconName: "close"
            iconSize: 18
            onClicked: chip.pressed()
        }
    }
    TapHandler {
        id: tap
        enabled: chip.type === "action"
        onTapped: chip.pressed()
    }
}
