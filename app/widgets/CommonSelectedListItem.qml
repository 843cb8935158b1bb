import QtQuick
import Kalvento.Controls

// A selectable row of its own: a filled card (radius 18) 16 pixels in from
// the sides and 4 from its neighbours, its title beside a round check box.
// A press on the card is the row's action; the check box toggles the selection.
Item {
    id: item
    property bool isSelected: false
    property string title
    signal selected()
    signal activated()

    FontMetrics { id: bodyMedium; font: Theme.bodyMedium }
    readonly property real minTileHeight: bodyMedium.height + 32

    implicitWidth: 320
    implicitHeight: card.height + 8

    CommonCard {
        id: card
        objectName: "selectedCard"
        x: 16
        y: 4
        width: item.width - 32
        height: Math.max(item.minTileHeight, label.implicitHeight + 24)
        type: "filled"
        radius: 18
        isSelected: item.isSelected
        pressable: true
        onClicked: item.activated()

        Item {
            width: card.width
            height: card.height
            Text {
                id: label
                objectName: "rowTitle"
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 32 - check.width - 16
                text: item.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.bodyLarge
                color: Theme.onSurface
            }
            Item {
                id: check
                anchors { right: parent.right; rightMargin: 16; verticalCenter: parent.verticalCenter }
                width: 24
                height: 24
                CommonCheckBox {
                    objectName: "rowCheck"
                    anchors.centerIn: parent
                    value: item.isSelected
                    onChangedTo: item.selected()
                }
            }
        }
    }
}
