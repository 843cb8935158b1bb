import QtQuick
import Kalvento.Controls

// A turning three-quarter ring in one colour.
Item {
    id: spinner
    property color color: Theme.accent
    property real stroke: 2
    implicitWidth: 18
    implicitHeight: 18
    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.strokeStyle = spinner.color
            ctx.lineWidth = spinner.stroke
            ctx.lineCap = "round"
            ctx.beginPath()
            const r = Math.min(width, height) / 2 - spinner.stroke
            ctx.arc(width / 2, height / 2, Math.max(1, r), 0, Math.PI * 1.5)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            from: 0; to: 360; duration: 900; loops: Animation.Infinite
            running: spinner.visible && Theme.motionScale > 0
        }
    }
    onColorChanged: canvas.requestPaint()
}
