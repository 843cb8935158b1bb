import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T

// The mobile layout's modal sheet rising from the bottom, 28-pixel top corners.
T.Drawer {
    id: sheet
    property var answer: undefined
    property color backgroundColor: Theme.surfaceContainerLow
    property Component content: null
    readonly property alias contentLoader: loader
    function done(value) {
        answer = value
        close()
    }
    parent: T.Overlay.overlay
    edge: Qt.BottomEdge
    modal: true
    dim: true
    width: parent ? parent.width : 0
    height: Math.min(loader.implicitHeight, parent ? parent.height * 0.9 : 0)
    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.54) }
    background: RoundedBox {
        color: sheet.backgroundColor
        radii: Qt.vector4d(28, 28, 0, 0)
    }
    contentItem: SheetProvider {
        type: "bottomSheet"
        host: sheet
        Loader {
            id: loader
            anchors.fill: parent
            sourceComponent: sheet.content
        }
    }
}
