import QtQuick
import Kalvento.Controls

// Tells the rows inside it their place in a group: "start", "middle", "end"
// or "startAndEnd"; the rows round their outer corners by it.
Item {
    property string position: "middle"
    readonly property bool itemPositionProvider: true
    // The size of the row it holds (childrenRect would re-lay out on every move).
    implicitWidth: children.length > 0 ? children[0].width : 0
    implicitHeight: children.length > 0 ? children[0].height : 0
}
