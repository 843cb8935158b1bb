import QtQuick
import Kalvento.Controls

// A node's region: the flag of kalventoNodeFlag's pair drawn from the
// checked-in SVGs, or the home icon for the home node.
Item {
    id: glyph
    // The flag image (a view-model's flag source); "" with home set.
    property string source
    property bool home: false
    property real size: 18
    implicitWidth: size
    implicitHeight: size
    Image {
        objectName: "flag-image"
        visible: !glyph.home
        anchors.fill: parent
        source: glyph.home ? "" : glyph.source
        sourceSize: Qt.size(Math.ceil(glyph.size * 2), Math.ceil(glyph.size * 2))
        fillMode: Image.PreserveAspectFit
        smooth: true
        asynchronous: false
    }
    Icon {
        objectName: "flag-home"
        visible: glyph.home
        anchors.centerIn: parent
        name: "home"
        size: glyph.size
        color: Theme.accent
    }
}
