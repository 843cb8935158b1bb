import QtQuick
import Kalvento.Controls
import Kalvento.L10n
import Kalvento.Service

// The main screen: one page per navigation item; a bottom bar up to 600
// pixels, a rail of the five primary pages above; in the wide layout each
// page has its own navigator. back() pops the current page's sub-page, else
// asks to close (closeRequested).
Rectangle {
    id: home
    objectName: "home-page"
    // label -> Component of the page; none: a titled placeholder.
    property var pageFor: null
    signal closeRequested()
    readonly property alias model: nav
    readonly property alias pager: pager
    color: Theme.serviceNavigation

    KalventoHomeModel { id: nav }
    function _reportSize() { nav.setViewSize(width, height) }
    onWidthChanged: _reportSize()
    onHeightChanged: _reportSize()
    Component.onCompleted: { _reportSize(); pager.jumpTo(nav.currentLabel) }

    // The page of a label, the navigator enclosing it (wide only).
    function stackOf(label) {
        const i = nav.indexOfLabel(label)
        if (i < 0) return null
        const slot = pages.itemAt(i)
        return slot ? slot.stack : null
    }
    function back() {
        const stack = stackOf(nav.currentLabel)
        if (stack && stack.depth > 1) { stack.closePage(undefined); return false }
        home.closeRequested()
        return false
    }
    function choose(label) {
        // Picking the account entry shows the account page itself.
        if (label === "account") {
            const stack = stackOf("account")
            if (stack && stack.depth > 1) stack.pop(null)
        }
        nav.setPage(label)
    }

    Rectangle {
        id: rail
        objectName: "home-rail"
        visible: !nav.mobile
        width: visible ? 104 : 0
        height: parent.height
        color: Theme.serviceNavigation
        Flickable {
            anchors { fill: parent; topMargin: 22 + 10; bottomMargin: 16 }
            contentHeight: railColumn.height
            clip: true
            Column {
                id: railColumn
                width: rail.width
                spacing: 8
                Repeater {
                    model: nav.railItems
                    Item {
                        id: dest
                        required property int index
                        required property var modelData
                        readonly property bool selected: index === nav.railIndex
                        objectName: "rail-" + modelData.label
                        width: rail.width
                        height: 64
                        Rectangle {
                            width: 56; height: 32; radius: 16
                            anchors.horizontalCenter: parent.horizontalCenter
                            color: dest.selected ? Theme.serviceNavigationIndicator : "transparent"
                            Icon { anchors.centerIn: parent; name: home.glyph(dest.modelData.icon); size: 24; color: dest.selected ? Theme.accent : Theme.serviceMuted }
                        }
                        Text {
                            y: 36
                            width: parent.width
                            horizontalAlignment: Text.AlignHCenter
                            text: dest.modelData.text
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font: Theme.font(14, dest.selected ? Font.DemiBold : Font.Medium)
                            color: dest.selected ? Theme.accent : Theme.serviceMuted
                        }
                        TapHandler { onTapped: home.choose(dest.modelData.label) }
                    }
                }
            }
        }
    }

    Item {
        id: pagesArea
        objectName: "home-pages"
        x: rail.width
        width: home.width - rail.width
        height: home.height - bottomBar.height
        clip: true
        // The rail's width reaches the app a turn after the layout.
        onWidthChanged: Qt.callLater(() => nav.setPagesWidth(pagesArea.width))
        Item {
            id: pager
            objectName: "home-pager"
            width: pagesArea.width
            height: pagesArea.height
            property int page: 0
            property bool jumping: true
            x: -page * width
            Behavior on x {
                enabled: !pager.jumping
                NumberAnimation { duration: Theme.ms(300); easing.type: Easing.OutCubic }
            }
            function moveTo(label, noAnimation) {
                const i = nav.indexOfLabel(label)
                if (i < 0) return
                jumping = !(nav.animateToPage && nav.mobile && !noAnimation)
                page = i
                jumping = true
            }
            function jumpTo(label) { moveTo(label, true) }
            Repeater {
                id: pages
                model: nav.itemCount
                // A count change (the width crossed 600, logs on or off): jump.
                onCountChanged: Qt.callLater(() => pager.jumpTo(nav.currentLabel))
                Item {
                    id: slot
                    required property int index
                    readonly property var item: nav.items[index] || ({})
                    readonly property var stack: loader.item && !nav.mobile ? loader.item : null
                    objectName: "home-slot-" + (item.label || "")
                    x: index * pager.width
                    width: pager.width
                    height: pager.height
                    // A page is made when first shown, as a pager builds its
                    // pages; a kept one stays from then on.
                    readonly property bool current: pager.page === slot.index
                    property bool shown: false
                    onCurrentChanged: if (current) shown = true
                    Component.onCompleted: if (current) shown = true
                    Loader {
                        id: loader
                        anchors.fill: parent
                        // Pages not kept live only while shown.
                        active: slot.current || (slot.item.keep !== false && slot.shown)
                        sourceComponent: nav.mobile ? bare : stacked
                    }
                    readonly property Component page: home.pageComponent(item.label) || placeholder
                    // A page the app has not given yet: its name on the page colour.
                    Component {
                        id: placeholder
                        Rectangle {
                            objectName: "placeholder-page"
                            color: Theme.servicePage
                            Text { anchors.centerIn: parent; text: slot.item.text || ""; textFormat: Text.PlainText; font: Theme.titleLarge; color: Theme.serviceMuted }
                        }
                    }
                    Component {
                        id: stacked
                        KalventoPageStack {
                            objectName: "home-stack-" + (slot.item.label || "")
                            initialItem: slot.page
                        }
                    }
                    Component {
                        id: bare
                        Loader { sourceComponent: slot.page }
                    }
                }
            }
        }
    }
    Connections {
        target: nav
        function onChanged() { if (pager.page !== nav.indexOfLabel(nav.currentLabel)) pager.moveTo(nav.currentLabel, false) }
    }

    // The icon font has the plain glyphs: "settings" for "settings_outlined".
    function glyph(name) { return (name || "").replace(/_(outlined|rounded|sharp)$/, "") }
    function pageComponent(label) { return (pageFor ? pageFor(label) : null) || builtInPages[label] || null }
    // The pages this module has itself, unless the app gives its own.
    readonly property var builtInPages: ({ dashboard: dashboardPage, proxies: proxiesPage })
    Component { id: dashboardPage; DashboardView {} }
    Component { id: proxiesPage; ProxiesView {} }

    Rectangle {
        id: bottomBar
        objectName: "home-bottom-bar"
        visible: nav.mobile
        width: home.width
        height: visible ? 80 : 0
        y: home.height - height
        color: Theme.serviceNavigation
        Rectangle { width: parent.width; height: 1; color: Theme.serviceBorder }
        Row {
            anchors.fill: parent
            Repeater {
                model: nav.mobile ? nav.items : []
                Item {
                    id: barItem
                    required property int index
                    required property var modelData
                    readonly property bool selected: index === nav.currentIndex
                    objectName: "bar-" + modelData.label
                    width: bottomBar.width / Math.max(1, nav.itemCount)
                    height: bottomBar.height
                    Icon { y: 16; anchors.horizontalCenter: parent.horizontalCenter; name: home.glyph(barItem.modelData.icon); size: 24; color: barItem.selected ? Theme.accent : Theme.serviceMuted }
                    Text {
                        y: 46
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: barItem.modelData.text
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Theme.font(12, barItem.selected ? Font.DemiBold : Font.Normal)
                        color: barItem.selected ? Theme.accent : Theme.serviceMuted
                    }
                    TapHandler { onTapped: nav.setPage(barItem.modelData.label) }
                }
            }
        }
    }
}
