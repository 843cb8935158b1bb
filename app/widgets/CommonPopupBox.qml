import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T

// An anchor that opens `popup` beside itself: the popup's right edge 48 px
// right of the anchor and its top 8 px above it, kept inside the window with
// 16 px to spare on the right and below, following the anchor while open.
// `target` is built with `box` in its context; its press calls box.open().
Item {
    id: box
    property Component target: null
    property Component popup: null
    readonly property bool isOpen: panel.opened || panel.visible
    readonly property alias panel: panel
    property point _offset: Qt.point(0, 0)
    property point anchor: Qt.point(0, 0)

    implicitWidth: targetLoader.implicitWidth
    implicitHeight: targetLoader.implicitHeight

    function open(offset) {
        _offset = offset || Qt.point(0, 0)
        _updateAnchor()
        panel.open()
    }
    function close() { panel.close() }
    function _updateAnchor() {
        const overlay = T.Overlay.overlay
        if (!overlay) return
        const p = box.mapToItem(overlay, 0, 0)
        anchor = Qt.point(p.x + _offset.x, p.y + _offset.y)
    }

    Loader {
        id: targetLoader
        anchors.fill: parent
        sourceComponent: box.target
    }

    Connections {
        target: T.Overlay.overlay
        enabled: box.isOpen
        function onWidthChanged() { Qt.callLater(box._updateAnchor) }
        function onHeightChanged() { Qt.callLater(box._updateAnchor) }
    }
    onXChanged: if (isOpen) Qt.callLater(_updateAnchor)
    onYChanged: if (isOpen) Qt.callLater(_updateAnchor)
    onWidthChanged: if (isOpen) Qt.callLater(_updateAnchor)

    T.Popup {
        id: panel
        objectName: "popup"
        parent: T.Overlay.overlay
        implicitWidth: contentWidth + leftPadding + rightPadding
        implicitHeight: contentHeight + topPadding + bottomPadding
        readonly property point place: parent
            ? Geometry.placePopup(Qt.size(parent.width, parent.height), Qt.size(width, height),
                                  Qt.point(box.anchor.x + 48, box.anchor.y - 8))
            : Qt.point(0, 0)
        x: place.x
        y: place.y
        padding: 0
        modal: false
        focus: true
        closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
        transformOrigin: T.Popup.TopRight
        contentItem: Loader {
            sourceComponent: box.popup
            property Item popupBox: box
        }
        enter: Transition {
            NumberAnimation { property: "scale"; from: 0; to: 1; duration: Theme.ms(250); easing.type: Easing.OutBack }
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: Theme.ms(250); easing.type: Easing.OutBack }
        }
        exit: Transition {
            NumberAnimation { property: "scale"; to: 0; duration: Theme.ms(250); easing.type: Easing.InBack }
            NumberAnimation { property: "opacity"; to: 0; duration: Theme.ms(250) }
        }
    }
}
