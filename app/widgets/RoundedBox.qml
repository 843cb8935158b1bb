import QtQuick
import Kalvento.Controls

// A filled box with its own radius on each corner and an inner border: the
// rows of a section round only their group's outer corners. Scene-graph
// rectangles draw it wherever they can (equal radii, or mixed radii without
// a border); only mixed radii with a border are painted.
Item {
    id: box
    property color color: "transparent"
    property color borderColor: "transparent"
    property real borderWidth: 0
    property real topLeftRadius: 0
    property real topRightRadius: 0
    property real bottomLeftRadius: 0
    property real bottomRightRadius: 0

    readonly property bool _uniform: topLeftRadius === topRightRadius && topLeftRadius === bottomLeftRadius
                                     && topLeftRadius === bottomRightRadius
    readonly property bool _bordered: borderWidth > 0 && borderColor.a > 0
    readonly property real _max: Math.max(topLeftRadius, topRightRadius, bottomLeftRadius, bottomRightRadius)
    readonly property string mode: _uniform ? "uniform" : _bordered ? "painted" : "patched"

    // Equal radii: one rectangle with its border.
    Rectangle {
        visible: box.mode === "uniform"
        anchors.fill: parent
        radius: box.topLeftRadius
        color: box.color
        border.width: box._bordered ? box.borderWidth : 0
        border.color: box.borderColor
        antialiasing: true
    }
    // Mixed radii without a border: the rounded shape, its square corners patched.
    Item {
        visible: box.mode === "patched"
        anchors.fill: parent
        Rectangle {
            anchors.fill: parent
            radius: Math.min(box._max, Math.min(width, height) / 2)
            color: box.color
            antialiasing: true
        }
        Repeater {
            model: box.mode === "patched" ? [
                { r: box.topLeftRadius, x: 0, y: 0 }, { r: box.topRightRadius, x: 1, y: 0 },
                { r: box.bottomLeftRadius, x: 0, y: 1 }, { r: box.bottomRightRadius, x: 1, y: 1 }] : []
            Rectangle {
                required property var modelData
                readonly property real size: Math.min(box._max, Math.min(box.width, box.height) / 2)
                visible: modelData.r < box._max
                width: size
                height: size
                x: modelData.x === 0 ? 0 : box.width - size
                y: modelData.y === 0 ? 0 : box.height - size
                color: box.color
                radius: modelData.r
                antialiasing: modelData.r > 0
            }
        }
    }
    Loader {
        anchors.fill: parent
        active: box.mode === "painted"
        sourceComponent: RoundedBoxPainter {
            color: box.color
            borderColor: box.borderColor
            borderWidth: box.borderWidth
            topLeftRadius: box.topLeftRadius
            topRightRadius: box.topRightRadius
            bottomLeftRadius: box.bottomLeftRadius
            bottomRightRadius: box.bottomRightRadius
        }
    }
}
