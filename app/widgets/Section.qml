import QtQuick
import Kalvento.Controls

// A group of rows: a header when titled (and not empty), then the rows with
// a zero-height divider between neighbours. `isFirst` brings the header up
// to 8 pixels from the top.
Column {
    id: section
    property var title: null
    property bool isFirst: false
    property list<Component> rows
    readonly property var entries: Geometry.generateSection(rows.length, title !== null && title !== undefined)

    Repeater {
        model: section.entries
        SectionPart {
            required property var modelData
            width: section.width
            entry: modelData
            rows: section.rows
            title: section.title
            isFirst: section.isFirst
        }
    }
}
