import QtQuick
import Kalvento.Controls

// Holds the app-wide back-block flag while shown; the change waits for the
// end of the frame, as a build must not change it.
Item {
    id: block
    property bool _held: false
    Component.onCompleted: Qt.callLater(() => { if (!block._gone) { BackStack.block(); block._held = true } })
    property bool _gone: false
    Component.onDestruction: {
        _gone = true
        if (_held)
            BackStack.unblock()
    }
}
