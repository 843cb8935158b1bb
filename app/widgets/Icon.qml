import QtQuick
import Kalvento.Controls

// A glyph of the icon font, by its ligature name ("search", "close").
Text {
    property string name
    property real size: 24
    text: name
    textFormat: Text.PlainText
    font.family: "Material Icons"
    font.pixelSize: size
    color: Theme.onSurfaceVariant
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
