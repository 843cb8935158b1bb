import QtQuick
import Kalvento.Controls

// Arcs in proportion to `values` in `colors`, morphing over `duration` ms.
Item {
    id: chart
    property var values: []
    property var colors: []
    property int duration: 300
    readonly property alias canvas: canvas
    DonutChartCanvas {
        id: canvas
        anchors.fill: parent
        colors: chart.colors
        strokeWidth: Theme.ap(10)
    }
    onValuesChanged: {
        canvas.values = values
        anim.stop()
        if (Theme.ms(duration) > 0) {
            canvas.progress = 0
            anim.start()
        } else {
            canvas.progress = 1
        }
    }
    NumberAnimation { id: anim; target: canvas; property: "progress"; from: 0; to: 1; duration: Theme.ms(chart.duration) }
    Component.onCompleted: { canvas.values = values; canvas.progress = 1 }
}
