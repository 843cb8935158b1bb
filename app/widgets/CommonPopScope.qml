import QtQuick
import Kalvento.Controls
import QtQuick.Controls as C

// A page's guard on leaving: a back request never closes the page by itself;
// `popGuard` answers (a bool, or a promise of one) and only a true answer while
// the scope still exists closes the current page of the nearest StackView
// (or asks the owner through `closeRequested` when there is none).
Item {
    id: scope

    property var popGuard: null
    property bool active: true
    property var navigator: null
    signal closeRequested()

    // Set to false when the scope goes, so a late answer finds it gone.
    property var _alive: ({ alive: true })

    function requestPop() {
        const token = _alive
        const answer = popGuard ? popGuard() : true
        Promise.resolve(answer).then(ok => {
            if (ok === true && token.alive)
                scope._close()
        })
    }

    function _close() {
        let nav = navigator
        for (let p = scope.parent; !nav && p; p = p.parent) {
            if (p instanceof C.StackView)
                nav = p
        }
        if (nav && nav.depth > 1)
            nav.pop()
        else
            closeRequested()
    }

    onActiveChanged: active ? BackStack.push(scope) : BackStack.remove(scope)
    Component.onCompleted: if (active) BackStack.push(scope)
    Component.onDestruction: {
        _alive.alive = false
        BackStack.remove(scope)
    }
}
