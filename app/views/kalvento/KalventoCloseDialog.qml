import QtQuick
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

// What closing the window should do: done(null) for nothing (the close icon
// or a tap outside), done(true) to exit, done(false) to go to the tray. The
// tray button's words name minimising when the desktop has no tray.
Rectangle {
    id: dialog
    objectName: "kalvento-close-dialog"
    property bool trayAvailable: KalventoPlatform.trayAvailable
    signal done(var result)
    color: Qt.rgba(0, 0, 0, 0.38)
    readonly property real boxWidth: Math.min(400, width - 48)
    readonly property bool stacked: boxWidth - 48 < 152 * 2 + 12 + exitButton.extra + trayButton.extra
    MouseArea { objectName: "closeBarrier"; anchors.fill: parent; onClicked: dialog.done(null) }
    KalventoCard {
        id: box
        objectName: "closeDialogBox"
        width: dialog.boxWidth
        height: Math.min(content.implicitHeight + 48, dialog.height - 48)
        anchors.centerIn: parent
        radius: 22
        MouseArea { anchors.fill: parent }
        Flickable {
            anchors.fill: parent
            anchors.margins: 24
            contentHeight: content.implicitHeight
            clip: true
            Column {
                id: content
                width: parent.width
                Item {
                    width: parent.width
                    height: 40
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 48
                        text: L10n.clientCloseTitle
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Theme.font(21, Font.Bold)
                        color: Theme.serviceText
                    }
                    IconButton {
                        objectName: "kalvento-close-cancel"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        iconName: "close"
                        iconSize: 22
                        iconColor: Theme.serviceMuted
                        Accessible.name: L10n.cancel
                        onClicked: dialog.done(null)
                    }
                }
                Item { width: 1; height: 12 }
                Text {
                    width: parent.width
                    text: L10n.clientCloseDescription
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    lineHeight: 1.6
                    font: Theme.bodyMedium
                    color: Theme.serviceMuted
                }
                Item { width: 1; height: 24 }
                Item {
                    id: buttons
                    objectName: "closeButtons"
                    width: parent.width
                    height: dialog.stacked ? exitButton.height + 12 + trayButton.height : Math.max(exitButton.height, trayButton.height)
                    KalventoButton {
                        id: exitButton
                        objectName: "kalvento-close-exit"
                        readonly property real extra: Math.max(0, implicitWidth - 152)
                        width: Math.max(152, implicitWidth)
                        implicitHeight: 46
                        x: dialog.stacked ? buttons.width - width : buttons.width - trayButton.width - 12 - width
                        y: 0
                        kind: "outlined"
                        foreground: Theme.serviceText
                        text: L10n.clientCloseExit
                        onClicked: dialog.done(true)
                    }
                    KalventoButton {
                        id: trayButton
                        objectName: "kalvento-close-tray"
                        readonly property real extra: Math.max(0, implicitWidth - 152)
                        width: Math.max(152, implicitWidth)
                        x: buttons.width - width
                        y: dialog.stacked ? exitButton.height + 12 : 0
                        kind: "primary"
                        text: L10n.clientCloseToTray
                        onClicked: dialog.done(false)
                    }
                }
            }
        }
    }
}
