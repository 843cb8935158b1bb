import QtQuick
import Kalvento.Controls

// A proxy group's or rule's icon: inline data, or a cached download of an
// http(s) URL; the default glyph until there is an image, and for any other
// source.
Item {
    id: icon
    property string source
    property real size: 28
    readonly property bool hasImage: image.hasImage
    readonly property alias image: image
    implicitWidth: size
    implicitHeight: size
    TargetIconImage {
        id: image
        objectName: "targetImage"
        anchors.fill: parent
        source: icon.source
    }
    Text {
        objectName: "defaultIcon"
        anchors.centerIn: parent
        visible: !image.hasImage
        text: "public"
        textFormat: Text.PlainText
        font.family: "Material Icons"
        font.pixelSize: icon.size
        color: Theme.onSurfaceVariant
    }
}
