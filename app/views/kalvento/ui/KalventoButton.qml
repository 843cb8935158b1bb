import QtQuick
import QtQuick.Templates as T
import Kalvento.Controls

// The service buttons: "primary" (filled accent), "outlined", "link" (text).
T.Button {
    id: control
    property string kind: "primary"
    property bool busyIndicator: false
    property real radius: 10
    property color foreground: kind === "primary" ? "#FFFFFF"
        : (enabled ? Theme.accent : Theme.serviceDisabledForeground)
    readonly property color disabledFill: Theme.serviceDisabledSurface
    implicitHeight: kind === "primary" ? 46 : 40
    implicitWidth: Math.max(64, label.implicitWidth + 32)
    leftPadding: 16
    rightPadding: 16
    font: Theme.font(14, Font.DemiBold)
    contentItem: Item {
        implicitWidth: label.implicitWidth
        Row {
            anchors.centerIn: parent
            spacing: 8
            KalventoSpinner {
                visible: control.busyIndicator
                width: 18; height: 18
                color: control.kind === "primary" ? "#FFFFFF" : Theme.accent
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                id: label
                text: control.text
                textFormat: Text.PlainText
                font: control.font
                color: control.kind === "primary" && !control.enabled ? Theme.serviceDisabledForeground
                                                                      : control.foreground
                anchors.verticalCenter: parent.verticalCenter
                elide: Text.ElideRight
            }
        }
    }
    background: Rectangle {
        radius: control.radius
        color: control.kind === "primary" ? (control.enabled ? Theme.accent : control.disabledFill)
                                          : KalventoStyle.overlay(control.pressed, control.hovered || control.visualFocus)
        border.width: control.kind === "outlined" ? 1 : 0
        border.color: Theme.serviceBorder
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            visible: control.kind === "primary"
            color: control.pressed ? Qt.rgba(1, 1, 1, 0.16) : control.hovered ? Qt.rgba(1, 1, 1, 0.08) : "transparent"
        }
    }
}
