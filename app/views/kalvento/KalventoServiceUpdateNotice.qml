import QtQuick
import QtQuick.Controls.Basic as C
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

// The slim notice that the TUN readiness check failed or timed out, leading
// to the connection methods. manageAction is the page's action (a property
// named on... would read as a signal handler): a function that may return a
// promise; the notice stays busy until it settles, then a fresh check runs.
// A failure of the action is passed on.
Item {
    id: notice
    objectName: "kalvento-service-notice-slot"
    property var manageAction: null
    // The text scale the layout follows.
    property real textScale: Theme.textScale
    readonly property alias model: model
    readonly property bool stacked: width < 440 * textScale
    visible: model.shown
    implicitWidth: 600
    implicitHeight: model.shown ? box.height : 0

    KalventoServiceNoticeModel { id: model }

    function manage() {
        if (!model.beginManage()) return undefined
        let outcome
        try {
            outcome = typeof manageAction === "function" ? manageAction() : undefined
        } catch (e) {
            model.endManage()
            throw e
        }
        return Promise.resolve(outcome).then(value => { if (notice) model.endManage(); return value },
                                              error => { if (notice) model.endManage(); throw error })
    }

    Rectangle {
        id: box
        objectName: "kalvento-service-notice"
        width: notice.width
        height: layout.height + 20
        radius: 14
        color: Theme.serviceSoft
        border.width: 1
        border.color: Theme.serviceBorder
        Item {
            id: layout
            x: 14; y: 10
            width: box.width - 28
            height: notice.stacked ? text.height + 4 + buttons.height : Math.max(text.height, buttons.height)
            Row {
                id: text
                objectName: "noticeText"
                spacing: 10
                width: notice.stacked ? layout.width : layout.width - buttons.width - 8
                y: notice.stacked ? 0 : (layout.height - height) / 2
                Icon { id: infoIcon; name: "info_outline"; size: 20; color: Theme.serviceMuted; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    width: text.width - infoIcon.width - text.spacing
                    anchors.verticalCenter: parent.verticalCenter
                    text: L10n.serviceUpdateTitle
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodyMedium
                    color: Theme.serviceMuted
                }
            }
            Row {
                id: buttons
                objectName: "noticeButtons"
                spacing: 4
                x: layout.width - width
                y: notice.stacked ? text.height + 4 : (layout.height - height) / 2
                KalventoButton {
                    objectName: "kalvento-service-manage"
                    kind: "link"
                    text: L10n.serviceUpdateManage
                    enabled: !model.busy
                    width: Math.min(implicitWidth, Math.min(Math.max(notice.width - 48, 0), 240))
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: notice.manage()
                }
                IconButton {
                    objectName: "kalvento-service-update-later"
                    iconName: "close"
                    iconSize: 20
                    iconColor: Theme.serviceMuted
                    enabled: !model.busy
                    Accessible.name: L10n.serviceUpdateLater
                    C.ToolTip.visible: hovered
                    C.ToolTip.text: L10n.serviceUpdateLater
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: model.later()
                }
            }
        }
    }
}
