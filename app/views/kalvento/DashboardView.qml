import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Templates as T
import Kalvento.Controls
import Kalvento.Service

// The dashboard: the greeting, the service notices, then the connection
// card beside (920·s and wider), above (540·s) or above and over the plan
// and preference cards.
Rectangle {
    id: page
    objectName: "kalvento-dashboard"
    color: Theme.servicePage
    readonly property real s: Theme.textScale
    readonly property bool compact: width < 984 || height < 660
    readonly property real margin: compact ? 16 : 32
    readonly property alias model: dash
    readonly property string layout: dash.cardsLayout(width - 2 * margin, s)
    signal coreStatusRequested()
    signal announcementsRequested()
    signal supportRequested()
    // No connection method dialog in the module yet: the host shows one.
    signal connectionMethodRequested(string preselected)

    KalventoDashboardModel { id: dash; mutedColor: Theme.serviceMuted }
    Component.onCompleted: Qt.callLater(dash.firstFrame)

    // The navigator this page is on (wide layout), and the shared openers
    // of the service pages once the module has them.
    readonly property var navigator: C.StackView.view
    property var snackBar: null
    function pages() { return typeof KalventoPages !== "undefined" ? KalventoPages : null }
    function openCoreStatus() {
        page.coreStatusRequested()
        if (pages()) pages().openKalventoCoreStatus(navigator, snackBar)
    }
    function openAnnouncements() {
        page.announcementsRequested()
        if (pages()) pages().openKalventoAnnouncements(navigator, snackBar)
    }
    function openSupport() {
        page.supportRequested()
        if (pages()) pages().openKalventoSupport(page, snackBar)
    }
    // The connection method dialog over the window, with the method in use;
    // settles with the dialog's result once it closes.
    function manageConnection() {
        const c = Qt.createComponent("ConnectionMethodDialog.qml", Component.PreferSynchronous)
        if (c.status !== Component.Ready) {
            page.connectionMethodRequested(dash.preselectedMethod)
            return undefined
        }
        const host = page.Window.contentItem || page
        const d = c.createObject(host, { currentMethod: dash.preselectedMethod, width: host.width, height: host.height })
        if (!d) return undefined
        return new Promise(resolve => d.done.connect(result => { d.destroy(); resolve(result) }))
    }

    KalventoPageHeader {
        id: header
        width: parent.width
        eyebrow: page.width < 760 * page.s ? "随时出发" : "准备好，随时出发"
        title: dash.greeting
        compact: true
        dense: page.compact
        stackedActions: page.width < 460 * page.s
        autoStackActions: false
        KalventoHeaderActions {
            compact: page.width < 760 * page.s
            showAnnouncements: true
            showSupport: true
            onCoreStatusPressed: page.openCoreStatus()
            onAnnouncementsPressed: page.openAnnouncements()
            onSupportPressed: page.openSupport()
        }
    }

    Flickable {
        id: body
        objectName: "kalvento-dashboard-body"
        anchors { top: header.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        contentHeight: column.height + page.margin
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: column
            x: page.margin
            width: page.width - 2 * page.margin
            ServiceSlot {
                id: serviceNotice
                width: parent.width
                file: "KalventoServiceUpdateNotice.qml"
                properties: ({ manageAction: page.manageConnection })
            }
            KalventoRestoreNotice { width: parent.width }
            Item { width: 1; height: dash.offline ? 12 : 0 }
            ServiceSlot {
                id: lineBanner
                objectName: "kalvento-dashboard-line-banner"
                width: parent.width
                file: dash.showLineBanner ? "KalventoLineStatusBanner.qml" : ""
                properties: ({ navigator: page.navigator, snackBar: page.snackBar })
            }
            Item { width: 1; height: lineBanner.present ? (page.compact ? 14 : 22) : 0 }
            Item {
                id: cards
                objectName: "kalvento-dashboard-cards"
                width: parent.width
                readonly property real sideWidth: (width - 22) * 4 / 11
                readonly property real halfWidth: (width - 16) / 2
                height: page.layout === "row" ? Math.max(connection.height, side.height)
                      : page.layout === "summaryRow" ? connection.height + 16 + summary.height
                      : connection.height + 16 + plan.height + 18 + preference.height
                ConnectionCard {
                    id: connection
                    width: page.layout === "row" ? cards.width - 22 - cards.sideWidth : cards.width
                }
                Item {
                    id: side
                    visible: page.layout === "row"
                    x: connection.width + 22
                    width: cards.sideWidth
                    height: plan.height + 18 + preference.height
                }
                Item {
                    id: summary
                    objectName: page.layout === "summaryRow" ? "kalvento-home-summary-row" : ""
                    visible: page.layout === "summaryRow"
                    y: connection.height + 16
                    width: cards.width
                    height: Math.max(plan.height, preference.height)
                }
                PlanCard {
                    id: plan
                    x: page.layout === "row" ? side.x : 0
                    y: page.layout === "row" ? 0 : connection.height + 16
                    width: page.layout === "row" ? cards.sideWidth : page.layout === "summaryRow" ? cards.halfWidth : cards.width
                }
                PreferenceCard {
                    id: preference
                    x: page.layout === "row" ? side.x : page.layout === "summaryRow" ? cards.halfWidth + 16 : 0
                    y: page.layout === "row" ? plan.height + 18
                     : page.layout === "summaryRow" ? connection.height + 16 : connection.height + 16 + plan.height + 18
                    width: page.layout === "row" ? cards.sideWidth : page.layout === "summaryRow" ? cards.halfWidth : cards.width
                }
            }
        }
    }

    // The connection card.
    component ConnectionCard: KalventoCard {
        id: card
        objectName: "kalvento-connection-card"
        radius: 22
        height: dash.cardHeight(page.compact, width, page.s)
        readonly property real pad: page.compact ? 18 : 24
        Item {
            id: statusRow
            objectName: "kalvento-connection-status-row"
            x: card.pad; y: card.pad
            width: card.width - 2 * card.pad
            height: 24
            Rectangle {
                id: dot
                width: 9; height: 9; radius: 4.5
                anchors.verticalCenter: parent.verticalCenter
                color: dash.dotTone === "amber" ? "#B87516" : dash.dotTone === "green" ? "#2F9468" : Theme.alpha(Theme.accent, 115)
            }
            Text {
                id: statusText
                anchors { left: dot.right; leftMargin: 8; verticalCenter: parent.verticalCenter }
                text: dash.statusText
                textFormat: Text.PlainText
                font: Theme.font(13, Font.DemiBold)
                color: Theme.serviceText
            }
            Text {
                objectName: "kalvento-connection-card-meta"
                anchors { left: statusText.right; leftMargin: 12; right: parent.right; verticalCenter: parent.verticalCenter }
                horizontalAlignment: Text.AlignRight
                text: dash.methodLabel + " · " + dash.modeLabel
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font: Theme.font(13, Font.Normal)
                color: Theme.serviceMuted
            }
        }
        // The button and the texts: side by side when compact, else stacked.
        Item {
            id: middle
            objectName: page.compact ? "kalvento-connection-controls" : "kalvento-connection-middle"
            anchors { top: statusRow.bottom; left: parent.left; right: parent.right; bottom: strip.top; leftMargin: card.pad; rightMargin: card.pad }
            ConnectButton {
                id: power
                size: page.compact ? 76 : 116
                x: page.compact ? 0 : (middle.width - width) / 2
                y: page.compact ? (middle.height - height) / 2 : Math.max(8, (middle.height - height - texts.height - 18) / 2)
            }
            Column {
                id: texts
                x: page.compact ? power.width + 18 : 0
                y: page.compact ? (middle.height - height) / 2 : power.y + power.height + 18
                width: page.compact ? middle.width - power.width - 18 : middle.width
                spacing: 6
                Text {
                    objectName: "kalvento-connection-title"
                    width: parent.width
                    horizontalAlignment: page.compact ? Text.AlignLeft : Text.AlignHCenter
                    text: dash.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font: Theme.font(page.compact ? 22 : 28, Font.Bold)
                    color: Theme.serviceText
                }
                Text {
                    objectName: "kalvento-connection-description"
                    width: parent.width
                    horizontalAlignment: page.compact ? Text.AlignLeft : Text.AlignHCenter
                    text: dash.description
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                    font: Theme.font(13, Font.Normal)
                    color: Theme.serviceMuted
                }
            }
        }
        // The node connections use.
        Rectangle {
            id: strip
            objectName: "kalvento-home-current-node"
            anchors { left: parent.left; right: parent.right; bottom: traffic.top; leftMargin: 1; rightMargin: 1; bottomMargin: 10 }
            height: 66
            color: Theme.serviceSoft
            Rectangle { width: parent.width; height: 1; color: Theme.serviceBorder }
            TapHandler { enabled: dash.hasNodeGroup; onTapped: dash.openNodes() }
            Rectangle {
                id: flagTile
                x: card.pad - 1
                anchors.verticalCenter: parent.verticalCenter
                width: 42; height: 42; radius: 12
                color: Theme.alpha(Theme.accent, 22)
                FlagGlyph { anchors.centerIn: parent; size: 20; source: dash.nodeFlag; home: dash.nodeHome }
            }
            Column {
                anchors { left: flagTile.right; leftMargin: 12; right: delayButton.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
                spacing: 2
                Text { text: "当前节点"; textFormat: Text.PlainText; font: Theme.font(12, Font.Normal); color: Theme.serviceMuted }
                Text {
                    objectName: "kalvento-home-node-name"
                    width: parent.width
                    text: dash.nodeName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: Theme.font(14, Font.DemiBold)
                    color: Theme.serviceText
                }
            }
            T.Button {
                id: delayButton
                objectName: "kalvento-home-node-delay-test"
                anchors { right: chevron.left; rightMargin: 4; verticalCenter: parent.verticalCenter }
                enabled: dash.canTestNode
                height: 36
                width: delayRow.implicitWidth + 20
                onClicked: dash.testNode()
                background: Rectangle { radius: 10; color: KalventoStyle.overlay(delayButton.pressed, delayButton.hovered) }
                contentItem: Item {
                    Row {
                        id: delayRow
                        anchors.centerIn: parent
                        spacing: 6
                        Item {
                            width: 18; height: 18
                            anchors.verticalCenter: parent.verticalCenter
                            KalventoSpinner { visible: dash.nodeTesting; anchors.centerIn: parent; width: 16; height: 16; color: dash.nodeDelayColor }
                            Icon { visible: !dash.nodeTesting; anchors.centerIn: parent; name: "monitor_heart"; size: 18; color: dash.nodeDelayColor }
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: dash.nodeDelayLabel
                            textFormat: Text.PlainText
                            font: Theme.font(13, Font.DemiBold)
                            color: dash.nodeDelayColor
                        }
                    }
                }
            }
            T.Button {
                id: chevron
                objectName: "kalvento-home-node-page-button"
                anchors { right: parent.right; rightMargin: card.pad - 8; verticalCenter: parent.verticalCenter }
                width: 36; height: 36
                enabled: dash.hasNodeGroup
                onClicked: dash.openNodes()
                T.ToolTip.visible: hovered
                T.ToolTip.text: "选择节点"
                background: Rectangle { radius: 18; color: KalventoStyle.overlay(chevron.pressed, chevron.hovered) }
                contentItem: Icon { name: "chevron_right"; size: 22; color: chevron.enabled ? Theme.serviceText : Theme.serviceDisabledForeground }
            }
        }
        TrafficMonitor {
            id: traffic
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom; leftMargin: card.pad; rightMargin: card.pad; bottomMargin: 14 }
        }
    }

    component ConnectButton: T.Button {
        id: button
        objectName: "kalvento-home-connect-button"
        property real size: 116
        width: size
        height: size
        enabled: dash.canToggle
        onClicked: dash.toggle()
        background: Item {
            // Raised when connected.
            Rectangle {
                visible: dash.connected
                anchors.fill: parent
                anchors.topMargin: 6
                anchors.bottomMargin: -6
                radius: width / 2
                color: Theme.alpha(Theme.accent, 60)
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: dash.connected ? Theme.accent : Theme.serviceSoft
                border.width: dash.connected ? 0 : 2
                border.color: button.enabled ? Theme.accent : Theme.serviceDisabledForeground
                opacity: button.enabled || dash.busy ? 1 : 0.6
                Rectangle { anchors.fill: parent; radius: width / 2; color: KalventoStyle.overlay(button.pressed, button.hovered) }
            }
        }
        contentItem: Item {
            KalventoSpinner { visible: dash.busy; anchors.centerIn: parent; width: 28; height: 28; stroke: 3; color: dash.connected ? "#FFFFFF" : Theme.accent }
            Icon {
                visible: !dash.busy
                anchors.centerIn: parent
                name: "power_settings_new"
                size: button.size * 0.42
                color: dash.connected ? "#FFFFFF" : (button.enabled ? Theme.accent : Theme.serviceDisabledForeground)
            }
        }
    }

    component TrafficMonitor: Item {
        id: monitor
        objectName: "kalvento-live-traffic"
        readonly property bool narrow: width < 340 * page.s
        readonly property real grow: page.s > 1 ? 26 * (page.s - 1) : 0
        height: 24 + (narrow ? 118 : 72) + grow
        Accessible.name: "实时流量，上传 " + dash.uploadRate + "，下载 " + dash.downloadRate
        Row {
            id: titleRow
            spacing: 6
            height: 24
            Icon { name: "show_chart"; size: 18; color: Theme.serviceMuted; anchors.verticalCenter: parent.verticalCenter }
            Text { text: "实时流量"; textFormat: Text.PlainText; font: Theme.font(13, Font.DemiBold); color: Theme.serviceText; anchors.verticalCenter: parent.verticalCenter }
        }
        KalventoTrafficPlot {
            id: plot
            objectName: "kalvento-traffic-plot"
            y: titleRow.height + 6
            width: monitor.narrow ? monitor.width : monitor.width - 2 * 76 - 16
            height: monitor.narrow ? monitor.height - titleRow.height - 6 - 56 : monitor.height - titleRow.height - 12
            samples: dash.samples
            gridColor: Theme.serviceBorder
        }
        Row {
            x: monitor.narrow ? (monitor.width - width) / 2 : plot.width + 16
            y: monitor.narrow ? plot.y + plot.height + 6 : plot.y + (plot.height - 50) / 2
            Rate { label: "上传"; icon: "arrow_upward"; value: dash.uploadRate; rateColor: "#2F9468" }
            Rate { label: "下载"; icon: "arrow_downward"; value: dash.downloadRate; rateColor: Theme.accent }
        }
    }

    component Rate: Column {
        id: rate
        property string label
        property string icon
        property string value
        property color rateColor
        objectName: "kalvento-traffic-rate-" + label
        width: 76
        spacing: 4
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 2
            Icon { name: rate.icon; size: 14; color: Theme.serviceMuted; anchors.verticalCenter: parent.verticalCenter }
            Text { objectName: "kalvento-traffic-label-" + rate.label; text: rate.label; textFormat: Text.PlainText; font: Theme.font(12, Font.Normal); color: Theme.serviceMuted }
        }
        Text {
            objectName: "kalvento-traffic-value-" + rate.label
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: rate.value
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font: Theme.font(14, 600)
            color: rate.rateColor
        }
    }

    component PlanCard: KalventoCard {
        id: planCard
        readonly property real pad: page.compact ? 16 : 24
        readonly property real gap: page.compact ? 12 : 0
        objectName: dash.hasPlan ? "kalvento-plan-card" : dash.planLoading ? "kalvento-plan-card-loading" : "kalvento-plan-card-unavailable"
        radius: 22
        height: dash.hasPlan ? planBody.implicitHeight + 2 * pad : 250
        clip: true
        // Without a plan.
        Column {
            visible: !dash.hasPlan
            x: planCard.pad; y: planCard.pad
            width: planCard.width - 2 * planCard.pad
            spacing: 10
            Text { text: "我的套餐"; textFormat: Text.PlainText; font: Theme.font(13, Font.Normal); color: Theme.serviceMuted }
            Text { width: parent.width; text: dash.planLoading ? "套餐信息获取中" : "套餐信息暂不可用"; textFormat: Text.PlainText; wrapMode: Text.Wrap; font: Theme.font(20, Font.Bold); color: Theme.serviceText }
            Text { width: parent.width; text: dash.planLoading ? "正在同步账户与套餐信息" : "线路仍可继续使用，可点击右上角重新同步"; textFormat: Text.PlainText; wrapMode: Text.Wrap; font: Theme.font(13, Font.Normal); color: Theme.serviceMuted }
        }
        Item {
            visible: !dash.hasPlan && dash.planLoading
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: planCard.pad }
            height: 4
            clip: true
            Rectangle { anchors.fill: parent; radius: 2; color: Theme.serviceBorder }
            Rectangle {
                id: runner
                width: parent.width * 0.3; height: 4; radius: 2
                color: Theme.accent
                NumberAnimation on x { from: -runner.width; to: runner.parent.width; duration: 1400; loops: Animation.Infinite; running: runner.visible && Theme.motionScale > 0 }
            }
        }
        // With a plan.
        Column {
            id: planBody
            visible: dash.hasPlan
            x: planCard.pad; y: planCard.pad
            width: planCard.width - 2 * planCard.pad
            Item {
                width: parent.width
                height: Math.max(headText.height, badge.height)
                Column {
                    id: headText
                    width: parent.width - badge.width - 10
                    Text { text: "我的套餐"; textFormat: Text.PlainText; font: Theme.font(13, Font.Normal); color: Theme.serviceMuted }
                    Text { objectName: "kalvento-plan-name"; width: parent.width; text: dash.planName; textFormat: Text.PlainText; elide: Text.ElideRight; maximumLineCount: 1; font: Theme.font(17, Font.Bold); color: Theme.serviceText }
                }
                Rectangle {
                    id: badge
                    objectName: "kalvento-plan-status"
                    anchors.right: parent.right
                    width: badgeText.implicitWidth + 18; height: 26; radius: 13
                    color: Theme.alpha(dash.planStatusColor, 31)
                    Text { id: badgeText; anchors.centerIn: parent; text: dash.planStatusText; textFormat: Text.PlainText; font: Theme.font(12, Font.DemiBold); color: dash.planStatusColor }
                }
            }
            Item { width: 1; height: planCard.gap || 26 }
            Row {
                spacing: 4
                Text { text: dash.remainingValue; textFormat: Text.PlainText; font: Theme.font(34, Font.Bold); color: Theme.serviceText }
                Text { anchors.baseline: parent.children[0].baseline; text: dash.remainingUnit; textFormat: Text.PlainText; font: Theme.font(15, Font.Medium); color: Theme.serviceMuted }
            }
            Text { text: "剩余流量"; textFormat: Text.PlainText; font: Theme.font(13, Font.Normal); color: Theme.serviceMuted }
            Item { width: 1; height: planCard.gap || 20 }
            Rectangle {
                objectName: "kalvento-plan-progress"
                width: parent.width; height: 8; radius: 4
                color: Theme.serviceBorder
                Rectangle { width: parent.width * dash.usedShare; height: 8; radius: 4; color: Theme.accent }
            }
            Item { width: 1; height: 8 }
            Item {
                width: parent.width
                height: usedLabel.height
                Text { id: usedLabel; objectName: "kalvento-plan-used"; text: dash.usedText; textFormat: Text.PlainText; font: Theme.font(12, Font.Normal); color: Theme.serviceMuted }
                Text { objectName: "kalvento-plan-total"; anchors.right: parent.right; text: dash.totalText; textFormat: Text.PlainText; font: Theme.font(12, Font.Normal); color: Theme.serviceMuted }
            }
            Item { width: 1; height: planCard.gap || 20 }
            Rectangle { width: parent.width; height: 1; color: Theme.serviceBorder }
            Item { width: 1; height: planCard.gap || 16 }
            Text { objectName: "kalvento-plan-expiry"; text: dash.expiryText; textFormat: Text.PlainText; font: Theme.font(13, Font.Normal); color: Theme.serviceText }
            Item { width: 1; height: planCard.gap || 16 }
            KalventoButton {
                objectName: "kalvento-plan-account-button"
                width: parent.width
                kind: "outlined"
                text: "查看账户  ›"
                onClicked: dash.openAccount()
            }
        }
    }

    component PreferenceCard: KalventoCard {
        id: pref
        objectName: "kalvento-preference-card"
        readonly property real pad: page.compact ? 16 : 24
        radius: 22
        height: prefBody.implicitHeight + 2 * pad
        Column {
            id: prefBody
            x: pref.pad; y: pref.pad
            width: pref.width - 2 * pref.pad
            spacing: 12
            Item {
                width: parent.width
                height: 24
                Text { anchors.verticalCenter: parent.verticalCenter; text: "连接偏好"; textFormat: Text.PlainText; font: Theme.font(16, Font.Bold); color: Theme.serviceText }
                Text { anchors { right: parent.right; verticalCenter: parent.verticalCenter } text: "点击可更改"; textFormat: Text.PlainText; font: Theme.font(12, Font.Normal); color: Theme.serviceMuted }
            }
            PreferenceRow {
                objectName: "kalvento-mode-preference"
                width: parent.width
                iconName: "alt_route"
                label: "运行模式"
                value: dash.modeLabel
                onTapped: modePicker.open()
            }
            PreferenceRow {
                objectName: "kalvento-connection-preference"
                width: parent.width
                iconName: "lan"
                label: "连接方式"
                value: dash.methodLabel
                onTapped: page.manageConnection()
            }
        }
    }

    component PreferenceRow: T.Button {
        id: row
        property string iconName
        property string label
        property string value
        signal tapped()
        onClicked: tapped()
        height: 58
        background: Rectangle { radius: 12; color: KalventoStyle.overlay(row.pressed, row.hovered) }
        contentItem: Item {
            Rectangle {
                id: rowTile
                width: 42; height: 42; radius: 12
                anchors.verticalCenter: parent.verticalCenter
                color: Theme.alpha(Theme.accent, 24)
                Icon { anchors.centerIn: parent; name: row.iconName; size: 22; color: Theme.accent }
            }
            Column {
                anchors { left: rowTile.right; leftMargin: 12; right: rowChevron.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
                Text { text: row.label; textFormat: Text.PlainText; font: Theme.font(12, Font.Normal); color: Theme.serviceMuted }
                Text { width: parent.width; text: row.value; textFormat: Text.PlainText; elide: Text.ElideRight; font: Theme.font(14, Font.DemiBold); color: Theme.serviceText }
            }
            Icon { id: rowChevron; anchors { right: parent.right; verticalCenter: parent.verticalCenter } name: "chevron_right"; size: 20; color: Theme.serviceMuted }
        }
    }

    // The mode picker: tapping an option closes with its mode.
    T.Popup {
        id: modePicker
        objectName: "kalvento-mode-picker"
        parent: T.Overlay.overlay
        modal: true
        anchors.centerIn: parent
        width: Math.min(500, page.width - 32)
        // A template popup has no size of its own: its content gives it.
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        padding: 24
        background: Rectangle { radius: 24; color: Theme.serviceSurface; border.color: Theme.serviceBorder }
        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.38) }
        readonly property var options: [
            { key: "kalvento-mode-rule", mode: "rule", icon: "alt_route", title: "智能模式", description: "按规则自动分流" },
            { key: "kalvento-mode-global", mode: "global", icon: "public", title: "全局模式", description: "全部流量使用所选节点" },
            { key: "kalvento-mode-direct", mode: "direct", icon: "arrow_forward", title: "直连模式", description: "全部流量直接连接" }
        ]
        function pick(mode) { close(); dash.chooseMode(mode) }
        contentItem: Column {
            spacing: 10
            Text { text: "选择运行模式"; textFormat: Text.PlainText; font: Theme.font(18, Font.Bold); color: Theme.serviceText; bottomPadding: 6 }
            Repeater {
                model: modePicker.options
                T.Button {
                    id: option
                    required property var modelData
                    readonly property bool current: modelData.mode === dash.mode
                    objectName: modelData.key
                    width: modePicker.availableWidth
                    height: 64
                    onClicked: modePicker.pick(modelData.mode)
                    background: Rectangle {
                        radius: 14
                        color: option.current ? Theme.alpha(Theme.accent, 26) : (Theme.dark ? "#202A3A" : "#F5F8FF")
                        border.color: option.current ? Theme.alpha(Theme.accent, 140) : (Theme.dark ? "#344155" : "#D9E2F1")
                    }
                    contentItem: Item {
                        Icon { id: optionIcon; x: 14; anchors.verticalCenter: parent.verticalCenter; name: option.modelData.icon; size: 22; color: Theme.accent }
                        Column {
                            anchors { left: optionIcon.right; leftMargin: 12; right: optionCheck.left; verticalCenter: parent.verticalCenter }
                            Text { text: option.modelData.title; textFormat: Text.PlainText; font: Theme.font(15, Font.DemiBold); color: Theme.serviceText }
                            Text { text: option.modelData.description; textFormat: Text.PlainText; font: Theme.font(12, Font.Normal); color: Theme.dark ? "#A5B1C4" : "#7888A3" }
                        }
                        Icon { id: optionCheck; visible: option.current; anchors { right: parent.right; rightMargin: 14; verticalCenter: parent.verticalCenter } name: "check_circle"; size: 20; color: Theme.accent }
                    }
                }
            }
        }
    }

    // The clock warning: once in a card's life; connecting waits for it.
    T.Popup {
        id: clockWarning
        objectName: "kalvento-clock-warning-dialog"
        parent: T.Overlay.overlay
        modal: true
        anchors.centerIn: parent
        width: Math.min(420, page.width - 32)
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        padding: 24
        closePolicy: T.Popup.CloseOnEscape
        onClosed: dash.clockWarningClosed()
        background: Rectangle { radius: 24; color: Theme.serviceSurface; border.color: Theme.serviceBorder }
        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.38) }
        contentItem: Column {
            spacing: 14
            Text { text: "电脑时间不准确"; textFormat: Text.PlainText; font: Theme.font(18, Font.Bold); color: Theme.serviceText }
            Text { width: clockWarning.availableWidth; text: "请同步电脑时间，否则可能无法连接。"; textFormat: Text.PlainText; wrapMode: Text.Wrap; font: Theme.font(14, Font.Normal); color: Theme.serviceMuted }
            Row {
                anchors.right: parent.right
                spacing: 8
                KalventoButton { objectName: "kalvento-clock-later-button"; kind: "link"; text: "稍后"; onClicked: clockWarning.close() }
                KalventoButton { objectName: "kalvento-clock-settings-button"; text: "知道了"; onClicked: clockWarning.close() }
            }
        }
    }
    Connections {
        target: dash
        function onClockWarningRequested() { clockWarning.open() }
    }
}
