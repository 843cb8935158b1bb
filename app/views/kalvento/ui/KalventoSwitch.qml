import QtQuick
import QtQuick.Templates as T
import Kalvento.Controls

// The service switch; without `onToggledTo` set it is drawn disabled.
T.Switch {
    id: control
    property var onToggledTo: null
    enabled: onToggledTo !== null
    implicitWidth: 52
    implicitHeight: 32
    onToggled: if (onToggledTo) onToggledTo(checked)
    readonly property color trackColor: checked ? Theme.accent : (Theme.dark ? "#243249" : "#E2E9F5")
    readonly property color outlineColor: checked ? Theme.accent : (Theme.dark ? "#465773" : "#B7C4D8")
    readonly property color thumbColor: checked ? "#FFFFFF" : (Theme.dark ? "#A8B5C8" : "#7F8DA3")
    opacity: enabled ? 1 : 0.38
    indicator: Rectangle {
        objectName: "track"
        anchors.fill: parent
        radius: height / 2
        color: control.trackColor
        border.width: 1
        border.color: control.outlineColor
        Rectangle {
            objectName: "thumb"
            width: control.checked ? 24 : 16
            height: width
            radius: width / 2
            anchors.verticalCenter: parent.verticalCenter
            x: control.checked ? parent.width - width - 4 : 8
            color: control.thumbColor
        }
    }
}
