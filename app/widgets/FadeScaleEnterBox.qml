import QtQuick
import Kalvento.Controls

// Plays its entry once when first shown: fades in over the first 30 % and
// grows from 0.7 to 1 over 300 ms. A later child does not replay it.
Item {
    id: box
    default property alias content: holder.data
    readonly property int duration: 300
    property real progress: 0
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.fill: parent
        opacity: Math.min(1, box.progress / 0.3)
        scale: 0.7 + 0.3 * (1 - Math.pow(1 - box.progress, 3))
    }
    NumberAnimation {
        id: entry
        target: box
        property: "progress"
        from: 0; to: 1
        duration: Theme.ms(box.duration)
        easing.type: Easing.InOutQuad
    }
    Component.onCompleted: {
        if (Theme.ms(duration) === 0)
            progress = 1
        else
            entry.start()
    }
}
