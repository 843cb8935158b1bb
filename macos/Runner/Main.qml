import QtQuick
import QtQuick.Window
import "qrc:/kalvento/views"

// The one window: the app's page, with the global state's dialogs over it.
// Hidden at start; the app shows it once its state is attached.
Window {
    id: root
    objectName: "mainWindow"
    required property var dialogs
    visible: false
    width: 680
    height: 580
    title: "Tellurio"
    color: "#fffbff"

    Item {
        objectName: "page"
        anchors.fill: parent
        Text {
            objectName: "appTitle"
            anchors.centerIn: parent
            text: "Tellurio"
            textFormat: Text.PlainText
            font.pixelSize: 28
            color: "#1c1b1f"
        }
    }

    DialogHost {
        host: root.dialogs
    }
}
