import QtQuick
import QtQuick.Controls.Basic as C
import Kalvento.Controls
import Kalvento.Service

// The service's message centre: the first page of announcements as cards,
// the notice when the list is the last one received, and a refresh that
// keeps the shown list until the new one arrives.
Rectangle {
    id: page
    objectName: "kalvento-announcements-page"
    property var navigator: null
    property var snackBar: null
    property real windowWidth: Window.width > 0 ? Window.width : width
    readonly property alias model: model
    color: Theme.servicePage

    KalventoAnnouncementsModel { id: model }

    KalventoPageHeader {
        id: header
        width: parent.width
        eyebrow: "消息中心"
        title: "公告与消息"
        compact: true
        windowWidth: page.windowWidth
        autoStackActions: false
        canGoBack: page.navigator !== null && page.navigator.depth > 1
        onBack: page.navigator.closePage(undefined)
        C.AbstractButton {
            id: refresh
            objectName: "kalvento-announcements-refresh"
            implicitWidth: 46
            implicitHeight: 46
            Accessible.name: "刷新公告"
            C.ToolTip.visible: hovered
            C.ToolTip.text: "刷新公告"
            onClicked: model.refresh()
            contentItem: Item {
                Icon { anchors.centerIn: parent; name: "refresh"; size: 21; color: Theme.serviceMuted }
            }
            background: Rectangle {
                radius: 14
                color: Theme.serviceSurface
                border.width: 1
                border.color: Theme.serviceBorder
                Rectangle { anchors.fill: parent; radius: 14; color: KalventoStyle.overlay(refresh.pressed, refresh.hovered) }
            }
        }
    }
    Flickable {
        id: scroller
        objectName: "announcementsScroller"
        anchors { top: header.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        readonly property real side: page.windowWidth < 600 ? 16 : 26
        contentHeight: content.height + 28
        clip: true
        Column {
            id: content
            objectName: "announcementsContent"
            width: Math.min(980, scroller.width - 2 * scroller.side)
            x: (scroller.width - width) / 2

            KalventoCard {
                objectName: "kalvento-announcements-loading"
                visible: model.state === "loading"
                width: parent.width
                height: visible ? 220 + 2 * padding : 0
                radius: 22
                shadow: true
                padding: 24
                KalventoSpinner { anchors.centerIn: parent; width: 32; height: 32 }
            }
            KalventoCard {
                objectName: "kalvento-announcements-error"
                visible: model.state === "error"
                width: parent.width
                height: visible ? 240 + 2 * padding : 0
                radius: 22
                shadow: true
                padding: 24
                Column {
                    width: parent.width
                    y: (240 - height) / 2
                    Icon { anchors.horizontalCenter: parent.horizontalCenter; name: "cloud_off"; size: 38; color: "#C64F4F" }
                    Item { width: 1; height: 14 }
                    Text {
                        objectName: "announcementsErrorMessage"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: model.errorMessage
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 4
                        elide: Text.ElideRight
                        font: Theme.bodyMedium
                        color: Theme.serviceMuted
                    }
                    Item { width: 1; height: 18 }
                    KalventoButton {
                        objectName: "announcementsRetry"
                        anchors.horizontalCenter: parent.horizontalCenter
                        kind: "primary"
                        text: "重新获取"
                        onClicked: model.refresh()
                        leftPadding: 44
                        implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
                        Icon { x: 16; anchors.verticalCenter: parent.verticalCenter; name: "refresh"; size: 18; color: "#FFFFFF" }
                    }
                }
            }
            KalventoCard {
                objectName: "kalvento-announcements-empty"
                visible: model.state === "data" && model.empty
                width: parent.width
                height: visible ? 240 + 2 * padding : 0
                radius: 22
                shadow: true
                padding: 24
                Column {
                    width: parent.width
                    y: (240 - height) / 2
                    Icon { anchors.horizontalCenter: parent.horizontalCenter; name: "notifications_none"; size: 40; color: Theme.serviceMuted }
                    Item { width: 1; height: 14 }
                    Text { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: "暂无公告"; textFormat: Text.PlainText; font: Theme.font(16, Font.DemiBold); color: Theme.serviceText }
                    Item { width: 1; height: 6 }
                    Text { width: parent.width; horizontalAlignment: Text.AlignHCenter; text: "有新的服务通知时会显示在这里"; textFormat: Text.PlainText; wrapMode: Text.Wrap; font: Theme.bodyMedium; color: Theme.serviceMuted }
                }
            }
            Column {
                objectName: "announcementsList"
                visible: model.state === "data" && !model.empty
                width: parent.width
                Rectangle {
                    objectName: "kalvento-announcements-cache-notice"
                    visible: model.cached
                    width: parent.width
                    height: visible ? notice.implicitHeight + 24 : 0
                    radius: 14
                    color: Theme.alpha("#B87516", 26)
                    Text {
                        id: notice
                        x: 16; y: 12
                        width: parent.width - 32
                        text: "网络暂时不可用，当前显示上次获取的公告。"
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: Theme.bodyMedium
                        color: Theme.serviceText
                    }
                }
                Item { visible: model.cached; width: 1; height: visible ? 12 : 0 }
                Column {
                    objectName: "announcementCards"
                    width: parent.width
                    spacing: 12
                    Repeater {
                        model: page.model.items
                        KalventoCard {
                            id: card
                            required property var announcementId
                            required property string title
                            required property string body
                            required property string date
                            objectName: "kalvento-announcement-" + announcementId
                            width: parent.width
                            height: row.height + 2 * padding
                            radius: 22
                            shadow: true
                            padding: 22
                            Row {
                                id: row
                                width: parent.width
                                spacing: 16
                                Rectangle {
                                    width: 44; height: 44; radius: 14
                                    color: Theme.alpha("#3564DC", 26)
                                    Icon { anchors.centerIn: parent; name: "campaign"; size: 22; color: "#3564DC" }
                                }
                                Column {
                                    width: row.width - 44 - row.spacing
                                    Item {
                                        width: parent.width
                                        height: Math.max(titleText.height, dateText.visible ? dateText.height : 0)
                                        Text {
                                            id: titleText
                                            objectName: "announcementTitle"
                                            width: parent.width - (dateText.visible ? dateText.implicitWidth + 12 : 0)
                                            text: card.title
                                            textFormat: Text.PlainText
                                            wrapMode: Text.Wrap
                                            font: Theme.font(16, Font.DemiBold)
                                            color: Theme.serviceText
                                        }
                                        Text {
                                            id: dateText
                                            objectName: "announcementDate"
                                            visible: card.date.length > 0
                                            anchors.right: parent.right
                                            y: 2
                                            text: card.date
                                            textFormat: Text.PlainText
                                            font: Theme.bodySmall
                                            color: Theme.serviceMuted
                                        }
                                    }
                                    Item { visible: card.body.length > 0; width: 1; height: visible ? 10 : 0 }
                                    TextEdit {
                                        id: bodyEdit
                                        objectName: "announcementBody"
                                        visible: card.body.length > 0
                                        width: parent.width
                                        height: visible ? implicitHeight : 0
                                        text: card.body
                                        textFormat: TextEdit.PlainText
                                        readOnly: true
                                        selectByMouse: true
                                        persistentSelection: true
                                        cursorVisible: false
                                        activeFocusOnPress: true
                                        wrapMode: TextEdit.Wrap
                                        font: Theme.bodyMedium
                                        color: Theme.serviceMuted
                                        selectionColor: Theme.alpha(Theme.accent, 80)
                                        selectedTextColor: Theme.serviceText
                                        C.Menu {
                                            id: copyMenu
                                            C.MenuItem { text: "复制"; onTriggered: bodyEdit.copyOut() }
                                        }
                                        // The selection, or the whole body without one.
                                        function copyOut() {
                                            if (selectedText.length > 0) { copy(); return }
                                            selectAll(); copy(); deselect()
                                        }
                                        TapHandler {
                                            acceptedButtons: Qt.RightButton
                                            onTapped: copyMenu.popup()
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
