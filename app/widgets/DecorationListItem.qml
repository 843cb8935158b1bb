import QtQuick
import Kalvento.Controls

// A row drawn as a filled card whose corners follow its place in the group
// (the nearest ItemPositionProvider; none: square), with a divider below
// unless it ends the group, is invalid or is the dragged copy.
CommonCard {
    id: row

    property string title
    property string subtitle
    property Component leading: null
    property Component trailing: null
    property real horizontalTitleGap: 16
    property real leftPadding: 16
    property real rightPadding: 16
    property real minVerticalPadding: 6
    property bool invalid: false

    readonly property string position: _provider ? _provider.position : "none"
    readonly property bool dragged: !!_decorator
    readonly property bool hasDivider: !invalid && !dragged && position !== "end" && position !== "startAndEnd"
    property Item _provider: null
    property Item _decorator: null

    function _lookUp() {
        let provider = null, decorator = null
        for (let p = row.parent; p; p = p.parent) {
            if (!provider && p.itemPositionProvider === true) provider = p
            if (!decorator && p.proxyDecorated === true) decorator = p
        }
        _provider = provider
        _decorator = decorator
    }
    Component.onCompleted: _lookUp()
    onParentChanged: _lookUp()

    type: "filled"
    isError: invalid
    outlined: !dragged
    pressable: pressableRow && !dragged
    property bool pressableRow: true
    readonly property bool _top: position === "start" || position === "startAndEnd"
    readonly property bool _bottom: position === "end" || position === "startAndEnd"
    corners: ({ topLeft: _top ? 24 : 0, topRight: _top ? 24 : 0, bottomLeft: _bottom ? 24 : 0, bottomRight: _bottom ? 24 : 0 })

    implicitHeight: Math.max(54, tile.implicitHeight + 2 * minVerticalPadding)

    Item {
        width: row.width
        height: row.height
        Row {
            id: tile
            x: row.leftPadding
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - row.leftPadding - row.rightPadding
            spacing: 0
            Loader {
                id: leadingLoader
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: row.leading
            }
            Item { width: leadingLoader.item ? row.horizontalTitleGap : 0; height: 1 }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: tile.width - leadingLoader.width - (leadingLoader.item ? row.horizontalTitleGap : 0) - trailingLoader.width
                Text {
                    objectName: "rowTitle"
                    width: parent.width
                    text: row.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: Theme.bodyLarge
                    color: row.foregroundColor === Theme.error ? Theme.error : Theme.onSurface
                }
                Text {
                    objectName: "rowSubtitle"
                    visible: row.subtitle.length > 0
                    width: parent.width
                    text: row.subtitle
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: Theme.bodyMedium
                    color: row.foregroundColor
                }
            }
            Loader {
                id: trailingLoader
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: row.trailing
            }
        }
        Rectangle {
            objectName: "divider"
            visible: row.hasDivider
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom; leftMargin: 14; rightMargin: 14 }
            height: 1
            color: Theme.outlineVariant
        }
    }
}
