import QtQuick
import Kalvento.Controls
import Qt5Compat.GraphicalEffects

// The page behind a dialog or sheet, blurred (deviation 5); only where the
// renderer draws effects, the software renderer dims without it.
Item {
    id: backdrop
    readonly property Item page: backdrop.Window.window ? backdrop.Window.window.contentItem : null
    ShaderEffectSource {
        id: capture
        anchors.fill: parent
        sourceItem: backdrop.page
        live: false
        visible: false
    }
    FastBlur {
        anchors.fill: parent
        source: capture
        radius: 16
    }
}
