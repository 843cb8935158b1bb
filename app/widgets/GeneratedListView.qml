import QtQuick
import Kalvento.Controls

// A lazily built vertical list of exactly the given rows, 16 pixels of room
// below the last. With `sectioned` the rows form one section first (dividers
// between them, a header when `sectionTitle` is given).
ListView {
    id: list
    property list<Component> rows
    property bool sectioned: false
    property var sectionTitle: null
    property bool isFirst: false

    bottomMargin: 16
    boundsBehavior: Flickable.StopAtBounds
    clip: true
    model: sectioned ? Geometry.generateSection(rows.length, sectionTitle !== null && sectionTitle !== undefined)
                     : rows.length
    delegate: SectionPart {
        required property var modelData
        required property int index
        width: ListView.view.width
        entry: list.sectioned ? modelData : { kind: "row", index: index }
        rows: list.rows
        title: list.sectionTitle
        isFirst: list.isFirst
    }
}
