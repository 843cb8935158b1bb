import QtQuick
import Kalvento.Controls

// A decorated row with a round check box; while a selection is in progress
// a press toggles the selection instead of the row's own action.
DecorationListItem {
    id: row
    property bool isSelecting: false
    signal selected()
    signal activated()

    rightPadding: 0
    onClicked: isSelecting ? selected() : activated()
    trailing: Component {
        CommonCheckBox {
            objectName: "rowCheck"
            value: row.isSelected
            onChangedTo: row.selected()
        }
    }
}
