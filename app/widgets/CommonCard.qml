import QtQuick
import Kalvento.Controls

// The card surface of tiles, option cards and decorated rows. A card with
// `pressable` false does not react. Error colours win over selection.
Item {
    id: card

    property bool isSelected: false
    property bool isError: false
    property bool pressable: false
    // "plain" (outlined) or "filled".
    property string type: "plain"
    property real radius: 14
    property real padding: 0
    // {label: text, iconName: glyph or empty}: a header above the content.
    property var info: null
    // Per-corner radii when a row's place in its group decides them.
    property var corners: null
    // A dragged copy draws no outline.
    property bool outlined: true
    default property alias content: contentColumn.data
    signal clicked()

    readonly property bool active: pressable && (hover.hovered || tap.pressed || activeFocus)
    readonly property color backgroundColor: type === "filled"
        ? (isSelected ? Theme.alpha(Theme.secondaryContainer, 204) : Theme.surfaceContainerHigh)
        : (isSelected ? Theme.secondaryContainer : Theme.surfaceContainerLow)
    readonly property color foregroundColor: isError ? Theme.error
        : isSelected ? Theme.onSecondaryContainer : Theme.onSurfaceVariant
    readonly property color iconColor: isError ? Theme.error : Theme.primary
    // Transparent: no border.
    readonly property color borderColor: {
        if (type === "filled")
            return isError ? Theme.error : "transparent"
        if (isError)
            return isSelected ? Theme.alpha(Theme.error, active ? 204 : 153) : Theme.alpha(Theme.error, active ? 97 : 77)
        if (isSelected)
            return active ? Theme.alpha(Theme.primary, 204) : Theme.primary
        return active ? Theme.alpha(Theme.primary, 153) : Theme.surfaceContainerHighest
    }

    implicitWidth: contentColumn.implicitWidth + 2 * padding
    implicitHeight: contentColumn.implicitHeight + 2 * padding

    RoundedBox {
        id: surface
        objectName: "cardSurface"
        anchors.fill: parent
        color: card.backgroundColor
        borderColor: card.outlined ? card.borderColor : "transparent"
        borderWidth: 1
        topLeftRadius: card.corners ? card.corners.topLeft : card.radius
        topRightRadius: card.corners ? card.corners.topRight : card.radius
        bottomLeftRadius: card.corners ? card.corners.bottomLeft : card.radius
        bottomRightRadius: card.corners ? card.corners.bottomRight : card.radius
    }
    Rectangle {
        anchors.fill: parent
        radius: card.corners ? 0 : card.radius
        color: Theme.alpha(card.foregroundColor, tap.pressed ? 31 : hover.hovered ? 20 : 0)
        visible: card.pressable && (tap.pressed || hover.hovered)
    }

    Column {
        id: contentColumn
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        Loader {
            active: !!card.info
            visible: active
            width: parent.width
            sourceComponent: InfoHeader {
                width: contentColumn.width
                info: card.info
                bottomPaddingOverride: 0
            }
        }
    }

    HoverHandler { id: hover; enabled: card.pressable }
    TapHandler {
        id: tap
        enabled: card.pressable
        onTapped: card.clicked()
    }
}
