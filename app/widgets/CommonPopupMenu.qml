import QtQuick
import Kalvento.Controls

// The standard menu panel of a popup. `items`: [{label, onPressed, iconName,
// danger, subItems}]; an entry without action or sub-items is disabled. A
// leaf closes the popup before its action runs; an entry with sub-items
// shows them with a back arrow and its label.
Rectangle {
    id: menu
    property var items: []
    property Item popupBox: null
    property var _subItems: []
    property string _subTitle
    property bool showSub: false

    implicitWidth: Math.max(main.implicitWidth, sub.implicitWidth)
    implicitHeight: showSub ? sub.implicitHeight : main.implicitHeight
    radius: 14
    color: Theme.surfaceContainer
    clip: true

    function _press(entry) {
        if (entry.subItems && entry.subItems.length > 0) {
            _subItems = entry.subItems
            _subTitle = entry.label
            showSub = true
            return
        }
        if (!entry.onPressed) return
        const box = popupBox || menu.parent && menu.parent.popupBox
        if (box) box.close()
        entry.onPressed()
    }

    component Entry: Rectangle {
        id: entryItem
        required property var modelData
        required property int index
        readonly property bool hasAction: !!modelData.onPressed || (!!modelData.subItems && modelData.subItems.length > 0)
        readonly property color fg: modelData.danger ? Theme.onError : Theme.onSurface
        objectName: "menuItem:" + modelData.label
        implicitWidth: Math.max(200, 16 + row.implicitWidth + 64)
        implicitHeight: row.implicitHeight + 32
        width: parent ? parent.width : implicitWidth
        color: modelData.danger ? Theme.error : "transparent"
        enabled: hasAction
        Row {
            id: row
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 16
            Icon {
                visible: !!entryItem.modelData.iconName
                name: entryItem.modelData.iconName || ""
                size: 19
                color: entryItem.fg
                opacity: entryItem.hasAction ? 1 : 0.3
            }
            Text {
                text: entryItem.modelData.label
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.font(15, Font.Normal)
                color: entryItem.fg
                opacity: entryItem.hasAction ? 1 : 0.3
            }
        }
        Rectangle {
            visible: entryItem.index < (entryItem.parent ? entryItem.parent.count - 1 : 0)
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: 1
            color: Theme.outlineVariant
        }
        TapHandler { onTapped: menu._press(entryItem.modelData) }
    }

    Column {
        id: main
        objectName: "mainEntries"
        visible: !menu.showSub
        width: menu.width
        property int count: menu.items.length
        Repeater { model: menu.items; Entry {} }
    }
    Column {
        id: sub
        objectName: "subEntries"
        visible: menu.showSub
        width: menu.width
        property int count: menu._subItems.length
        Row {
            leftPadding: 8
            topPadding: 6
            bottomPadding: 2
            spacing: 4
            IconButton {
                objectName: "subBack"
                iconName: "arrow_back"
                iconSize: 18
                implicitWidth: 34
                implicitHeight: 34
                iconColor: Theme.alpha(Theme.onSurfaceVariant, 204)
                onClicked: menu.showSub = false
            }
            Text {
                objectName: "subTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: menu._subTitle
                textFormat: Text.PlainText
                font: Theme.bodySmall
                color: Theme.alpha(Theme.onSurfaceVariant, 204)
            }
        }
        Repeater { model: menu._subItems; Entry {} }
    }
}
