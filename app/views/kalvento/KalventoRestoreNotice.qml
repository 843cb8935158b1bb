import QtQuick
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

// The offline notice: the service has not confirmed the remembered sign-in.
// Takes no room unless the auth state is offline.
KalventoCard {
    id: notice
    objectName: "kalvento-restore-notice"
    readonly property alias model: model
    visible: model.shown
    implicitHeight: visible ? flow.implicitHeight + 28 : 0
    implicitWidth: visible ? 480 : 0
    height: implicitHeight
    padding: 14
    radius: 22
    shadow: true
    KalventoRestoreNoticeModel { id: model }
    Flow {
        id: flow
        width: parent.width
        spacing: 12
        Text {
            objectName: "restoreMessage"
            height: 40
            verticalAlignment: Text.AlignVCenter
            text: model.uncertain ? (L10n.clientRestoreUncertain || "暂时无法确认登录状态，请重新登录")
                                  : (L10n.clientRestoreUnavailable || "登录服务暂时不可达")
            textFormat: Text.PlainText
            font: Theme.bodyMedium
            color: Theme.serviceText
        }
        KalventoButton {
            objectName: "kalvento-restore-reconnect"
            visible: model.canReconnect
            kind: "link"
            enabled: !model.retrying
            text: model.retrying ? (L10n.clientLoginConnecting || "正在连接服务…") : (L10n.clientRestoreReconnect || "重新连接")
            onClicked: model.reconnect()
        }
        KalventoButton {
            objectName: "kalvento-restore-sign-in"
            kind: "link"
            enabled: !model.retrying
            text: L10n.clientRestoreSignInAgain || "重新登录"
            onClicked: model.signInAgain()
        }
    }
}
