import QtQuick

// The status message on screen as a card at the top of the window: swiped
// away sideways it is dismissed, and its button dismisses it before acting.
Item {
    id: root
    objectName: "statusOverlay"
    required property var status
    anchors.fill: parent

    readonly property bool showing: status.messageId.length > 0

    Item {
        id: column
        objectName: "statusColumn"
        anchors { top: parent.top; topMargin: root.status.overlayTop; horizontalCenter: parent.horizontalCenter }
        width: Math.min(500, root.width - 32)
        height: root.showing ? card.height : 0
        Behavior on height { NumberAnimation { duration: 100 } }

        Rectangle {
            id: card
            objectName: "statusCard"
            property string shownId: root.status.messageId
            visible: root.showing || opacity > 0
            width: parent.width
            height: Math.max(54, row.implicitHeight + 24)
            radius: 14
            color: "#f3edf7"
            border.color: Qt.rgba(0, 0, 0, 0.08)
            opacity: root.showing ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 150 } }
            // A new message fades in over the old one.
            onShownIdChanged: { x = 0; fadeIn.restart() }
            NumberAnimation { id: fadeIn; target: card; property: "opacity"; from: 0.4; to: 1; duration: 150 }

            // The elevation: a soft shadow under the card.
            Rectangle {
                z: -1
                anchors { fill: parent; topMargin: 3; leftMargin: -1; rightMargin: -1; bottomMargin: -5 }
                radius: 16
                color: Qt.rgba(0, 0, 0, 0.12)
            }

            Row {
                id: row
                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 16; rightMargin: 16 }
                spacing: 16
                Text {
                    objectName: "statusText"
                    width: row.width - (button.visible ? button.width + row.spacing : 0)
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.status.text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: "#1d1b20"
                }
                Rectangle {
                    id: button
                    objectName: "statusAction"
                    visible: root.status.actionLabel.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    width: actionText.implicitWidth + 24
                    height: 32
                    radius: 16
                    color: "#e8def8"
                    Text { id: actionText; anchors.centerIn: parent; text: root.status.actionLabel; textFormat: Text.PlainText; color: "#1d192b" }
                    MouseArea { anchors.fill: parent; onClicked: root.status.pressAction(root.status.messageId) }
                }
            }

            DragHandler {
                id: swipe
                objectName: "statusSwipe"
                yAxis.enabled: false
                onActiveChanged: {
                    if (active) return
                    if (Math.abs(card.x) > card.width / 3) {
                        root.status.dismiss(card.shownId)
                    } else {
                        back.restart()
                    }
                }
            }
            NumberAnimation { id: back; target: card; property: "x"; to: 0; duration: 200 }
        }
    }
}
