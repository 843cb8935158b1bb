import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T

// A flat text button; `tonal` and `filled` give the filled looks. Inside a
// CommonMinFilledButtonTheme (or with `compact`) it is the compact one:
// 32 pixels high, 8 of horizontal padding.
T.Button {
    id: control
    property bool tonal: false
    property bool filled: false
    property bool compact: !!_minTheme
    property color accent: Theme.primary
    property color disabledColor: Theme.alpha(Theme.onSurface, 97)
    property Item _minTheme: null
    function _lookUp() {
        let theme = null
        for (let p = control.parent; p && !theme; p = p.parent)
            if (p.minFilledButtonTheme === true) theme = p
        _minTheme = theme
    }
    Component.onCompleted: _lookUp()
    onParentChanged: _lookUp()
    implicitWidth: Math.max(compact ? 56 : 64, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: compact ? Math.max(32, implicitContentHeight)
                            : Math.max(filled ? 40 : 36, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: compact ? 8 : 12
    rightPadding: compact ? 8 : 12
    topPadding: compact ? 0 : 8
    bottomPadding: compact ? 0 : 8
    font: Theme.labelLarge
    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: !control.enabled ? control.disabledColor
             : control.filled ? Theme.onPrimary
             : control.tonal ? Theme.onSecondaryContainer : control.accent
    }
    background: Rectangle {
        radius: control.filled ? 10 : height / 2
        color: control.filled ? (control.enabled ? control.accent : Theme.alpha(Theme.onSurface, 31))
             : control.tonal ? Theme.secondaryContainer
             : control.down ? Theme.alpha(control.accent, 31)
             : control.hovered ? Theme.alpha(control.accent, 20) : "transparent"
    }
}
