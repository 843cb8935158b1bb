import QtQuick
import Kalvento.Controls

// Keeps a list at its end while `enable` is on: new data scrolls it there in
// 200 ms; a user scroll reports `cancelToEnd` (the owner turns following
// off), except during the scroll that switching following on starts.
Item {
    id: box
    property Flickable controller: null
    property var dataSource: []
    property bool enable: false
    signal cancelToEnd()
    readonly property int duration: 200
    property bool _fast: false
    property var _last: []
    property bool _wasEnabled: false

    function _equal(a, b) {
        if (!a || !b || a.length !== b.length) return false
        for (let i = 0; i < a.length; ++i)
            if (a[i] !== b[i]) return false
        return true
    }
    function tryToEnd() {
        Qt.callLater(() => {
            const f = box.controller
            if (!f) return
            const end = Math.max(0, f.contentHeight - f.height + f.bottomMargin) + f.originY
            if (f.contentY === end) return
            scroll.to = end
            scroll.duration = Theme.ms(box.duration)
            scroll.restart()
        })
    }
    onEnableChanged: {
        if (enable && !_wasEnabled) {
            _fast = true
            tryToEnd()
        }
        _wasEnabled = enable
    }
    onDataSourceChanged: {
        if (enable && !_equal(dataSource, _last)) tryToEnd()
        _last = dataSource ? dataSource.slice() : []
    }
    Component.onCompleted: {
        _wasEnabled = enable
        _last = dataSource ? dataSource.slice() : []
    }

    NumberAnimation {
        id: scroll
        target: box.controller
        property: "contentY"
        easing.type: Easing.OutCubic
        onFinished: box._fast = false
        onStopped: box._fast = false
    }
    Connections {
        target: box.controller
        function onMovementStarted() { if (!box._fast) box.cancelToEnd() }
    }
}
