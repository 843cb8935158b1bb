import QtQuick
import Kalvento.Controls

// A segmented picker with a thumb that springs to the chosen segment; pick by
// tapping a segment or by dragging the thumb. `segments` is [{value, label}]
// in order (left to right, mirrored right to left). The owner answers
// `select` by passing the value back as `selectedValue`.
Item {
    id: bar

    property var segments: []
    property var disabledValues: []
    property var selectedValue: undefined
    property color thumbColor: Theme.surface
    signal select(var value)

    property var highlighted: undefined
    property var pressedValue: undefined
    property var _startedOnSelected: undefined
    property bool _startedOnDisabled: false
    readonly property bool isThumbDragging: _startedOnSelected === true && !_startedOnDisabled
    readonly property bool rtl: LayoutMirroring.enabled
    readonly property int count: segments.length
    readonly property int highlightedIndex: _indexOf(highlighted)
    // The thumb now, in the bar's coordinates; null without one.
    readonly property var thumbRect: _thumbRect
    readonly property real thumbScale: _scale

    function _indexOf(v) {
        for (let i = 0; i < segments.length; ++i)
            if (segments[i].value === v) return i
        return -1
    }
    function _visual(i) { return rtl ? count - 1 - i : i }
    function isDisabled(v) { return disabledValues.indexOf(v) >= 0 }
    function valueAt(x) {
        if (count === 0) return undefined
        const visual = Geometry.segmentIndexForX(layout, x)
        return segments[rtl ? count - 1 - visual : visual].value
    }

    // ---- layout ----
    FontMetrics { id: metrics; font: Theme.font(13, 600) }
    readonly property var labelWidths: segments.map(s => metrics.advanceWidth(s.label))
    readonly property real labelHeight: metrics.height
    readonly property var naturalLayout: Geometry.layoutTabBar(labelWidths, labelHeight, 0, -1)
    readonly property var layout: width > 0 ? Geometry.layoutTabBar(labelWidths, labelHeight, width, width) : naturalLayout
    implicitWidth: naturalLayout.width
    implicitHeight: naturalLayout.height

    // ---- thumb motion: a spring run frame by frame ----
    property var _thumbRect: null
    property var _tweenFrom: null
    property var _tweenTo: null
    property real _progress: 1
    property real _scale: 1
    property real _scaleFrom: 1
    property real _scaleTo: 1

    function _target() {
        const i = highlightedIndex
        return i < 0 ? null : Geometry.thumbTarget(layout, _visual(i))
    }
    function _changeHighlight(v) {
        if (v === highlighted) return
        const from = _thumbRect ? Geometry.moveThumbRectInBound(layout, _thumbRect) : null
        highlighted = v
        const to = _target()
        if (!to) { _thumbRect = null; thumbMotion.stop(); return }
        if (!from || Theme.motionScale === 0) {
            _thumbRect = to
            thumbMotion.stop()
            _progress = 1
            return
        }
        _tweenFrom = from
        _tweenTo = to
        _progress = 0
        thumbMotion.restart()
    }
    function _placeThumb() {
        const to = _target()
        if (!to) { _thumbRect = null; return }
        if (!thumbMotion.running) { _thumbRect = to; return }
        // The target moved mid-flight (a resize): continue towards it.
        if (_tweenTo && (to.x !== _tweenTo.x || to.width !== _tweenTo.width)) {
            _tweenFrom = _thumbRect
            _tweenTo = to
            thumbMotion.restart()
        }
    }
    onLayoutChanged: _placeThumb()
    onRtlChanged: _placeThumb()

    FrameAnimation {
        id: thumbMotion
        onTriggered: {
            const t = elapsedTime / Math.max(0.0001, Theme.motionScale)
            bar._progress = Geometry.springDone(t) ? 1 : Geometry.spring(t)
            bar._thumbRect = Geometry.lerpRect(bar._tweenFrom, bar._tweenTo, bar._progress)
            if (bar._progress >= 1) stop()
        }
    }
    function _playThumbScale(expanding) {
        _scaleFrom = _scale
        _scaleTo = expanding ? 1 : 0.95
        if (Theme.motionScale === 0) { _scale = _scaleTo; return }
        scaleMotion.restart()
    }
    FrameAnimation {
        id: scaleMotion
        onTriggered: {
            const t = elapsedTime / Math.max(0.0001, Theme.motionScale)
            const p = Geometry.springDone(t) ? 1 : Geometry.spring(t)
            bar._scale = bar._scaleFrom + (bar._scaleTo - bar._scaleFrom) * p
            if (p >= 1) stop()
        }
    }

    onSelectedValueChanged: if (!isThumbDragging && selectedValue !== highlighted) _changeHighlight(selectedValue)
    Component.onCompleted: {
        highlighted = selectedValue
        _thumbRect = _target()
    }

    // ---- drawing: clip, separators (gaps), thumb, segments ----
    Item {
        anchors.fill: parent
        clip: true

        Item {
            id: thumb
            objectName: "thumb"
            visible: !!bar._thumbRect
            readonly property var scaled: bar._thumbRect
                ? Geometry.scaleThumb(bar._thumbRect, bar._scale, bar._visual(bar.highlightedIndex), bar.count) : null
            x: scaled ? scaled.x : 0
            y: scaled ? scaled.y : 0
            width: scaled ? scaled.width : 0
            height: scaled ? scaled.height : 0
            Rectangle {
                anchors.fill: parent
                anchors.margins: -0.5
                radius: 8.5
                color: "#0a000000"
            }
            Rectangle {
                anchors.fill: parent
                radius: 8
                color: bar.thumbColor
            }
        }

        Repeater {
            model: bar.count
            Item {
                id: segment
                required property int index
                readonly property var entry: bar.segments[index]
                readonly property int visual: bar._visual(index)
                readonly property var box: bar.layout.segments[visual] || Qt.rect(0, 0, 0, 0)
                readonly property bool highlighted: entry.value === bar.highlighted
                readonly property bool pressed: entry.value === bar.pressedValue
                readonly property bool enabled_: !bar.isDisabled(entry.value)
                // leftmost, rightmost, inbetween: where its scale is anchored.
                readonly property string location: visual === 0 ? "leftmost" : visual === bar.count - 1 ? "rightmost" : "inbetween"
                objectName: "segment:" + index
                x: box.x
                y: box.y
                width: box.width
                height: box.height

                Accessible.role: Accessible.Button
                Accessible.name: entry.label
                Accessible.selected: entry.value === bar.selectedValue
                Accessible.onPressAction: if (enabled_) bar.select(entry.value)

                Text {
                    objectName: "segmentLabel"
                    anchors.centerIn: parent
                    text: segment.entry.label
                    textFormat: Text.PlainText
                    font: Theme.font(13, segment.highlighted ? 600 : 500)
                    color: segment.enabled_ ? Theme.onSurface : "#737a7a7a"
                    opacity: segment.pressed && !segment.highlighted && segment.enabled_ ? 0.2 : 1
                    Behavior on opacity { NumberAnimation { duration: Theme.ms(470); easing.type: Easing.InOutQuad } }
                    scale: segment.pressed && segment.highlighted && segment.enabled_ && bar.isThumbDragging ? 0.95 : 1
                    Behavior on scale { NumberAnimation { duration: Theme.ms(300); easing.type: Easing.OutCubic } }
                    transformOrigin: segment.location === "leftmost" ? Item.Left
                                   : segment.location === "rightmost" ? Item.Right : Item.Center
                }
            }
        }
    }

    // ---- gestures ----
    MouseArea {
        id: input
        anchors.fill: parent
        property bool dragging: false
        property real downX: 0
        property real downY: 0
        function tooFar(mx, my) {
            const dx = mx < 0 ? -mx : mx > width ? mx - width : 0
            const dy = my < 0 ? -my : my > height ? my - height : 0
            return dx * dx + dy * dy > 2500
        }
        onPressed: mouse => {
            dragging = false
            downX = mouse.x
            downY = mouse.y
            const v = bar.valueAt(mouse.x)
            bar._startedOnSelected = v === bar.highlighted
            bar._startedOnDisabled = bar.isDisabled(v)
            if (bar._startedOnDisabled) return
            bar.pressedValue = v
            if (bar.isThumbDragging) bar._playThumbScale(false)
        }
        onPositionChanged: mouse => {
            if (!dragging && Math.max(Math.abs(mouse.x - downX), Math.abs(mouse.y - downY)) >= Qt.styleHints.startDragDistance) dragging = true
            if (!dragging || bar._startedOnDisabled) return
            const v = bar.valueAt(mouse.x)
            if (bar.isDisabled(v)) return
            if (bar.isThumbDragging) {
                bar.pressedValue = v
                bar._changeHighlight(v)
            } else {
                bar.pressedValue = tooFar(mouse.x, mouse.y) ? undefined : v
            }
        }
        onReleased: mouse => {
            if (bar.isThumbDragging) {
                bar._playThumbScale(true)
                if (bar.highlighted !== bar.selectedValue) bar.select(bar.highlighted)
            } else if (dragging) {
                if (bar.pressedValue !== undefined) {
                    bar._changeHighlight(bar.pressedValue)
                    if (bar.highlighted !== bar.selectedValue) bar.select(bar.highlighted)
                }
            } else if (!bar._startedOnDisabled) {
                const v = bar.valueAt(mouse.x)
                if (v !== bar.selectedValue && !bar.isDisabled(v)) bar.select(v)
            }
            bar.pressedValue = undefined
            bar._startedOnSelected = undefined
            bar._startedOnDisabled = false
            dragging = false
        }
        onCanceled: {
            if (bar.isThumbDragging) bar._playThumbScale(true)
            bar.pressedValue = undefined
            bar._startedOnSelected = undefined
            bar._startedOnDisabled = false
            dragging = false
        }
    }
}
