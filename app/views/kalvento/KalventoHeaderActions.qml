import QtQuick
import QtQuick.Templates as T
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

// The square outlined buttons at the end of a service page's header: core
// status, announcements and support (when the page offers them), the theme
// menu and the line re-sync.
Row {
    id: row
    objectName: "kalvento-header-actions"
    property bool compact: false
    property bool showAnnouncements: false
    property bool showSupport: false
    // Marked while the first page of announcements has items.
    property bool hasAnnouncements: model.hasAnnouncements
    property real windowWidth: Window.width > 0 ? Window.width : 1000
    signal coreStatusPressed()
    signal announcementsPressed()
    signal supportPressed()
    readonly property alias model: model

    readonly property bool narrow: compact || windowWidth < 520
    readonly property bool veryNarrow: compact || windowWidth < 400
    readonly property real buttonSize: compact ? 40 : windowWidth < 520 ? 48 : 52
    readonly property real gap: compact ? 6 : windowWidth < 520 ? 4 : 10
    spacing: gap

    KalventoHeaderModel { id: model; watchAnnouncements: row.showAnnouncements }

    readonly property var _core: ({
        connecting: { text: "核心启动中", color: "#B87516", icon: "" },
        connected: { text: "核心正常", color: "#2F9468", icon: "monitor_heart" },
        disconnected: { text: "核心异常", color: "#C64F4F", icon: "heart_broken" }
    })[model.coreStatus] || ({ text: "核心异常", color: "#C64F4F", icon: "heart_broken" })

    component Square: T.Button {
        id: sq
        property string iconName
        property color iconColor: Theme.serviceMuted
        implicitWidth: row.buttonSize
        implicitHeight: row.buttonSize
        padding: 0
        contentItem: Item {
            Icon { anchors.centerIn: parent; name: sq.iconName; size: 21; color: sq.iconColor }
        }
        background: Rectangle {
            radius: 16
            color: Theme.serviceSurface
            border.width: 1
            border.color: Theme.serviceBorder
            Rectangle { anchors.fill: parent; radius: 16; color: KalventoStyle.overlay(sq.pressed, sq.hovered) }
        }
    }

    T.Button {
        id: core
        objectName: "kalvento-core-status-button"
        implicitHeight: row.buttonSize
        implicitWidth: row.veryNarrow ? row.buttonSize : coreRow.implicitWidth + 2 * margin
        readonly property real margin: row.narrow ? 12 : 18
        Accessible.name: row._core.text
        onClicked: row.coreStatusPressed()
        contentItem: Item {
            Row {
                id: coreRow
                anchors.centerIn: parent
                spacing: 8
                Item {
                    width: 21; height: 21
                    anchors.verticalCenter: parent.verticalCenter
                    KalventoSpinner { objectName: "coreSpinner"; anchors.centerIn: parent; width: 18; height: 18; color: row._core.color; visible: model.coreStatus === "connecting" }
                    Icon { anchors.centerIn: parent; name: row._core.icon; size: 21; color: row._core.color; visible: model.coreStatus !== "connecting" }
                }
                Text { objectName: "coreLabel"; visible: !row.veryNarrow; text: row._core.text; textFormat: Text.PlainText; font: Theme.font(14, Font.DemiBold); color: row._core.color; anchors.verticalCenter: parent.verticalCenter }
                Item { visible: !row.veryNarrow; width: 1; height: 1 }
                Rectangle { visible: !row.veryNarrow; width: 8; height: 8; radius: 4; color: row._core.color; anchors.verticalCenter: parent.verticalCenter }
            }
        }
        background: Rectangle {
            radius: 16
            color: Theme.serviceSurface
            border.width: 1
            border.color: Theme.serviceBorder
        }
    }
    Square {
        objectName: "kalvento-header-announcements-button"
        visible: row.showAnnouncements
        iconName: "notifications_none"
        Accessible.name: "公告与消息"
        onClicked: row.announcementsPressed()
        Rectangle {
            objectName: "kalvento-announcements-indicator"
            visible: row.hasAnnouncements
            width: 6; height: 6; radius: 3
            color: "#C64F4F"
            x: parent.width / 2 + 6; y: parent.height / 2 - 10
        }
    }
    Square {
        objectName: "kalvento-header-support-button"
        visible: row.showSupport
        iconName: "support_agent"
        Accessible.name: "在线客服"
        onClicked: row.supportPressed()
    }
    Square {
        id: themeButton
        objectName: "kalvento-header-theme-button"
        iconName: model.themeMode === "light" ? "light_mode" : model.themeMode === "dark" ? "dark_mode" : "desktop_windows"
        Accessible.name: L10n.themeMode || "主题模式"
        onClicked: menu.visible ? menu.close() : menu.open()
        T.Popup {
            id: menu
            objectName: "kalvento-theme-menu"
            y: parent.height + 8
            x: (row.buttonSize - 156) / 2
            // A template popup has no size of its own: its content gives it.
            implicitWidth: implicitContentWidth + leftPadding + rightPadding
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            padding: 6
            background: Rectangle { radius: 14; color: Theme.serviceSurface; border.width: 1; border.color: Theme.serviceBorder }
            contentItem: Column {
                Repeater {
                    model: [
                        { mode: "system", label: L10n.themeFollowSystem || "跟随系统", icon: "desktop_windows" },
                        { mode: "light", label: L10n.light || "浅色", icon: "light_mode" },
                        { mode: "dark", label: L10n.dark || "深色", icon: "dark_mode" }
                    ]
                    T.ItemDelegate {
                        id: entry
                        required property var modelData
                        readonly property bool current: modelData.mode === row.model.themeMode
                        objectName: "kalvento-theme-" + modelData.mode
                        implicitWidth: 144
                        implicitHeight: 36
                        leftPadding: 10; rightPadding: 10; topPadding: 4; bottomPadding: 4
                        onClicked: { menu.close(); row.model.setThemeMode(modelData.mode) }
                        contentItem: Row {
                            spacing: 8
                            Rectangle {
                                width: 24; height: 24; radius: 8
                                anchors.verticalCenter: parent.verticalCenter
                                color: entry.current ? Theme.alpha("#3564DC", Theme.dark ? 51 : 31) : "transparent"
                                Icon { anchors.centerIn: parent; name: entry.modelData.icon; size: 17; color: entry.current ? (Theme.dark ? "#C7D7F5" : "#3564DC") : Theme.serviceMuted }
                            }
                            Text { width: 144 - 20 - 24 - 16 - 16; text: entry.modelData.label; textFormat: Text.PlainText; font: Theme.font(13, Font.Medium); color: Theme.serviceText; anchors.verticalCenter: parent.verticalCenter; elide: Text.ElideRight }
                            Icon { visible: entry.current; name: "check"; size: 16; color: Theme.dark ? "#C7D7F5" : "#3564DC"; anchors.verticalCenter: parent.verticalCenter }
                        }
                        background: Rectangle { radius: 10; color: entry.hovered || entry.pressed ? Theme.alpha(Theme.accent, 26) : "transparent" }
                    }
                }
            }
        }
    }
    T.Button {
        id: sync
        objectName: "kalvento-header-sync-button"
        implicitWidth: row.buttonSize
        implicitHeight: row.buttonSize
        enabled: !model.lineSyncing
        Accessible.name: model.lineSyncing ? "正在同步线路" : "重新同步线路"
        onClicked: model.resync()
        contentItem: Item {
            KalventoSpinner { anchors.centerIn: parent; width: 18; height: 18; visible: model.lineSyncing; color: Theme.serviceDisabledForeground }
            Icon { anchors.centerIn: parent; visible: !model.lineSyncing; name: "sync"; size: 21; color: "#3564DC" }
        }
        background: Rectangle { radius: 16; color: Theme.serviceSurface; border.width: 1; border.color: Theme.serviceBorder }
    }
}
