import QtQuick
import Kalvento.Controls

// A turning three-quarter ring in one colour.
Item {
    id: spinner
    property color color: Theme.accent
    property real stroke: 2
    implicitWidth: 18
    implicitHeight: 18
    // The ring is made when the spinner is first shown: most spinners are
    // made hidden with their page (every button has one) and never turn.
    property bool _made: false
    onVisibleChanged: if (visible) _made = true
    Component.onCompleted: if (visible) _made = true
    Loader {
        id: ring
        anchors.fill: parent
        active: spinner._made
        sourceComponent: Canvas {
            objectName: "kalvento-spinner-ring"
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
            // Turned by the GUI thread, not by an animator on the render
            // thread: while the GUI thread builds a page (the home shell once
            // a sign-in answers) no frames of the ring are made, which under
            // a software renderer would take the cores that page needs.
            NumberAnimation on rotation {
                from: 0; to: 360; duration: 900; loops: Animation.Infinite
                running: spinner.visible && Theme.motionScale > 0
            }
        }
    }
    onColorChanged: if (ring.item) ring.item.requestPaint()
}
