import QtQuick
import Kalvento.Controls

// Content that rebuilds every `interval` ms (texts such as "3 minutes ago"):
// children read `tick`. The period is the one at start; disposal stops it.
Item {
    id: builder
    property int interval: 60000
    property int tick: 0
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
    Timer {
        id: timer
        repeat: true
        onTriggered: builder.tick += 1
    }
    Component.onCompleted: {
        timer.interval = Math.max(1, interval)
        timer.start()
    }
}
