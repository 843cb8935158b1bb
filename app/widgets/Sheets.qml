pragma Singleton
import QtQuick
// The stack type alone: importing the styled controls would load a style at start.
import QtQuick.Templates as C

// showSheet and showExtend: a side sheet on the desktop layout, a bottom
// sheet (showSheet) or a pushed page (showExtend) on the mobile one or when
// asked for full screen. Each gives a promise of the result.
QtObject {
    id: sheets
    property bool mobile: false
    // The sheet shown last and still open, or null.
    property var current: null
    // Made when first asked for: the sheets import this module themselves.
    property Component _sideComponent: null
    property Component _bottomComponent: null
    property Component _pageComponent: null
    function _page() { return _pageComponent || (_pageComponent = Qt.createComponent("SheetPage.qml")) }
    function _stackOf(item) {
        for (let p = item; p; p = p.parent)
            if (p instanceof C.StackView) return p
        return null
    }

    // The nearest SheetProvider around `item`, or null.
    function providerOf(item) {
        for (let p = item; p; p = p.parent)
            if (p.sheetProvider === true) return p
        return null
    }
    // Closes what `item` is shown in with `result`: through the nearest
    // provider's nested callback when it has one, else the sheet or the page.
    function safeNestedPop(item, result) {
        const provider = providerOf(item)
        if (provider && provider.nestedPop) {
            provider.nestedPop(result)
            return
        }
        const route = provider ? provider.host : null
        if (route && typeof route.done === "function") {
            route.done(result)
            return
        }
        const nav = _stackOf(item)
        if (!nav || nav.depth < 2) return
        if (route) route.result = result
        nav.pop()
    }
    // Room editors leave above their content under a floating header.
    function sheetTopPadding(item) {
        const provider = providerOf(item)
        return provider && provider.notifiedType === "bottomSheet" ? 68 : 10
    }

    function _side() { return _sideComponent || (_sideComponent = Qt.createComponent("SideSheet.qml")) }
    function _bottom() { return _bottomComponent || (_bottomComponent = Qt.createComponent("BottomSheet.qml")) }

    function _popup(component, host, props) {
        const s = component.createObject(host, props)
        const answered = new Promise(function (resolve) {
            s.closed.connect(function () {
                if (sheets.current === s)
                    sheets.current = null
                resolve(s.answer)
                Qt.callLater(function () { if (s && typeof s.destroy === "function") s.destroy() })
            })
        })
        current = s
        s.open()
        return answered
    }
    function showSheet(host, content, props) {
        props = props || {}
        if (mobile)
            return _popup(_bottom(), host, props.backgroundColor ? { content: content, backgroundColor: props.backgroundColor } : { content: content })
        const options = { content: content, maxWidth: props.maxWidth === undefined ? 360 : props.maxWidth }
        if (props.backgroundColor)
            options.backgroundColor = props.backgroundColor
        return _popup(_side(), host, options)
    }
    function showExtend(host, content, props) {
        props = props || {}
        if (mobile || props.forceFullScreen === true) {
            const nav = _stackOf(host)
            if (!nav) return Promise.reject(new Error("no page stack"))
            return new Promise(resolve => {
                const page = nav.push(_page(), { content: content })
                page.C.StackView.removed.connect(() => resolve(page.result))
            })
        }
        return _popup(_side(), host, { content: content, maxWidth: 360, blur: props.blur !== false })
    }
}
