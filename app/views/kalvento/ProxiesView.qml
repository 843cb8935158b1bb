import QtQuick
import QtQuick.Controls.Basic as C
import Kalvento.Controls
import Kalvento.Service

// The nodes page: the header with the core status action, the line banner
// while the account line is not ready, then the node list once the line
// can show one.
Rectangle {
    id: view
    objectName: "kalvento-proxies-view"
    color: Theme.servicePage
    readonly property alias nodes: list.model
    signal coreStatusRequested()

    readonly property var navigator: C.StackView.view
    property var snackBar: null
    function openCoreStatus() {
        view.coreStatusRequested()
        if (typeof KalventoPages !== "undefined") KalventoPages.openKalventoCoreStatus(navigator, snackBar)
    }

    KalventoPageHeader {
        id: header
        width: parent.width
        eyebrow: "选择节点"
        title: "线路管理"
        KalventoHeaderActions { onCoreStatusPressed: view.openCoreStatus() }
    }
    Rectangle {
        objectName: "kalvento-proxies-loading"
        visible: list.model.loading
        anchors.top: header.bottom
        width: parent.width
        height: 2
        color: Theme.accent
    }
    ServiceSlot {
        id: banner
        objectName: "kalvento-proxies-banner"
        file: list.model.showBanner ? "KalventoLineStatusBanner.qml" : ""
        properties: ({ navigator: view.navigator, snackBar: view.snackBar })
        anchors { top: header.bottom; left: parent.left; right: parent.right; leftMargin: 32; rightMargin: 32 }
    }
    Item {
        id: body
        anchors { top: banner.bottom; topMargin: banner.present ? 20 : 0; left: parent.left; right: parent.right; bottom: parent.bottom }
        KalventoNodesList {
            id: list
            anchors.fill: parent
            visible: model.showList
        }
        Text {
            objectName: "kalvento-proxies-placeholder"
            visible: !list.model.showList
            anchors.centerIn: parent
            width: Math.min(parent.width - 64, 460)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "线路同步完成后将在这里显示全部可用节点"
            textFormat: Text.PlainText
            font: Theme.font(14, Font.Normal)
            color: Theme.serviceMuted
        }
    }
}
