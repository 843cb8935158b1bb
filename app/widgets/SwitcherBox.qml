import QtQuick
import Kalvento.Controls

// Shows `child`; when `childKey` changes, the old content animates out while
// the new one animates in over 300 ms, stacked and aligned. `kind`: "fade",
// "fadeThrough" or "fadeRotationScale".
Item {
    id: box
    property Component child: null
    property var childKey: undefined
    property string kind: "fade"
    // Horizontal placement of the children: Qt.AlignLeft, Qt.AlignHCenter, Qt.AlignRight.
    property int alignment: Qt.AlignHCenter
    readonly property int duration: 300
    readonly property Item current: (_front ? a : b).item
    property bool _front: true
    property bool _started: false

    implicitWidth: Math.max(a.implicitWidth, b.implicitWidth)
    implicitHeight: (_front ? a : b).implicitHeight

    function _x(l) {
        return alignment === Qt.AlignLeft ? 0 : alignment === Qt.AlignRight ? width - l.width : (width - l.width) / 2
    }
    function _swap() {
        const incoming = _front ? b : a
        const outgoing = _front ? a : b
        incoming.sourceComponent = child
        incoming.progress = 0
        outgoing.progress = 1
        _front = !_front
        if (Theme.ms(duration) === 0) {
            incoming.progress = 1
            outgoing.sourceComponent = null
            return
        }
        inAnim.target = incoming
        outAnim.target = outgoing
        swap.restart()
    }
    onChildKeyChanged: if (_started) _swap()
    onChildChanged: if (_started && childKey === undefined) _swap()
    Component.onCompleted: {
        a.sourceComponent = child
        a.progress = 1
        _started = true
    }

    function _opacity(p, entering) {
        if (kind === "fadeRotationScale") return 0.6 + 0.4 * p
        if (kind === "fadeThrough") return entering ? Math.max(0, (p - 0.35) / 0.65) : Math.max(0, 1 - (1 - p) / 0.35)
        return p
    }
    function _scale(p, entering) {
        if (kind === "fadeRotationScale") return p
        return kind === "fadeThrough" && entering ? 0.92 + 0.08 * p : 1
    }
    function _rotation(p) { return kind === "fadeRotationScale" ? (0.8 + 0.2 * p) * 360 - 360 : 0 }

    Loader {
        id: a
        property real progress: 0
        readonly property bool entering: box._front
        x: box._x(a)
        z: entering ? 1 : 0
        enabled: entering
        visible: progress > 0
        opacity: box._opacity(progress, entering)
        scale: box._scale(progress, entering)
        rotation: box._rotation(progress)
    }
    Loader {
        id: b
        property real progress: 0
        readonly property bool entering: !box._front
        x: box._x(b)
        z: entering ? 1 : 0
        enabled: entering
        visible: progress > 0
        opacity: box._opacity(progress, entering)
        scale: box._scale(progress, entering)
        rotation: box._rotation(progress)
    }

    ParallelAnimation {
        id: swap
        NumberAnimation {
            id: inAnim
            property: "progress"; from: 0; to: 1; duration: Theme.ms(box.duration)
            easing.type: box.kind === "fadeRotationScale" ? Easing.OutBack : Easing.OutCubic
        }
        NumberAnimation {
            id: outAnim
            property: "progress"; from: 1; to: 0; duration: Theme.ms(box.duration)
            easing.type: box.kind === "fadeRotationScale" ? Easing.InBack : Easing.InCubic
        }
        onFinished: {
            const outgoing = box._front ? b : a
            outgoing.sourceComponent = null
        }
    }
}
