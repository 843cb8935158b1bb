import QtQuick
import Kalvento.Controls

// Marks the dragged copy of a row in a reorderable list; rows inside it draw
// no outline and take no presses. Scaled to 102 % at the end of the lift.
Item {
    id: provider
    property real lift: 0
    property bool proxyDecorated: true
    // The size of the row it holds (childrenRect would re-lay out on every move).
    implicitWidth: children.length > 0 ? children[0].width : 0
    implicitHeight: children.length > 0 ? children[0].height : 0
    scale: 1 + 0.02 * lift
}
