import QtQuick
import Kalvento.Controls

// The card surface of tiles, option cards and the more-actions button: its
// content in a column, under an optional header.
CardSurface {
    id: card

    property real padding: 0
    // {label: text, iconName: glyph or empty}: a header above the content.
    property var info: null
    default property alias content: contentColumn.data

    implicitWidth: contentColumn.implicitWidth + 2 * padding
    implicitHeight: contentColumn.implicitHeight + 2 * padding

    Column {
        id: contentColumn
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        Loader {
            active: !!card.info
            visible: active
            width: parent.width
            sourceComponent: InfoHeader {
                width: contentColumn.width
                info: card.info
                bottomPaddingOverride: 0
            }
        }
    }
}
