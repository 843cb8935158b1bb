import QtQuick
import Kalvento.Controls

// The window's back keys: Esc, the Back key, Alt+Left and the mouse's back
// button each send one request to the back stack, whose innermost pop scope
// decides. A request no scope holds is reported through `unhandled`, for the
// host's own default. A host window puts its content inside it; keys a
// focused control leaves unused come up to it, an open dialog or sheet keeps
// its own.
FocusScope {
    id: keys
    signal unhandled()
    function back() {
        if (!BackStack.back())
            unhandled()
    }
    focus: true
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Escape || event.key === Qt.Key_Back
                || (event.key === Qt.Key_Left && event.modifiers === Qt.AltModifier)) {
            event.accepted = true
            keys.back()
        }
    }
    TapHandler {
        objectName: "backButton"
        acceptedButtons: Qt.BackButton
        onTapped: keys.back()
    }
}
