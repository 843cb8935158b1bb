import QtQuick
import Kalvento.Controls

// A titled group of rows: the header when there are rows, then each row told
// its place (one row: start and end; else start, middle..., end).
Column {
    id: section
    property string title
    property list<Component> rows

    ListHeader {
        visible: section.rows.length > 0
        width: section.width
        title: section.title
    }
    Repeater {
        model: section.rows.length
        ItemPositionProvider {
            required property int index
            width: section.width
            position: Geometry.sectionPosition(index, section.rows.length)
            Loader {
                width: parent.width
                sourceComponent: section.rows[index]
            }
        }
    }
}
