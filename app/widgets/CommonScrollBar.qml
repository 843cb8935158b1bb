import QtQuick
import Kalvento.Controls
import QtQuick.Controls.Material as M

// The desktop's vertical scroll bar: 6 thick, round ends, draggable.
M.ScrollBar {
    id: bar
    interactive: true
    policy: M.ScrollBar.AsNeeded
    implicitWidth: 6 + leftPadding + rightPadding
    contentItem: Rectangle {
        implicitWidth: 6
        radius: 6
        color: Theme.alpha(Theme.onSurfaceVariant, bar.pressed ? 204 : 128)
        opacity: bar.active ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: Theme.ms(200) } }
    }
}
