import QtQuick
import Kalvento.Controls

// The expand chevron: half a turn when expanded, animated over 200 ms after
// the first showing.
Icon {
    id: icon
    property bool expanded: false
    name: "expand_more"
    rotation: expanded ? 180 : 0
    property bool _ready: false
    Behavior on rotation {
        enabled: icon._ready
        NumberAnimation { duration: Theme.ms(200); easing.type: Easing.OutCubic }
    }
    Component.onCompleted: _ready = true
}
