import QtQuick
import Kalvento.Controls

// The surface cards and decorated rows share: colours by type, selection and
// error (error wins), the border, the press and hover feedback. With
// `pressable` false it does not react.
Item {
    id: card

    property bool isSelected: false
    property bool isError: false
    property bool pressable: false
    // "plain" (outlined) or "filled".
    property string type: "plain"
    property real radius: 14
    // Per corner (top left, top right, bottom right, bottom left), when a
    // row's place in its group decides them.
    property vector4d radii: Qt.vector4d(radius, radius, radius, radius)
    // A dragged copy draws no outline.
    property bool outlined: true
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
    // Pressed and hovered, the foreground washes over the fill.
    readonly property int _wash: !pressable ? 0 : tap.pressed ? 31 : hover.hovered ? 20 : 0

    RoundedBox {
        id: surface
        objectName: "cardSurface"
        anchors.fill: parent
        color: card._wash > 0 ? Qt.tint(card.backgroundColor, Theme.alpha(card.foregroundColor, card._wash)) : card.backgroundColor
        borderColor: card.outlined ? card.borderColor : "transparent"
        borderWidth: 1
        radii: card.radii
    }

    HoverHandler { id: hover; enabled: card.pressable }
    TapHandler {
        id: tap
        enabled: card.pressable
        onTapped: card.clicked()
    }
}
