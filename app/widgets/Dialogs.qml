pragma Singleton
import QtQuick

// showCommonDialog: opens a dialog component over `host`'s window and gives
// a promise of its result (undefined when dismissed); the dialog goes away
// once closed.
QtObject {
    // The dialog shown last and still open, or null.
    property var current: null

    function show(component, properties, host) {
        const d = component.createObject(host, properties || {})
        if (!d)
            return Promise.reject(new Error(component.errorString()))
        const answered = new Promise(function (resolve) {
            d.closed.connect(function () {
                if (Dialogs.current === d)
                    Dialogs.current = null
                resolve(d.answer)
                Qt.callLater(function () { if (d && typeof d.destroy === "function") d.destroy() })
            })
        })
        current = d
        d.open()
        return answered
    }
}
