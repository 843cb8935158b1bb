import QtQuick
import Kalvento.Controls

// The busy indicator: a star turning once every 3 s whose points pulse
// between 3 and 9 every second. Its size is the smaller bounded side, 32
// when neither is bounded (no size given).
Item {
    id: loading
    readonly property real side: width > 0 && height > 0 ? Math.min(width, height)
                               : width > 0 ? width : height > 0 ? height : 32
    implicitWidth: 32
    implicitHeight: 32
    property real _points: 3

    StarShape {
        id: star
        objectName: "star"
        anchors.centerIn: parent
        width: loading.side
        height: loading.side
        points: loading._points
        innerRadius: 0.8
        rounding: 0.5
        valleyRounding: 0.1
        color: Theme.primary
        RotationAnimation on rotation {
            from: 0; to: 360; duration: 3000; loops: Animation.Infinite
            running: loading.visible && Theme.motionScale > 0
        }
    }
    SequentialAnimation on _points {
        loops: Animation.Infinite
        running: loading.visible && Theme.motionScale > 0
        NumberAnimation { from: 3; to: 9; duration: 1000; easing.type: Easing.InOutQuad }
        NumberAnimation { from: 9; to: 3; duration: 1000; easing.type: Easing.InOutQuad }
    }
}
