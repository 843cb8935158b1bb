import QtQuick
import Kalvento.Controls

// An empty list's state: a themed drawing on a star backdrop and a label,
// centred a quarter of the free height above the middle.
Item {
    id: status
    property string label
    // "log", "data", "script", "rule" or "connection".
    property string illustration: "data"

    // points, inner radius ratio, point rounding, valley rounding, rotation, fill
    readonly property var _stars: ({
        log: [5, 0.8, 0.7, 0.1, 0, Theme.primaryContainer],
        data: [3, 1.0, 0.3, 0.5, 0, Theme.secondaryContainer],
        script: [3, 0.6, 0.6, 0.2, 0, Theme.secondaryContainer],
        rule: [7, 0.3, 0.9, 0.1, 0, Theme.secondaryContainer],
        connection: [4, 0.1, 1.0, 0.0, 0.7853981633974483, Theme.secondaryContainer]
    })
    readonly property var _star: _stars[illustration] || _stars.data

    Column {
        id: group
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.max(0, (status.height - height) / 2 - (status.height - height) / 4)
        spacing: 16
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 200
            height: 200
            StarShape {
                anchors.fill: parent
                points: status._star[0]
                innerRadius: status._star[1]
                rounding: status._star[2]
                valleyRounding: status._star[3]
                starRotation: status._star[4]
                color: status._star[5]
            }
            ThemedSvg {
                objectName: "illustration"
                anchors.fill: parent
                source: ":/qt/qml/Kalvento/Controls/assets/empty/" + status.illustration + ".svg"
                secondaryContainer: Theme.secondaryContainer
                primary: Theme.primary
                surface: Theme.surface
                outlineVariant: Theme.outlineVariant
            }
        }
        Text {
            objectName: "nullLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: status.label
            textFormat: Text.PlainText
            font: Theme.font(Theme.titleMedium.pixelSize, Font.Bold)
            color: Theme.alpha(Theme.onSurface, 204)
        }
    }
}
