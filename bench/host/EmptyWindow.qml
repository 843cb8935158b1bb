import QtQuick
import QtQuick.Window

// The baseline of the cold start: the qml runtime showing an empty window.
Window {
    visible: true
    width: 680
    height: 580
    title: "Tellurio"
}
