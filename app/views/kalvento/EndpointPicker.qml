import QtQuick
import Kalvento.Controls
import Kalvento.L10n

// The access-point dialog: automatic first, then one option per login root;
// answers an option number, or -1 when dismissed.
Rectangle {
    id: picker
    objectName: "kalvento-endpoint-dialog-barrier"
    property var options: []
    property int selected: 0
    signal chosen(int number)
    visible: false
    color: Qt.rgba(0, 0, 0, 0.38)
    function openWith(list, current) { options = list; selected = current; visible = true }
    function answer(n) { visible = false; chosen(n) }
    MouseArea { anchors.fill: parent; onClicked: picker.answer(-1) }
    KalventoCard {
        objectName: "kalvento-endpoint-dialog"
        anchors.centerIn: parent
        width: Math.min(360 + 48, picker.width - 32)
        height: Math.min(body.implicitHeight + 48, picker.height * 0.6 + 96)
        padding: 24
        radius: 22
        MouseArea { anchors.fill: parent }
        Column {
            id: body
            width: parent.width
            spacing: 12
            Item {
                width: parent.width
                height: 36
                Text { anchors.verticalCenter: parent.verticalCenter; text: L10n.clientAccessPointTitle; textFormat: Text.PlainText; font: Theme.font(20, Font.Bold); color: Theme.serviceText }
                IconButton {
                    objectName: "kalvento-endpoint-dismiss"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: "close"
                    iconSize: 20
                    iconColor: Theme.serviceMuted
                    Accessible.name: L10n.cancel
                    onClicked: picker.answer(-1)
                }
            }
            Text { width: parent.width; text: L10n.clientAccessPointDescription; textFormat: Text.PlainText; wrapMode: Text.Wrap; lineHeight: 1.6; font: Theme.font(13, Font.Normal); color: Theme.serviceMuted }
            Repeater {
                model: picker.options
                Rectangle {
                    id: option
                    required property int index
                    required property var modelData
                    readonly property bool isSelected: index === picker.selected
                    objectName: "kalvento-endpoint-option-" + index
                    width: body.width
                    height: 48
                    radius: 10
                    color: isSelected ? Theme.serviceNavigationIndicator : Theme.serviceField
                    border.width: 1
                    border.color: isSelected ? Theme.alpha(KalventoStyle.selection, 89) : Theme.serviceBorder
                    Row {
                        x: 14
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Icon { name: option.isSelected ? "check_circle" : "radio_button_unchecked"; size: 20; color: option.isSelected ? KalventoStyle.selection : Theme.serviceMuted }
                        Text { text: option.modelData; textFormat: Text.PlainText; font: Theme.font(14, option.isSelected ? Font.DemiBold : Font.Normal); color: option.isSelected ? KalventoStyle.selection : Theme.serviceText; anchors.verticalCenter: parent.verticalCenter }
                    }
                    MouseArea { anchors.fill: parent; onClicked: picker.answer(option.index) }
                }
            }
        }
    }
}
