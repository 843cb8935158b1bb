pragma Singleton
import QtQuick
import Kalvento.Controls

// showCommonDialog: opens a dialog component over `host`'s window and gives
// a promise of its result (undefined when dismissed); the dialog goes away
// once closed.
QtObject {
    function show(component, properties, host) {
        return new Promise((resolve, reject) => {
            const dialog = component.createObject(host, properties || {})
            if (!dialog) {
                reject(new Error(component.errorString()))
                return
            }
            dialog.closed.connect(() => {
                const r = dialog.result
                dialog.destroy()
                resolve(r)
            })
            dialog.open()
        })
    }
}
