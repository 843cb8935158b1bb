import QtQuick
import Kalvento.Controls

// Tells the rows inside it their place in a group: "start", "middle", "end"
// or "startAndEnd"; the rows round their outer corners by it.
Item {
    property string position: "middle"
    readonly property bool itemPositionProvider: true
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
