import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T

// A round icon button; `tonal` fills it with the secondary container.
// Inside a CommonMinIconButtonTheme (or with `compact`) it is the compact
// one: 32 pixels, 4 of horizontal padding, a 20-pixel icon.
T.Button {
    id: control
    property string iconName
    property bool compact: !!_minTheme
    property real iconSize: compact ? Theme.ap(20) : 24
    property bool tonal: false
    property color iconColor: enabled ? Theme.onSurfaceVariant : Theme.alpha(Theme.onSurface, 97)
    property Item _minTheme: null
    function _lookUp() {
        let theme = null
        for (let p = control.parent; p && !theme; p = p.parent)
            if (p.minIconButtonTheme === true) theme = p
        _minTheme = theme
    }
    Component.onCompleted: _lookUp()
    onParentChanged: _lookUp()
    implicitWidth: compact ? Math.max(32, iconSize + leftPadding + rightPadding) : 40
    implicitHeight: compact ? Math.max(32, iconSize) : 40
    padding: compact ? 0 : 8
    leftPadding: compact ? 4 : padding
    rightPadding: compact ? 4 : padding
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
