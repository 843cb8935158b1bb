import QtQuick
import Kalvento.Controls

// The service card: a bordered rounded box, its light-theme shadow drawn
// from a 9-slice image, and, with `tappable`, a pressable surface.
Item {
    id: card
    default property alias content: inner.data
    property real padding: 0
    property real leftPadding: padding
    property real rightPadding: padding
    property real topPadding: padding
    property real bottomPadding: padding
    property color backgroundColor: Theme.serviceSurface
    property color borderColor: Theme.serviceBorder
    property real radius: 16
    property bool shadow: false
    property bool tappable: false
    signal tapped()

    readonly property bool shadowShown: shadow && !Theme.dark && KalventoStyle.shadowsDrawn
    readonly property alias contentItem: inner
    implicitWidth: inner.childrenRect.width + leftPadding + rightPadding
    implicitHeight: inner.childrenRect.height + topPadding + bottomPadding
    activeFocusOnTab: tappable

    // 0x0F31548A, offset (0, 12), blur 30: the image holds the blurred box 50
    // pixels inside its edges. Asked for once shown: the provider decodes it
    // on the window's thread, and the first frame draws no shadows.
    BorderImage {
        objectName: "cardShadow"
        visible: card.shadowShown
        source: card.shadowShown ? "image://kalvento/card_shadow" : ""
        anchors { fill: parent; margins: -50; topMargin: -50 + 12; bottomMargin: -50 - 12 }
        border { left: 70; right: 70; top: 70; bottom: 70 }
    }
    Rectangle {
        objectName: "cardBox"
        anchors.fill: parent
        radius: card.radius
        color: card.backgroundColor
        border.width: 1
        border.color: card.borderColor
    }
    Rectangle {
        objectName: "cardOverlay"
        anchors.fill: parent
        radius: card.radius
        visible: card.tappable
        color: KalventoStyle.overlay(tap.pressed, hover.hovered || card.activeFocus)
    }
    Item {
        id: inner
        anchors {
            fill: parent
            leftMargin: card.leftPadding; rightMargin: card.rightPadding
            topMargin: card.topPadding; bottomMargin: card.bottomPadding
        }
    }
    HoverHandler { id: hover; enabled: card.tappable }
    TapHandler { id: tap; enabled: card.tappable; onTapped: card.tapped() }
    Keys.onReturnPressed: if (card.tappable) card.tapped()
    Keys.onSpacePressed: if (card.tappable) card.tapped()
}
