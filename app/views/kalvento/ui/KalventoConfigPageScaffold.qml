import QtQuick
import Kalvento.Controls

// A settings page of titled sections: the header, the description, and the
// sections side by side from 880 pixels when there are two, else stacked.
Rectangle {
    id: page
    property string title
    property string description
    property list<Item> sections
    property real windowWidth: Window.width > 0 ? Window.width : width
    color: Theme.servicePage

    KalventoPageHeader {
        id: header
        width: parent.width
        eyebrow: "设置"
        title: page.title
        compact: page.windowWidth < 700
    }
    Flickable {
        id: body
        anchors { top: header.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        contentHeight: content.height + 8 + 32
        clip: true
        readonly property real side: width < 600 ? 16 : 32
        Column {
            id: content
            objectName: "configContent"
            y: 8
            width: Math.min(body.width - 2 * body.side, 1180)
            x: (body.width - width) / 2
            spacing: 20
            Text {
                width: parent.width
                text: page.description
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.45
                font: Theme.bodyMedium
                color: Theme.serviceMuted
            }
            Item {
                id: sectionBox
                objectName: "configSections"
                readonly property bool twoColumns: width >= 880 && page.sections.length === 2
                width: parent.width
                height: twoColumns ? Math.max(page.sections[0].height, page.sections[1].height) : stackedHeight
                property real stackedHeight: 0
                Component.onCompleted: layout()
                onWidthChanged: layout()
                onTwoColumnsChanged: layout()
                function layout() {
                    let y = 0
                    const colWidth = twoColumns ? (width - 18) / 2 : width
                    for (let i = 0; i < page.sections.length; ++i) {
                        const s = page.sections[i]
                        s.parent = sectionBox
                        s.width = colWidth
                        if (twoColumns) { s.x = i === 0 ? 0 : colWidth + 18; s.y = 0 }
                        else { s.x = 0; s.y = y; y += s.height + (i + 1 < page.sections.length ? 18 : 0) }
                    }
                    stackedHeight = y
                }
            }
        }
    }
}
