import QtQuick
import Kalvento.Controls

// A row the owner has removed (`dismiss` true) animates away in 400 ms,
// sliding right while its height folds ("normal") or fading while it folds
// ("resize"), then calls `dismissed` once, if it still exists.
Item {
    id: box
    property bool dismiss: false
    property string effect: "normal"
    default property alias content: holder.data
    signal dismissed()
    readonly property bool running: _running
    readonly property int duration: 400
    property bool _running: false
    property real _t: 0
    property var _alive: ({ alive: true })

    // The legacy curve's shape: fast out, slow in.
    function _curve(t, a, b) {
        const u = Math.max(0, Math.min(1, (t - a) / (b - a)))
        return 1 - Math.pow(1 - u, 3)
    }
    readonly property real _slide: effect === "normal" ? _curve(_t, 0, 1) : 0
    readonly property real _fade: effect === "resize" ? 1 - _curve(_t, 0, 0.6) : 1
    readonly property real _size: 1 - (effect === "normal" ? _curve(_t, 0.3, 1) : _curve(_t, 0.2, 1))

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height * _size
    clip: true

    function start() {
        if (_running) return
        _running = true
        const token = _alive
        anim.onDone = () => {
            if (token.alive) {
                box._running = false
                box.dismissed()
            }
        }
        if (Theme.ms(duration) === 0) {
            _t = 1
            Qt.callLater(anim.onDone)
        } else {
            anim.restart()
        }
    }
    onDismissChanged: if (dismiss) start()
    Component.onCompleted: if (dismiss) start()
    Component.onDestruction: _alive.alive = false

    NumberAnimation {
        id: anim
        property var onDone: null
        target: box
        property: "_t"
        from: 0
        to: 1
        duration: Theme.ms(box.duration)
        onFinished: if (onDone) onDone()
    }

    Item {
        id: holder
        width: box.width
        height: childrenRect.height
        y: -(childrenRect.height * (1 - box._size)) / 2
        x: box._slide * box.width
        opacity: box._fade
    }
}
