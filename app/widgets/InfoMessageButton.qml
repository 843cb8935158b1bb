import QtQuick
import Kalvento.Controls
import Kalvento.L10n

// A small error-coloured info icon beside an entry with a problem; pressing
// it shows the explanation.
IconButton {
    id: button
    property string message
    objectName: "infoMessage"
    iconName: "info"
    compact: true
    iconColor: Theme.error
    Component {
        id: messageDialog
        CommonDialog {
            id: d
            Text {
                width: parent.width
                text: button.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyMedium
                color: Theme.serviceText
            }
            actions: [TextButton { objectName: "confirm"; text: L10n.confirm; accent: Theme.accent; onClicked: d.close() }]
        }
    }
    onClicked: Dialogs.show(messageDialog, {}, button)
}
