import QtQuick
import Kalvento.Controls

// A section title: large label, weight 600, on-surface variant at 80 %.
Item {
    id: header
    property string title
    // Absent: 16, 24, 8, 8 scaled by the text scale capped at 1.
    property var padding: null
    readonly property real _f: Math.min(Theme.textScale, 1)
    readonly property real leftPad: padding ? padding.left : 16 * _f
    readonly property real topPad: padding ? padding.top : 24 * _f
    readonly property real rightPad: padding ? padding.right : 8 * _f
    readonly property real bottomPad: padding ? padding.bottom : 8 * _f
    implicitWidth: leftPad + label.implicitWidth + rightPad
    implicitHeight: topPad + label.implicitHeight + bottomPad
    Text {
        id: label
        objectName: "listHeaderTitle"
        x: header.leftPad
        y: header.topPad
        width: Math.max(0, header.width - header.leftPad - header.rightPad)
        text: header.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font: Theme.font(Theme.labelLarge.pixelSize, 600)
        color: Theme.alpha(Theme.onSurfaceVariant, 204)
    }
}
