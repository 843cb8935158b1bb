import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T

// A text that offers its full content in a tooltip, on a long press, only
// when it does not fit its width and line limit.
Text {
    id: label
    textFormat: Text.PlainText
    elide: Text.ElideRight
    wrapMode: maximumLineCount > 1 ? Text.Wrap : Text.NoWrap
    readonly property bool overflowing: truncated
    readonly property alias tooltip: tip

    TapHandler {
        enabled: label.overflowing
        onLongPressed: tip.open()
    }
    T.ToolTip {
        id: tip
        objectName: "tooltip"
        y: -implicitHeight - 4
        padding: 8
        contentItem: Text {
            text: label.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodySmall
            color: Theme.inverseOnSurface
        }
        background: Rectangle { radius: 4; color: Theme.inverseSurface }
    }
}
