pragma Singleton
import QtQuick
import Kalvento.Controls
import QtQuick.Controls as C

// showSheet and showExtend: a side sheet on the desktop layout, a bottom
// sheet (showSheet) or a pushed page (showExtend) on the mobile one or when
// asked for full screen. Each gives a promise of the result.
QtObject {
    id: sheets
    property bool mobile: false
    readonly property Component _side: Component { SideSheet {} }
    readonly property Component _bottom: Component { BottomSheet {} }

    function _popup(component, host, props) {
        return new Promise(resolve => {
            const s = component.createObject(host, props)
            s.closed.connect(() => {
                const r = s.result
                s.destroy()
                resolve(r)
            })
            s.open()
        })
    }
    function showSheet(host, content, props) {
        props = props || {}
        if (mobile)
            return _popup(_bottom, host, { content: content, backgroundColor: props.backgroundColor || Theme.surface })
        return _popup(_side, host, { content: content, maxWidth: props.maxWidth === undefined ? 360 : props.maxWidth,
                                     backgroundColor: props.backgroundColor || Theme.surface })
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
        return _popup(_side, host, { content: content, maxWidth: 360, blur: props.blur !== false })
    }
}
