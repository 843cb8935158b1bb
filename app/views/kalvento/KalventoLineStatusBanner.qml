import QtQuick
import QtQuick.Controls.Basic as C
import Kalvento.Controls
import Kalvento.Service

// The line state above a page's content, with re-sync, the recovery
// guidance or online support, and for a stale-cache warning a close button
// that hides this very state until the next one arrives. Nothing while the
// line is ready.
Item {
    id: banner
    objectName: "kalvento-line-status-banner-slot"
    // Where the guidance and the pages its actions open are pushed.
    property var navigator: null
    property var snackBar: null
    readonly property alias model: model
    readonly property bool stacked: width < 620
    readonly property color accent: ({
        neutral: Theme.serviceMuted, primary: "#3564DC", success: "#2F9468",
        warning: "#B87516", error: "#C64F4F"
    })[model.tone] || Theme.serviceMuted
    readonly property string toneIcon: ({
        neutral: "cloud_queue", primary: "sync", success: "cloud_done",
        warning: "cloud_queue", error: "cloud_off"
    })[model.tone] || "cloud_queue"
    visible: model.shown
    implicitHeight: model.shown ? box.height : 0
    implicitWidth: 600

    KalventoLineBannerModel { id: model }
    KalventoSupportModel {
        id: support
        onSnack: text => { if (banner.snackBar) banner.snackBar.show(text) }
    }

    Rectangle {
        id: box
        objectName: "kalvento-line-status-banner"
        visible: model.shown
        width: banner.width
        height: layout.height + 32
        radius: 18
        color: Qt.tint(Theme.serviceSurface, Qt.rgba(banner.accent.r, banner.accent.g, banner.accent.b, Theme.dark ? 0.04 : 0.025))
        border.width: 1
        border.color: Qt.tint(Theme.serviceBorder, Qt.rgba(banner.accent.r, banner.accent.g, banner.accent.b, 0.16))

        Item {
            id: layout
            x: 18
            y: 16
            width: box.width - 36
            height: banner.stacked ? content.height + 12 + actions.height : Math.max(content.height, actions.height)

            Row {
                id: content
                objectName: "bannerContent"
                width: banner.stacked ? layout.width : layout.width - actions.width - 16
                spacing: 12
                y: banner.stacked ? 0 : (layout.height - height) / 2
                Item {
                    width: 26; height: 26
                    KalventoSpinner {
                        objectName: "bannerSpinner"
                        anchors.centerIn: parent
                        width: 20; height: 20
                        visible: model.syncing
                        color: banner.accent
                    }
                    Icon {
                        objectName: "bannerIcon"
                        anchors.centerIn: parent
                        visible: !model.syncing
                        name: banner.toneIcon
                        size: 24
                        color: banner.accent
                    }
                }
                Column {
                    width: content.width - 26 - content.spacing
                    spacing: 3
                    Text {
                        objectName: "bannerTitle"
                        width: parent.width
                        text: model.title
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font: Theme.font(15, Font.DemiBold)
                        color: Theme.serviceText
                    }
                    Text {
                        objectName: "bannerSubtitle"
                        width: parent.width
                        text: model.subtitle
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font: Theme.bodyMedium
                        color: Theme.alpha(Theme.serviceText, Math.round(255 * 0.82))
                    }
                }
            }
            Flow {
                id: actions
                objectName: "bannerActions"
                readonly property real natural: retry.implicitWidth + help.implicitWidth
                                                + (dismiss.visible ? dismiss.implicitWidth + spacing : 0) + spacing
                width: banner.stacked ? layout.width : natural
                x: banner.stacked ? 0 : layout.width - width
                y: banner.stacked ? content.height + 12 : (layout.height - height) / 2
                spacing: 6
                layoutDirection: Qt.RightToLeft
                IconButton {
                    id: dismiss
                    objectName: "kalvento-dismiss-line-warning"
                    visible: model.dismissible
                    iconName: "close"
                    iconColor: Theme.serviceMuted
                    Accessible.name: "关闭"
                    C.ToolTip.visible: hovered
                    C.ToolTip.text: "关闭"
                    onClicked: model.dismiss()
                }
                KalventoButton {
                    id: help
                    objectName: model.recoveryIssue.length > 0 ? "kalvento-line-recovery-button" : "kalvento-support-button"
                    kind: "link"
                    text: model.recoveryIssue.length > 0 ? "处理方法" : "在线客服"
                    onClicked: {
                        if (model.recoveryIssue.length > 0)
                            KalventoPages.openLineRecovery(banner.navigator, banner.snackBar, model.recoveryIssue)
                        else
                            support.open()
                    }
                }
                KalventoButton {
                    id: retry
                    objectName: "kalvento-line-retry-button"
                    kind: "link"
                    enabled: !model.syncing
                    text: model.syncing ? "同步中" : "重新同步"
                    onClicked: model.resync()
                }
            }
        }
    }
}
