import QtQuick
import Kalvento.Controls

// One entry of a section (Geometry.generateSection): its header, a row, or
// the zero-height divider between two rows.
Loader {
    id: part
    property var entry: ({ kind: "row", index: 0 })
    property var rows: []
    property var title: null
    property bool isFirst: false
    readonly property real _f: Math.min(Theme.textScale, 1)

    sourceComponent: entry.kind === "header" ? header : entry.kind === "divider" ? divider : rows[entry.index]

    Component {
        id: header
        ListHeader {
            width: part.width
            title: part.title
            // The first section's header sits 8 from the top, scaled with the text.
            padding: ({ left: 16 * part._f, top: part.isFirst ? Theme.ap(8) : 24 * part._f,
                        right: 8 * part._f, bottom: 8 * part._f })
        }
    }
    Component {
        id: divider
        Item {
            objectName: "sectionDivider"
            width: part.width
            height: 0
            Rectangle { width: parent.width; height: 1; color: Theme.outlineVariant }
        }
    }
}
