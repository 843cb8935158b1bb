import QtQuick
import QtQuick.Templates as T
import Kalvento.Controls
import Kalvento.Service

// The service's nodes: the current node card, the count with the test-all
// button, and a grid of node cards (3 columns from 900, 2 from 640).
Item {
    id: list
    objectName: "kalvento-nodes-list"
    property real sideMargin: 32
    readonly property alias model: nodes
    readonly property alias grid: grid
    readonly property int columns: nodes.columnsFor(width)

    KalventoNodesListModel { id: nodes; mutedColor: Theme.serviceMuted }

    // Nothing to show.
    Column {
        objectName: "kalvento-nodes-empty"
        visible: !nodes.hasGroup || nodes.count === 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * list.sideMargin, 420)
        spacing: 10
        Icon { anchors.horizontalCenter: parent.horizontalCenter; name: "cloud_off"; size: 44; color: Theme.serviceMuted }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "暂时没有可用节点"
            textFormat: Text.PlainText
            font: Theme.font(16, Font.DemiBold)
            color: Theme.serviceText
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "请重新同步线路；仍无节点时请联系在线客服"
            textFormat: Text.PlainText
            font: Theme.font(13, Font.Normal)
            color: Theme.serviceMuted
        }
    }

    GridView {
        id: grid
        objectName: "kalvento-nodes-grid"
        visible: nodes.hasGroup && nodes.count > 0
        anchors { fill: parent; leftMargin: list.sideMargin; rightMargin: list.sideMargin - 8 }
        clip: true
        reuseItems: true
        model: visible ? nodes : null
        cellWidth: Math.floor(width / list.columns)
        cellHeight: 68 + 8
        boundsBehavior: Flickable.StopAtBounds
        header: Column {
            width: grid.width - 8
            spacing: 0
            CurrentNodeCard { width: parent.width }
            Item { width: 1; height: 22 }
            Item {
                objectName: "kalvento-nodes-header"
                width: parent.width
                height: 40
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    Text {
                        text: "全部节点"
                        textFormat: Text.PlainText
                        font: Theme.font(16, Font.Bold)
                        color: Theme.serviceText
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "kalvento-nodes-count"
                        text: nodes.count + " 个可用"
                        textFormat: Text.PlainText
                        font: Theme.font(13, Font.Normal)
                        color: Theme.serviceMuted
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                KalventoButton {
                    objectName: "kalvento-test-all-nodes"
                    anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                    kind: "outlined"
                    text: nodes.testing ? "测速中" : "全部测速"
                    busyIndicator: nodes.testing
                    enabled: !nodes.testing
                    onClicked: nodes.testAll()
                }
            }
            Item { width: 1; height: 12 }
        }
        footer: Item { width: 1; height: 32 }
        delegate: Item {
            id: cell
            required property int index
            required property string name
            required property string key
            required property string title
            required property string detail
            required property string flag
            required property bool home
            required property bool selected
            required property string delayLabel
            required property color delayColor
            required property bool testing
            required property var delay
            width: grid.cellWidth
            height: grid.cellHeight
            KalventoCard {
                id: card
                objectName: cell.key
                width: parent.width - 8
                height: 68
                radius: 14
                tappable: true
                borderColor: cell.selected ? Theme.accent : Theme.serviceBorder
                backgroundColor: cell.selected ? Qt.tint(Theme.serviceSurface, Theme.alpha(Theme.accent, 11))
                                               : Theme.serviceSurface
                onTapped: nodes.select(cell.index)
                Rectangle {
                    id: tile
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: 36; height: 36; radius: 10
                    color: Theme.alpha(Theme.accent, 20)
                    FlagGlyph { anchors.centerIn: parent; size: 18; source: cell.flag; home: cell.home }
                }
                Column {
                    anchors { left: tile.right; leftMargin: 12; right: divider.left; rightMargin: 10; verticalCenter: parent.verticalCenter }
                    spacing: 3
                    Row {
                        width: parent.width
                        spacing: 4
                        Text {
                            id: titleText
                            width: Math.min(implicitWidth, parent.width - (check.visible ? check.width + 4 : 0))
                            text: cell.title
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font: Theme.font(14, Font.DemiBold)
                            color: Theme.serviceText
                            HoverHandler { id: titleHover }
                            // The full node name.
                            T.ToolTip {
                                visible: titleHover.hovered
                                y: -implicitHeight - 4
                                padding: 8
                                contentItem: Text { text: cell.name; textFormat: Text.PlainText; wrapMode: Text.Wrap; font: Theme.bodySmall; color: Theme.inverseOnSurface }
                                background: Rectangle { radius: 4; color: Theme.inverseSurface }
                            }
                        }
                        Icon { id: check; visible: cell.selected; name: "check_circle"; size: 16; color: Theme.accent; anchors.verticalCenter: parent.verticalCenter }
                    }
                    Text {
                        width: parent.width
                        text: cell.detail
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font: Theme.font(12, Font.Normal)
                        color: Theme.serviceMuted
                    }
                }
                Rectangle { id: divider; width: 1; height: parent.height; anchors.right: test.left; color: Theme.serviceBorder }
                T.Button {
                    id: test
                    objectName: "kalvento-test-node-" + cell.name
                    anchors.right: parent.right
                    width: 62
                    height: parent.height
                    onClicked: nodes.testNode(cell.index)
                    background: Rectangle { radius: 14; color: KalventoStyle.overlay(test.pressed, test.hovered) }
                    contentItem: Column {
                        anchors.centerIn: parent
                        spacing: 2
                        Item {
                            width: 20; height: 20
                            anchors.horizontalCenter: parent.horizontalCenter
                            KalventoSpinner { visible: cell.testing; anchors.centerIn: parent; width: 16; height: 16; color: cell.delayColor }
                            Icon { visible: !cell.testing; anchors.centerIn: parent; name: "speed"; size: 18; color: cell.delayColor }
                        }
                        Text {
                            objectName: "delay-label"
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: cell.delayLabel
                            textFormat: Text.PlainText
                            font: Theme.font(11, Font.DemiBold)
                            color: nodes.plainGreen && cell.delay !== undefined && cell.delay > 0 ? cell.delayColor : Theme.serviceMuted
                        }
                    }
                }
            }
        }
    }

    component CurrentNodeCard: KalventoCard {
        id: current
        objectName: "kalvento-current-node-card"
        radius: 18
        height: 84
        readonly property bool empty: nodes.currentName === ""
        Rectangle {
            id: bigTile
            x: 18
            anchors.verticalCenter: parent.verticalCenter
            width: 48; height: 48; radius: 14
            color: Theme.alpha(Theme.accent, 24)
            FlagGlyph { anchors.centerIn: parent; size: 24; source: nodes.currentFlag; home: nodes.currentHome }
        }
        Column {
            anchors { left: bigTile.right; leftMargin: 14; right: delayColumn.left; rightMargin: 14; verticalCenter: parent.verticalCenter }
            spacing: 2
            Text { text: "当前节点"; textFormat: Text.PlainText; font: Theme.font(12, Font.Medium); color: Theme.serviceMuted }
            Text {
                objectName: "kalvento-current-node-title"
                width: parent.width
                text: nodes.currentTitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font: Theme.font(16, Font.Bold)
                color: Theme.serviceText
            }
            Text {
                width: parent.width
                text: current.empty ? "请选择一个可用节点" : "连接时将使用此节点"
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.font(12, Font.Normal)
                color: Theme.serviceMuted
            }
        }
        Column {
            id: delayColumn
            anchors { right: badge.visible ? badge.left : parent.right; rightMargin: 18; verticalCenter: parent.verticalCenter }
            spacing: 2
            Text { anchors.right: parent.right; text: nodes.currentDelayLabel; textFormat: Text.PlainText; font: Theme.font(16, Font.Bold); color: nodes.currentDelayColor }
            Text { anchors.right: parent.right; text: "当前延迟"; textFormat: Text.PlainText; font: Theme.font(12, Font.Normal); color: Theme.serviceMuted }
        }
        Rectangle {
            id: badge
            objectName: "kalvento-current-node-badge"
            visible: current.width >= 620
            anchors { right: parent.right; rightMargin: 18; verticalCenter: parent.verticalCenter }
            width: badgeRow.implicitWidth + 20
            height: 30
            radius: 15
            color: Theme.alpha("#2F9468", 26)
            Row {
                id: badgeRow
                anchors.centerIn: parent
                spacing: 4
                Icon { name: "check"; size: 16; color: "#2F9468"; anchors.verticalCenter: parent.verticalCenter }
                Text { text: "连接时使用"; textFormat: Text.PlainText; font: Theme.font(12, Font.DemiBold); color: "#2F9468"; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }
}
