import QtQuick
import Kalvento.Controls

// The floating feedback bar: icon, message, 4 seconds on screen; as wide as
// the window less 32, at most 520.
Rectangle {
    id: bar
    property string message
    property color accentColor: Theme.accent
    property string icon: "info_outline"
    property real windowWidth: parent ? parent.width : 0
    property int duration: 4000
    width: Math.min(windowWidth - 32, 520)
    implicitHeight: content.implicitHeight + 28
    radius: 14
    color: Theme.serviceSurface
    border.width: 1
    border.color: Theme.serviceBorder
    visible: false
    function show(text, options) {
        message = text
        accentColor = options && options.accentColor ? options.accentColor : Theme.accent
        icon = options && options.icon ? options.icon : "info_outline"
        if (options && options.key) objectName = options.key
        visible = true
        timer.restart()
    }
    function hide() { visible = false; timer.stop() }
    Timer { id: timer; interval: bar.duration; onTriggered: bar.visible = false }
    // Made the first time the bar shows: most pages never show it.
    KalventoMadeWhenWanted {
        id: content
        wanted: bar.visible
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: Row {
            spacing: 12
            Icon { name: bar.icon; size: 20; color: bar.accentColor; anchors.verticalCenter: parent.verticalCenter }
            Text {
                objectName: "snackText"
                width: bar.width - 32 - 32
                text: bar.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.35
                font: Theme.font(14, Font.Medium)
                color: Theme.serviceText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
