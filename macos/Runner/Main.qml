import QtQuick
import Kalvento.Controls
import Kalvento.Service
import Kalvento.Views

// The one window: the service side (sign-in, offline notice or home shell)
// once the app has made its services, with the global state's dialogs over
// it. Hidden at start; the app shows it once its state is attached.
Window {
    id: root
    objectName: "mainWindow"
    required property var dialogs
    // Set by the host once the service context is filled.
    property bool serviceReady: false
    // The drag strip of the narrow layout (WindowHeaderState); none: no strip.
    property QtObject header: null
    readonly property bool headerShown: !!header && header.shown
    // The home shell's back with nothing left to pop: the app's close.
    signal closeRequested()
    visible: false
    width: 680
    height: 580
    title: "Tellurio"
    color: Theme.servicePage

    Loader {
        id: service
        objectName: "page"
        y: root.headerShown ? root.header.height : 0
        width: parent.width
        height: parent.height - y
        active: root.serviceReady
        sourceComponent: KalventoAuthGate {
            home: root.homeShell
        }
    }
    // The home shell's types load on the QML thread once the first frame is
    // out: the start does not wait for them, and a sign-in finds them ready.
    // The dashboard makes its notices by file name, so they come along.
    property Component homeShell: null
    property var homeParts: []
    // The cards' shadows wait for the first frame (KalventoStyle.shadowsDrawn).
    Component.onCompleted: KalventoStyle.shadowsDrawn = false
    onFrameSwapped: if (!homeShell) {
        KalventoStyle.shadowsDrawn = true
        const module = "qrc:/qt/qml/Kalvento/Service/"
        homeShell = Qt.createComponent(module + "HomePage.qml", Component.Asynchronous)
        homeParts = ["KalventoServiceUpdateNotice.qml", "KalventoLineStatusBanner.qml"].map(
            file => Qt.createComponent(module + file, Component.Asynchronous))
    }
    Connections {
        target: service.item ? service.item.homeItem : null
        ignoreUnknownSignals: true
        function onCloseRequested() { root.closeRequested() }
    }

    Rectangle {
        objectName: "window-header"
        visible: root.headerShown
        width: parent.width
        height: root.headerShown ? root.header.height : 0
        color: Theme.serviceWindowHeader
        Text {
            anchors.centerIn: parent
            text: "Tellurio"
            textFormat: Text.PlainText
            font: Theme.font(12, Font.Medium)
            color: Theme.serviceText
        }
        MouseArea {
            anchors.fill: parent
            property bool dragging: false
            onPressed: dragging = false
            // A press that moves drags the window; a double click maximises or restores.
            onPositionChanged: if (pressed && !dragging) { dragging = true; root.header.startDragging() }
            onDoubleClicked: root.header.toggleMaximized()
        }
    }

    DialogHost {
        host: root.dialogs
    }
}
