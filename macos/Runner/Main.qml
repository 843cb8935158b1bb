import QtQuick
import QtQuick.Window
import Kalvento.Controls
import Kalvento.Service
import "qrc:/kalvento/views"

// The one window: the service side (sign-in, offline notice or home shell)
// once the app has made its services, with the global state's dialogs over
// it. Hidden at start; the app shows it once its state is attached.
Window {
    id: root
    objectName: "mainWindow"
    required property var dialogs
    // Set by the host once the service context is filled.
    property bool serviceReady: false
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
        anchors.fill: parent
        active: root.serviceReady
        sourceComponent: KalventoAuthGate {
            home: Component {
                HomePage {
                    onCloseRequested: root.closeRequested()
                }
            }
        }
    }

    DialogHost {
        host: root.dialogs
    }
}
