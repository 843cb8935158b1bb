import QtQuick
import QtQuick.Templates as T
import QtQuick.Window
import Kalvento.Controls

// The square outlined action of the record pages (search, close all,
// diagnostics export): 46 in a window narrower than 700, else 50.
T.Button {
    id: button
    objectName: "kalvento-record-action"
    property string tooltip
    property string iconName
    // The window's width; the one the button is in by default.
    property real windowWidth: Window.window ? Window.window.width : 1000
    readonly property real side: windowWidth < 700 ? 46 : 50
    width: side
    height: side
    implicitWidth: side
    implicitHeight: side
    padding: 0
    hoverEnabled: true
    Accessible.name: tooltip
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: button.iconName
            size: 21
            color: Theme.serviceMuted
        }
    }
    background: Rectangle {
        radius: 15
        color: Theme.serviceSurface
        border.width: 1
        border.color: Theme.serviceBorder
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: KalventoStyle.overlay(button.pressed, button.hovered)
        }
    }
    T.ToolTip {
        objectName: "tooltip"
        visible: button.hovered && button.tooltip.length > 0
        text: button.tooltip
        y: -implicitHeight - 6
        padding: 8
        contentItem: Text {
            text: button.tooltip
            textFormat: Text.PlainText
            font: Theme.bodySmall
            color: Theme.inverseOnSurface
        }
        background: Rectangle { radius: 4; color: Theme.inverseSurface }
    }
}
