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
    // Only the top pair or only the bottom pair rounded (a section's first or
    // last row): a taller rounded rectangle, clipped.
    readonly property bool _topPair: topLeftRadius === topRightRadius && bottomLeftRadius === 0 && bottomRightRadius === 0
    readonly property bool _bottomPair: bottomLeftRadius === bottomRightRadius && topLeftRadius === 0 && topRightRadius === 0
    readonly property string mode: _uniform ? "uniform" : _bordered ? "painted" : (_topPair || _bottomPair) ? "clipped" : "patched"

    // The shape with the largest radius; with equal radii it is the whole box,
    // border included.
    Rectangle {
        visible: box.mode === "uniform" || box.mode === "patched"
        anchors.fill: parent
        radius: box._uniform ? box.topLeftRadius : Math.min(box._max, Math.min(width, height) / 2)
        color: box.color
        border.width: box._uniform && box._bordered ? box.borderWidth : 0
        border.color: box.borderColor
        antialiasing: true
    }
    Item {
        visible: box.mode === "clipped"
        anchors.fill: parent
        clip: visible
        Rectangle {
            readonly property real r: Math.min(box._max, Math.min(box.width, box.height))
            width: parent.width
            height: parent.height + r
            y: box._bottomPair ? -r : 0
            radius: r
            color: box.color
            antialiasing: true
        }
    }
    // Mixed radii without a border: the corners rounder than asked are
    // patched with squares of their own radius.
    Loader {
        anchors.fill: parent
        active: box.mode === "patched"
        sourceComponent: Item {
            readonly property real size: Math.min(box._max, Math.min(box.width, box.height) / 2)
            Rectangle {
                visible: box.topLeftRadius < box._max
                width: parent.size
                height: parent.size
                x: 0
                y: 0
                color: box.color
                radius: box.topLeftRadius
                antialiasing: box.topLeftRadius > 0
            }
            Rectangle {
                visible: box.topRightRadius < box._max
                width: parent.size
                height: parent.size
                x: box.width - parent.size
                y: 0
                color: box.color
                radius: box.topRightRadius
                antialiasing: box.topRightRadius > 0
            }
            Rectangle {
                visible: box.bottomLeftRadius < box._max
                width: parent.size
                height: parent.size
                x: 0
                y: box.height - parent.size
                color: box.color
                radius: box.bottomLeftRadius
                antialiasing: box.bottomLeftRadius > 0
            }
            Rectangle {
                visible: box.bottomRightRadius < box._max
                width: parent.size
                height: parent.size
                x: box.width - parent.size
                y: box.height - parent.size
                color: box.color
                radius: box.bottomRightRadius
                antialiasing: box.bottomRightRadius > 0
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
