import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T

// A flat text button; `tonal` and `filled` give the filled looks.
T.Button {
    id: control
    property bool tonal: false
    property bool filled: false
    property color accent: Theme.primary
    property color disabledColor: Theme.alpha(Theme.onSurface, 97)
    implicitWidth: Math.max(64, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(filled ? 40 : 36, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 12
    rightPadding: 12
    topPadding: 8
    bottomPadding: 8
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
