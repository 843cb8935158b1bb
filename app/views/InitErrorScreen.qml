import QtQuick
import QtQuick.Window

// The start-up failure page: what went wrong, and the two ways to hand it to support.
Window {
    id: root
    objectName: "initErrorWindow"
    width: 680
    height: 580
    visible: true
    title: "Tellurio"
    color: "#fffbff"

    readonly property color errorColor: "#ba1a1a"
    readonly property color errorForeground: "#ffffff"

    component Button: Rectangle {
        id: button
        property alias text: label.text
        signal clicked()
        implicitWidth: label.implicitWidth + 32
        implicitHeight: 40
        radius: 20
        Text { id: label; anchors.centerIn: parent; textFormat: Text.PlainText; font.pixelSize: 14 }
        MouseArea { anchors.fill: parent; onClicked: button.clicked() }
    }

    Rectangle {
        id: titleBar
        objectName: "titleBar"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 56
        color: root.errorColor
        Text {
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
            text: "Tellurio启动失败"
            textFormat: Text.PlainText
            color: root.errorForeground
            font.pixelSize: 20
        }
    }

    Flickable {
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom; margins: 16 }
        contentHeight: column.implicitHeight
        clip: true

        Column {
            id: column
            width: parent.width
            spacing: 12

            Row {
                spacing: 8
                width: parent.width
                Text { text: "\u26A0"; color: root.errorColor; font.pixelSize: 24 }
                Text {
                    width: parent.width - 40
                    text: "客户端未能完成启动。请保存诊断包，并将问题描述和发生时间一同发给客服。"
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                }
            }

            Button {
                objectName: "saveDiagnostics"
                text: "保存诊断包"
                color: "transparent"
                border.color: "#857373"
                onClicked: initError.saveDiagnostics()
            }

            Text { text: "Error Details:"; font.bold: true; textFormat: Text.PlainText }
            Rectangle {
                width: parent.width
                height: errorText.implicitHeight + 16
                color: Qt.rgba(0.73, 0.10, 0.10, 0.1)
                radius: 8
                TextEdit {
                    id: errorText
                    objectName: "errorText"
                    anchors { fill: parent; margins: 8 }
                    text: initError.errorText
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: root.errorColor
                }
            }

            Text { text: "Stack Trace:"; font.bold: true; textFormat: Text.PlainText }
            Rectangle {
                width: parent.width
                height: stackText.implicitHeight + 16
                color: "#eeeeee"
                radius: 8
                TextEdit {
                    id: stackText
                    objectName: "stackText"
                    anchors { fill: parent; margins: 8 }
                    text: initError.stackText
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: "monospace"
                    font.pixelSize: 12
                }
            }
            Item { width: 1; height: 72 }
        }
    }

    Button {
        objectName: "copyDetails"
        anchors { right: parent.right; bottom: parent.bottom; margins: 16 }
        text: "\u2398 Copy Details"
        color: "#ffdad6"
        onClicked: initError.copyDetails()
    }

    Rectangle {
        id: snack
        objectName: "snackBar"
        property alias text: snackText.text
        anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 72 }
        width: snackText.implicitWidth + 32
        height: 40
        radius: 4
        color: "#322f2f"
        visible: false
        Text { id: snackText; anchors.centerIn: parent; color: "#f5efee"; textFormat: Text.PlainText }
        Timer { id: snackTimer; onTriggered: snack.visible = false }
    }

    Connections {
        target: initError
        function onSnackBar(text, milliseconds) {
            snack.text = text
            snack.visible = true
            snackTimer.interval = milliseconds
            snackTimer.restart()
        }
    }
}
