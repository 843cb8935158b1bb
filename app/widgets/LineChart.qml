import QtQuick
import Kalvento.Controls

// The smoothed line of `points` ([{x, y}]); a new list moves over `duration` ms.
Item {
    id: chart
    property var points: []
    property color color: Theme.primary
    property int duration: 0
    readonly property alias canvas: canvas
    LineChartCanvas {
        id: canvas
        anchors.fill: parent
        color: chart.color
    }
    onPointsChanged: {
        canvas.points = points
        anim.stop()
        if (Theme.ms(duration) > 0) {
            canvas.progress = 0
            anim.start()
        } else {
            canvas.progress = 1
        }
    }
    NumberAnimation { id: anim; target: canvas; property: "progress"; from: 0; to: 1; duration: Theme.ms(chart.duration) }
    Component.onCompleted: { canvas.points = points; canvas.progress = 1 }
}
