import QtQuick
import Kalvento.Controls

// Marks the dragged copy of a row in a reorderable list; rows inside it draw
// no outline and take no presses. Scaled to 102 % at the end of the lift.
Item {
    id: provider
    property real lift: 0
    property bool proxyDecorated: true
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
    scale: 1 + 0.02 * lift
}
