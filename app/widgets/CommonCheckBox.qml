import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T

// A round check box showing `value` (undefined: mixed); a click reports the
// new value through `changedTo` and the owner passes it back. Without an
// owner's handler (`interactive` false) it is disabled.
T.CheckBox {
    id: box
    property var value: false
    property bool interactive: true
    signal changedTo(bool value)

    enabled: interactive
    tristate: value === undefined || value === null
    checkState: tristate ? Qt.PartiallyChecked : (value ? Qt.Checked : Qt.Unchecked)
    nextCheckState: function () { return checkState }
    onClicked: changedTo(!(value === true))
    implicitWidth: 40
    implicitHeight: 40
    padding: 10
    indicator: Rectangle {
        x: (box.width - width) / 2
        y: (box.height - height) / 2
        width: 20
        height: 20
        radius: 10
        color: box.checkState === Qt.Checked ? Theme.primary : "transparent"
        border.width: box.checkState === Qt.Checked ? 0 : 2
        border.color: box.enabled ? Theme.onSurfaceVariant : Theme.alpha(Theme.onSurface, 97)
        Icon {
            anchors.centerIn: parent
            visible: box.checkState !== Qt.Unchecked
            name: box.checkState === Qt.Checked ? "check" : "remove"
            size: 16
            color: box.checkState === Qt.Checked ? Theme.onPrimary : Theme.onSurfaceVariant
        }
    }
}
