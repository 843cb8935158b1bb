import QtQuick
import Kalvento.Controls
import Qt5Compat.GraphicalEffects

// What lies behind a dialog, sheet or floating header, blurred (deviation
// 5); only where the renderer draws effects, the software renderer dims
// without it. By default the whole page as it was when shown.
Item {
    id: backdrop
    property Item sourceItem: backdrop.Window.window ? backdrop.Window.window.contentItem : null
    // The part of `sourceItem` shown; empty: all of it.
    property rect sourceRect
    property bool live: false
    ShaderEffectSource {
        id: capture
        anchors.fill: parent
        sourceItem: backdrop.sourceItem
        sourceRect: backdrop.sourceRect
        live: backdrop.live
        visible: false
    }
    FastBlur {
        anchors.fill: parent
        source: capture
        radius: 16
    }
}
