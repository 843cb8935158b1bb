import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T
import QtQuick.Window

// The desktop's modal side sheet: slides in from the right edge in 300 ms
// (decelerating) and out in 200 ms over a page dimmed to 54 % (blurred where
// the renderer draws effects). A tap outside closes it without result;
// `answer` is what it closed with.
T.Drawer {
    id: sheet
    property var answer: undefined
    property real maxWidth: 360
    property bool blur: true
    // Blurred only where the renderer draws it within a frame (Theme.blurEffects).
    property bool drawBlur: blur && Theme.blurEffects
    property color backgroundColor: Theme.surface
    property Component content: null
    readonly property alias contentLoader: loader
    readonly property int enterDuration: 300
    readonly property int exitDuration: 200

    function done(value) {
        answer = value
        close()
    }

    parent: T.Overlay.overlay
    edge: Qt.RightEdge
    modal: true
    dim: true
    interactive: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    height: parent ? parent.height : 0
    width: Math.min(maxWidth, Math.max(loader.implicitWidth, 1), parent ? parent.width : maxWidth)
    padding: 0

    T.Overlay.modal: Item {
        Loader {
            anchors.fill: parent
            active: sheet.drawBlur
            source: "BlurBackdrop.qml"
        }
        Rectangle {
            objectName: "sheetBarrier"
            anchors.fill: parent
            color: Qt.rgba(0, 0, 0, 0.54)
        }
    }

    enter: Transition {
        NumberAnimation { property: "position"; to: 1; duration: Theme.ms(sheet.enterDuration); easing.type: Easing.OutQuint }
    }
    exit: Transition {
        NumberAnimation { property: "position"; to: 0; duration: Theme.ms(sheet.exitDuration); easing.type: Easing.OutQuint }
    }

    background: Rectangle {
        objectName: "SideSheet child"
        color: sheet.backgroundColor
    }
    contentItem: SheetProvider {
        type: "sideSheet"
        host: sheet
        Loader {
            id: loader
            anchors.fill: parent
            sourceComponent: sheet.content
        }
    }
}
