import QtQuick
import QtQuick.Controls.Basic as C
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

// How traffic reaches the core: system proxy, TUN or the local port only.
// Offers the TUN authorisation while TUN is not ready; done(method) after a
// switch, done(null) when closed or when the method in use is picked again.
// Cannot be dismissed while a switch or an authorisation runs.
Rectangle {
    id: dialog
    objectName: "kalvento-connection-method-dialog"
    // The method in use ("systemProxy", "tun", "localProxy"), or empty.
    property string currentMethod
    signal done(var result)
    readonly property alias model: dialogModel
    readonly property real boxWidth: Math.min(460, width - 48)
    color: Qt.rgba(0, 0, 0, 0.38)
    focus: true

    ConnectionMethodDialogModel {
        id: dialogModel
        currentMethod: dialog.currentMethod
        onDone: method => dialog.done(method.length > 0 ? method : null)
    }
    // After the first frame.
    Component.onCompleted: Qt.callLater(() => dialogModel.start())

    function dismiss() { if (!dialogModel.busy) done(null) }
    Keys.onEscapePressed: dismiss()
    Keys.onBackPressed: dismiss()

    MouseArea { objectName: "connectionMethodBarrier"; anchors.fill: parent; onClicked: dialog.dismiss() }
    KalventoCard {
        id: box
        objectName: "connectionMethodBox"
        width: dialog.boxWidth
        height: Math.min(content.implicitHeight + 48, dialog.height - 48)
        anchors.centerIn: parent
        radius: 22
        MouseArea { anchors.fill: parent }
        Flickable {
            anchors.fill: parent
            anchors.margins: 24
            contentHeight: content.implicitHeight
            clip: true
            Column {
                id: content
                width: parent.width
                spacing: 10
                Text {
                    width: parent.width
                    text: "选择连接方式"
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: Theme.font(20, Font.Bold)
                    color: Theme.serviceText
                }
                Item { width: 1; height: 4 }
                Repeater {
                    model: [
                        { method: "systemProxy", key: "kalvento-connection-system-proxy", icon: "settings_ethernet",
                          title: "系统代理", description: KalventoPlatform.systemProxyDescription },
                        { method: "tun", key: "kalvento-connection-tun", icon: "vpn_lock",
                          title: L10n.virtualAdapterMode, description: L10n.virtualAdapterModeDesc },
                        { method: "localProxy", key: "kalvento-connection-local-proxy", icon: "lan",
                          title: "仅本地代理", description: "不修改系统代理，仅开放本地代理端口" }
                    ]
                    C.AbstractButton {
                        id: option
                        required property var modelData
                        readonly property bool isTun: modelData.method === "tun"
                        readonly property bool available: !isTun || dialogModel.tunReady
                        readonly property bool selected: available && dialogModel.currentMethod === modelData.method
                        objectName: modelData.key
                        width: content.width
                        implicitHeight: Math.max(68, info.implicitHeight + 28)
                        // Not disabled as a whole: the wrench inside stays usable.
                        readonly property bool tappable: available && !dialogModel.busy
                        onClicked: if (tappable) dialogModel.select(modelData.method)
                        background: Rectangle {
                            radius: 16
                            color: option.selected ? Theme.alpha(Theme.accent, Theme.dark ? 36 : 20)
                                   : KalventoStyle.overlay(option.pressed && option.tappable, option.hovered && option.tappable)
                            border.width: 1
                            border.color: option.selected ? Theme.accent : Theme.serviceBorder
                        }
                        contentItem: Item {
                            Icon {
                                id: glyph
                                x: 16
                                anchors.verticalCenter: parent.verticalCenter
                                name: option.modelData.icon
                                size: 22
                                color: !option.available ? Theme.serviceDisabledForeground
                                       : option.selected ? Theme.accent : Theme.serviceMuted
                            }
                            Column {
                                id: info
                                x: 52
                                width: parent.width - x - 16 - trailing.width - 8
                                anchors.verticalCenter: parent.verticalCenter
                                spacing: 2
                                Text {
                                    width: parent.width
                                    text: option.modelData.title
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    font: Theme.font(15, Font.DemiBold)
                                    color: option.available ? Theme.serviceText : Theme.serviceDisabledForeground
                                }
                                Text {
                                    width: parent.width
                                    text: option.modelData.description
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    font: Theme.bodySmall
                                    color: option.available ? Theme.serviceMuted : Theme.serviceDisabledForeground
                                }
                            }
                            Item {
                                id: trailing
                                width: 40; height: 40
                                anchors.right: parent.right
                                anchors.rightMargin: 12
                                anchors.verticalCenter: parent.verticalCenter
                                Rectangle {
                                    objectName: "selectedMark"
                                    visible: option.selected
                                    anchors.centerIn: parent
                                    width: 24; height: 24; radius: 12
                                    color: Theme.accent
                                    Icon { anchors.centerIn: parent; name: "check"; size: 16; color: "#FFFFFF" }
                                }
                                KalventoSpinner {
                                    objectName: option.isTun ? "tunSpinner" : ""
                                    visible: option.isTun && !dialogModel.tunReady && (dialogModel.busy || dialogModel.status.length === 0)
                                    anchors.centerIn: parent
                                    width: 20; height: 20
                                }
                                IconButton {
                                    objectName: option.isTun ? "kalvento-service-install" : ""
                                    visible: option.isTun && !dialogModel.tunReady && !dialogModel.busy && dialogModel.status.length > 0
                                    anchors.centerIn: parent
                                    iconName: "build"
                                    iconSize: 20
                                    iconColor: Theme.accent
                                    Accessible.name: L10n.macosTunAuthorize
                                    C.ToolTip.visible: hovered
                                    C.ToolTip.text: L10n.macosTunAuthorize
                                    onClicked: dialogModel.authorize()
                                }
                            }
                        }
                    }
                }
                Text {
                    objectName: "tunAuthorizationNote"
                    visible: !dialogModel.tunReady
                    width: parent.width
                    text: L10n.macosTunAuthorizationRequired
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodySmall
                    color: Theme.serviceText
                }
                Text {
                    objectName: "serviceUpdateNote"
                    visible: dialogModel.status === "repairRequired"
                    width: parent.width
                    text: L10n.serviceUpdateDescription
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodySmall
                    color: Theme.serviceMuted
                }
                Rectangle {
                    id: progress
                    objectName: "switchProgress"
                    visible: dialogModel.busy && dialogModel.tunReady
                    width: parent.width
                    height: 4
                    radius: 2
                    clip: true
                    color: Theme.alpha(Theme.accent, 40)
                    Rectangle {
                        width: parent.width * 0.3
                        height: parent.height
                        radius: 2
                        color: Theme.accent
                        NumberAnimation on x {
                            running: progress.visible
                            loops: Animation.Infinite
                            from: -progress.width * 0.3
                            to: progress.width
                            duration: Math.max(1, Theme.ms(1200))
                        }
                    }
                }
                Text {
                    objectName: "connectionMethodMessage"
                    visible: dialogModel.message.length > 0
                    width: parent.width
                    text: dialogModel.message
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.bodySmall
                    color: "#C64F4F"
                }
            }
        }
    }
}
