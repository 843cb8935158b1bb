import QtQuick

// The global state's dialogs and notices over the page below: the newest
// dialog over a barrier, and the status messages one after another.
Item {
    id: root
    objectName: "dialogHost"
    required property var host
    anchors.fill: parent

    Component.onCompleted: host.setMounted(true)
    Component.onDestruction: host.setMounted(false)

    readonly property bool common: root.host.open && root.host.presentation.length === 0
    // The dialog's content is made when a dialog first opens, then kept:
    // the window's first frame has none.
    property bool dialogMade: false
    onCommonChanged: if (common) dialogMade = true
    Rectangle {
        objectName: "barrier"
        anchors.fill: parent
        visible: root.common
        color: Qt.rgba(0, 0, 0, 0.38)
        Accessible.name: "Dismiss"
        MouseArea { anchors.fill: parent; onClicked: root.host.dismiss() }
    }

    Rectangle {
        objectName: "dialog"
        visible: root.common
        anchors.centerIn: parent
        width: 300 + 48
        height: content.implicitHeight + 48
        radius: 28
        color: "#fffbff"
        MouseArea { anchors.fill: parent }

        Loader {
            id: content
            anchors { fill: parent; margins: 24 }
            active: root.dialogMade || root.common
            sourceComponent: dialogContent
        }
    }
    Component {
        id: dialogContent
        Column {
            spacing: 16
            Text {
                objectName: "dialogTitle"
                text: root.host.title
                textFormat: Text.PlainText
                font.pixelSize: 22
            }
            Flickable {
                width: 300
                height: Math.min(contentHeight, 200)
                contentHeight: body.implicitHeight
                clip: true
                Column {
                    id: body
                    width: parent.width
                    TextEdit {
                        objectName: "dialogText"
                        width: parent.width
                        visible: text.length > 0
                        text: root.host.text
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                    }
                    Repeater {
                        model: root.host.rows
                        Column {
                            width: body.width
                            Text { text: modelData.label; textFormat: Text.PlainText; font.pixelSize: 16 }
                            Text { text: modelData.message; textFormat: Text.PlainText; color: "#534341" }
                        }
                    }
                }
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                Repeater {
                    model: root.host.buttons
                    Rectangle {
                        objectName: "dialogButton" + index
                        width: label.implicitWidth + 24
                        height: 40
                        radius: 20
                        color: "transparent"
                        Text { id: label; anchors.centerIn: parent; text: modelData; textFormat: Text.PlainText; color: "#904a43" }
                        MouseArea { anchors.fill: parent; onClicked: root.host.press(index) }
                    }
                }
            }
        }
    }

    // The service's close dialog, from its module when the page has it.
    Loader {
        id: presented
        objectName: "presentedDialog"
        anchors.fill: parent
        active: root.host.open && root.host.presentation === "kalvento-close"
        source: active ? "qrc:/qt/qml/Kalvento/Service/KalventoCloseDialog.qml" : ""
    }
    Connections {
        target: presented.item
        ignoreUnknownSignals: true
        function onDone(result) { root.host.answer(result) }
    }

    StatusOverlay {
        status: root.host.status
    }
}
