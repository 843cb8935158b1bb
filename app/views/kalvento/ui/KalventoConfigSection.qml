import QtQuick
import Kalvento.Controls

// One titled section card of a settings page: badge, title, subtitle, a
// divider, then the rows with indented dividers between them.
KalventoCard {
    id: section
    property string icon
    property string title
    property string subtitle
    default property alias rows: rowColumn.data
    radius: 18
    width: parent ? parent.width : 400
    implicitHeight: column.implicitHeight
    Column {
        id: column
        width: section.width
        Item {
            width: parent.width
            height: 16 + 42 + 14
            Rectangle {
                x: 18; y: 16
                width: 42; height: 42; radius: 13
                color: Theme.alpha(Theme.accent, Math.round(255 * 0.09))
                Icon { anchors.centerIn: parent; name: section.icon; size: 22; color: Theme.accent }
            }
            Column {
                x: 18 + 42 + 12
                width: parent.width - x - 18
                anchors.verticalCenter: parent.verticalCenter
                anchors.verticalCenterOffset: 1
                spacing: 3
                Text { width: parent.width; text: section.title; textFormat: Text.PlainText; font: Theme.font(16, Font.DemiBold); color: Theme.serviceText; elide: Text.ElideRight }
                Text { width: parent.width; text: section.subtitle; textFormat: Text.PlainText; font: Theme.bodySmall; color: Theme.serviceMuted; elide: Text.ElideRight }
            }
        }
        Rectangle { objectName: "sectionDivider"; width: parent.width; height: 1; color: Theme.serviceBorder }
        Column {
            id: rowColumn
            objectName: "sectionRows"
            width: parent.width
        }
    }
    // The dividers between rows, indented 68.
    Repeater {
        model: Math.max(0, rowColumn.children.length - 1)
        Rectangle {
            required property int index
            x: 68
            y: column.y + 16 + 42 + 14 + 1 + rowColumn.children[index].y + rowColumn.children[index].height
            width: section.width - 68
            height: 1
            color: Theme.dark ? "#344155" : "#D9E2F1"
        }
    }
}
