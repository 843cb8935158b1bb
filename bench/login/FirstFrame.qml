import QtQuick
import QtQuick.Window

// The cold start's baseline: an empty window of the app's size that says
// when its first frame is on screen.
Window {
    visible: true
    width: 680
    height: 580
    title: "Tellurio"
    property bool told: false
    onFrameSwapped: if (!told) { told = true; console.info("first-frame") }
}
