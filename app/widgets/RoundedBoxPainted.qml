import QtQuick
import Kalvento.Controls

// Mixed radii with a border: painted.
RoundedBoxPainter {
    property Item box: null
    property string file
    anchors.fill: parent
    color: box ? box.color : "transparent"
    borderColor: box ? box.borderColor : "transparent"
    borderWidth: box ? box.borderWidth : 0
    topLeftRadius: box ? box.radii.x : 0
    topRightRadius: box ? box.radii.y : 0
    bottomRightRadius: box ? box.radii.z : 0
    bottomLeftRadius: box ? box.radii.w : 0
}
