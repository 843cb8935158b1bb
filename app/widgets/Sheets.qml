pragma Singleton
import QtQuick
import QtQuick.Controls as C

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
            let nav = null
            for (let p = host; p && !nav; p = p.parent)
                if (p instanceof C.StackView) nav = p
            if (!nav) return Promise.reject(new Error("no page stack"))
            return new Promise(resolve => {
                const page = nav.push(content, { sheetType: "page" })
                page.C.StackView.removed.connect(() => resolve(page.result))
            })
        }
        return _popup(_side(), host, { content: content, maxWidth: 360, blur: props.blur !== false })
    }
}
