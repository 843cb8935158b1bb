import QtQuick
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

// Whether the app reaches its local core and how the connection is set up,
// with the start or restart; a failed one opens the recovery guidance.
Rectangle {
    id: page
    objectName: "kalvento-core-status-page"
    property var navigator: null
    property var snackBar: null
    property real windowWidth: Window.width > 0 ? Window.width : width
    readonly property alias model: model
    readonly property var presentation: ({
        connecting: { title: "核心正在启动", description: "正在建立本地核心连接，请稍候", color: "#B87516", icon: "sync" },
        connected: { title: "核心运行正常", description: L10n.coreConnectedDetail, color: "#2F9468", icon: "monitor_heart" },
        disconnected: { title: "核心未运行", description: "无法连接本地核心，可尝试重新启动", color: "#C64F4F", icon: "heart_broken" }
    })[model.coreStatus] || ({ title: "核心未运行", description: "无法连接本地核心，可尝试重新启动", color: "#C64F4F", icon: "heart_broken" })
    color: Theme.servicePage

    KalventoCoreStatusModel {
        id: model
        onRecoveryRequested: KalventoPages.openKalventoRecoveryPage(page.navigator, "coreUnavailable", "重新启动核心",
            () => { KalventoPages.closeRecovery(page.navigator); model.restart(false) })
    }

    KalventoPageHeader {
        id: header
        width: parent.width
        eyebrow: "客户端状态"
        title: "核心状态"
        compact: true
        windowWidth: page.windowWidth
        canGoBack: page.navigator !== null && page.navigator.depth > 1
        onBack: page.navigator.closePage(undefined)
    }
    Flickable {
        id: scroller
        anchors { top: header.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        readonly property real side: width < 600 ? 16 : 26
        contentHeight: content.height + 28
        clip: true
        Column {
            id: content
            width: Math.min(920, scroller.width - 2 * scroller.side)
            x: (scroller.width - width) / 2
            spacing: 16
            KalventoCard {
                id: summaryCard
                objectName: "kalvento-core-summary"
                width: parent.width
                height: summary.height + 2 * padding
                radius: 22
                shadow: true
                padding: 24
                Item {
                    id: summary
                    width: parent.width
                    height: page.width < 600 ? info.height + 16 + startButton.height : Math.max(info.height, startButton.height)
                    Row {
                        id: info
                        width: page.width < 600 ? summary.width : summary.width - startButton.width - 16
                        spacing: 16
                        y: page.width < 600 ? 0 : (summary.height - height) / 2
                        Rectangle {
                            width: 56; height: 56; radius: 18
                            color: Theme.alpha(page.presentation.color, Math.round(255 * 0.11))
                            KalventoSpinner {
                                objectName: "coreProgress"
                                anchors.centerIn: parent
                                width: 26; height: 26
                                visible: model.coreStatus === "connecting"
                                color: page.presentation.color
                            }
                            Icon {
                                objectName: "coreIcon"
                                anchors.centerIn: parent
                                visible: model.coreStatus !== "connecting"
                                name: page.presentation.icon
                                size: 28
                                color: page.presentation.color
                            }
                        }
                        Column {
                            width: info.width - 56 - info.spacing
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 4
                            Text {
                                objectName: "coreTitle"
                                width: parent.width
                                text: page.presentation.title
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: Theme.font(19, Font.DemiBold)
                                color: Theme.serviceText
                            }
                            Text {
                                objectName: "coreDescription"
                                width: parent.width
                                text: page.presentation.description
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: Theme.bodyMedium
                                color: Theme.serviceMuted
                            }
                        }
                    }
                    KalventoButton {
                        id: startButton
                        objectName: "kalvento-core-restart-button"
                        kind: "primary"
                        text: model.coreStatus === "connected" ? "重新启动核心" : "启动核心"
                        busyIndicator: model.busy
                        enabled: !model.busy && model.coreStatus !== "connecting"
                        width: page.width < 600 ? summary.width : implicitWidth
                        x: page.width < 600 ? 0 : summary.width - width
                        y: page.width < 600 ? info.height + 16 : (summary.height - height) / 2
                        onClicked: model.restart(true)
                    }
                }
            }
            KalventoCard {
                objectName: "kalvento-core-details"
                width: parent.width
                height: rows.height + 2 * padding
                radius: 22
                padding: 8
                Column {
                    id: rows
                    width: parent.width
                    Repeater {
                        model: [
                            { key: "coreConnectionRow", icon: "power_settings_new", label: "连接状态", value: page.model.connectionText },
                            { key: "coreModeRow", icon: "auto_awesome", label: "运行模式", value: page.model.modeText },
                            { key: "coreMethodRow", icon: "lan", label: "连接方式", value: page.model.methodText }
                        ]
                        Item {
                            id: row
                            required property var modelData
                            required property int index
                            objectName: modelData.key
                            readonly property string value: modelData.value
                            width: rows.width
                            height: 56
                            Icon { x: 16; anchors.verticalCenter: parent.verticalCenter; name: row.modelData.icon; size: 21; color: Theme.serviceMuted }
                            Text {
                                x: 52
                                anchors.verticalCenter: parent.verticalCenter
                                text: row.modelData.label
                                textFormat: Text.PlainText
                                font: Theme.font(14, Font.Medium)
                                color: Theme.serviceText
                            }
                            Text {
                                objectName: "value"
                                anchors.right: parent.right
                                anchors.rightMargin: 16
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, row.width - 52 - 120)
                                horizontalAlignment: Text.AlignRight
                                elide: Text.ElideRight
                                text: row.value
                                textFormat: Text.PlainText
                                font: Theme.bodyMedium
                                color: Theme.serviceMuted
                            }
                            Rectangle {
                                visible: row.index < 2
                                anchors.bottom: parent.bottom
                                x: 16
                                width: parent.width - 32
                                height: 1
                                color: Theme.serviceBorder
                            }
                        }
                    }
                }
            }
        }
    }
}
