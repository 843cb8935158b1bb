import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T

// A round icon button; `tonal` fills it with the secondary container.
T.Button {
    id: control
    property string iconName
    property real iconSize: 24
    property bool tonal: false
    property color iconColor: enabled ? Theme.onSurfaceVariant : Theme.alpha(Theme.onSurface, 97)
    implicitWidth: 40
    implicitHeight: 40
    padding: 8
    contentItem: Icon {
        name: control.iconName
        size: control.iconSize
        color: control.iconColor
    }
    background: Rectangle {
        radius: width / 2
        color: control.tonal ? Theme.secondaryContainer
                             : (control.down ? Theme.alpha(Theme.onSurface, 31)
                                             : control.hovered ? Theme.alpha(Theme.onSurface, 20) : "transparent")
    }
}
