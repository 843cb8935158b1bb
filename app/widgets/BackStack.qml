pragma Singleton
import QtQuick

// The one back stack: Esc, the window's back button and a header's back
// arrow all end here, and the innermost pop scope decides what happens.
QtObject {
    id: stack

    property var scopes: []
    // Held by SystemBackBlock while it is shown (the app's back-block flag).
    property int blocks: 0
    readonly property bool blocked: blocks > 0

    function push(scope) {
        if (scopes.indexOf(scope) < 0)
            scopes = scopes.concat([scope])
    }
    function remove(scope) {
        scopes = scopes.filter(s => s !== scope)
    }
    function block() { blocks += 1 }
    function unblock() { blocks = Math.max(0, blocks - 1) }

    // One back request; false when no scope holds it (the caller's default
    // then applies, such as leaving the app's top page).
    function back() {
        if (scopes.length === 0)
            return false
        scopes[scopes.length - 1].requestPop()
        return true
    }
}
