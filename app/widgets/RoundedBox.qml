import QtQuick
import Kalvento.Controls

// A filled box with its own radius on each corner and an inner border: the
// rows of a section round only their group's outer corners. One scene-graph
// rectangle draws it wherever it can (equal radii; only the top or only the
// bottom pair rounded, as a taller rectangle clipped by the box); mixed
// radii get their corner patches, or a painted shape with a border, made
// only when a box first needs them.
Item {
    id: box
    property color color: "transparent"
    property color borderColor: "transparent"
    property real borderWidth: 0
    // Top left, top right, bottom right, bottom left: one value, so that a
    // change of shape is one change.
    property vector4d radii: Qt.vector4d(0, 0, 0, 0)
    readonly property real topLeftRadius: radii.x
    readonly property real topRightRadius: radii.y
    readonly property real bottomRightRadius: radii.z
    readonly property real bottomLeftRadius: radii.w

    readonly property bool _uniform: radii.x === radii.y && radii.x === radii.z && radii.x === radii.w
    readonly property bool _bordered: borderWidth > 0 && borderColor.a > 0
    readonly property real _max: Math.max(radii.x, radii.y, radii.z, radii.w)
    readonly property bool _topPair: radii.x === radii.y && radii.z === 0 && radii.w === 0
    readonly property bool _bottomPair: radii.z === radii.w && radii.x === 0 && radii.y === 0
    // In one expression, so that it changes once a change.
    readonly property string mode: _modeOf(radii, borderWidth > 0 && borderColor.a > 0)
    function _modeOf(r, bordered) {
        if (r.x === r.y && r.x === r.z && r.x === r.w) return "uniform"
        if (bordered) return "painted"
        const topPair = r.x === r.y && r.z === 0 && r.w === 0
        const bottomPair = r.z === r.w && r.x === 0 && r.y === 0
        return topPair || bottomPair ? "clipped" : "patched"
    }

    clip: mode === "clipped"

    // Uniform and patched: the shape with the largest radius (with equal
    // radii the whole box, border included). Clipped: taller by its radius
    // on the square side.
    Rectangle {
        id: fill
        readonly property bool clipped: box.mode === "clipped"
        readonly property real extra: clipped ? Math.min(box._max, Math.min(box.width, box.height)) : 0
        visible: box.mode !== "painted"
        z: -2
        y: clipped && box._bottomPair ? -extra : 0
        width: box.width
        height: box.height + extra
        radius: box._uniform ? box.topLeftRadius : clipped ? extra : Math.min(box._max, Math.min(box.width, box.height) / 2)
        color: box.color
        border.width: box._uniform && box._bordered ? box.borderWidth : 0
        border.color: box.borderColor
        // Square: no smoothing (the same pixels, and the software renderer fills it far faster).
        antialiasing: box._max > 0
    }

    property Item _shape: null
    function _shapeFor(mode) {
        const file = mode === "patched" ? "RoundedBoxPatches.qml" : mode === "painted" ? "RoundedBoxPainted.qml" : ""
        if (_shape && _shape.file === file)
            return
        if (_shape) {
            _shape.destroy()
            _shape = null
        }
        if (file)
            _shape = Qt.createComponent(file).createObject(box, { box: box, file: file, z: -1 })
    }
    onModeChanged: _shapeFor(mode)
    Component.onCompleted: _shapeFor(mode)
}
