import QtQuick
import Kalvento.Controls
import QtQuick.Controls as C
import QtQuick.Controls.Material as M

// A settings row whose behaviour comes from `delegate`:
//   {kind: "switch", value, onChanged(bool)}
//   {kind: "radio", value, groupValue, onTap()}
//   {kind: "options", title, options, value, textBuilder, onChanged(option or null)}
//   {kind: "input", title, value, suffixText, resetValue, validator, maxLength, onChanged(text or null)}
//   {kind: "open", destination: Component, onChanged(result)}
// and none (plain): a tap runs `tapped`.
Item {
    id: listItem
    property string title
    property string subtitle
    property Component leading: null
    property Component trailing: null
    property var delegate: null
    property real leftPadding: 16
    property real rightPadding: delegate && delegate.kind === "switch" ? 8 : 16
    property real horizontalTitleGap: 16
    property real minVerticalPadding: 12
    property real minTileHeight: 56
    signal tapped()

    readonly property string kind: delegate && delegate.kind ? delegate.kind : "plain"

    implicitHeight: Math.max(minTileHeight, column.implicitHeight + 2 * minVerticalPadding)
    implicitWidth: 320

    function activate() {
        const d = delegate
        switch (kind) {
        case "switch":
            d.onChanged(!d.value)
            break
        case "radio":
            if (d.onTap) d.onTap()
            break
        case "options":
            Dialogs.show(optionsDialog, { title: d.title, options: d.options, value: d.value,
                                          textBuilder: d.textBuilder || (o => String(o)) }, listItem)
                .then(r => d.onChanged(r === undefined ? null : r))
            break
        case "input":
            Dialogs.show(inputDialog, { title: d.title, value: d.value, suffixText: d.suffixText || "",
                                        resetValue: d.resetValue, validator: d.validator || null,
                                        maxLength: d.maxLength === undefined ? -1 : d.maxLength }, listItem)
                .then(r => d.onChanged(r === undefined ? null : r))
            break
        case "open": {
            let nav = null
            for (let p = listItem.parent; p && !nav; p = p.parent)
                if (p instanceof C.StackView) nav = p
            if (!nav) break
            const page = nav.push(d.destination)
            if (page)
                page.C.StackView.removed.connect(() => d.onChanged && d.onChanged(page.result))
            break
        }
        default:
            listItem.tapped()
        }
    }

    Component { id: optionsDialog; OptionsDialog {} }
    Component { id: inputDialog; InputDialog {} }

    Rectangle {
        anchors.fill: parent
        color: Theme.alpha(Theme.onSurface, tap.pressed ? 31 : hover.hovered ? 20 : 0)
    }
    HoverHandler { id: hover }
    TapHandler { id: tap; onTapped: listItem.activate() }

    Row {
        id: row
        x: listItem.leftPadding
        width: listItem.width - listItem.leftPadding - listItem.rightPadding
        anchors.verticalCenter: parent.verticalCenter
        Loader {
            id: leadingLoader
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: listItem.kind === "radio" ? radio : listItem.leading
        }
        Item { width: leadingLoader.item ? listItem.horizontalTitleGap : 0; height: 1 }
        Column {
            id: column
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - leadingLoader.width - (leadingLoader.item ? listItem.horizontalTitleGap : 0) - trailingLoader.width
            Text {
                objectName: "itemTitle"
                width: parent.width
                text: listItem.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.bodyLarge
                color: Theme.onSurface
            }
            Text {
                objectName: "itemSubtitle"
                visible: listItem.subtitle.length > 0
                width: parent.width
                text: listItem.subtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: Theme.bodyMedium
                color: Theme.onSurfaceVariant
            }
        }
        Loader {
            id: trailingLoader
            anchors.verticalCenter: parent.verticalCenter
            sourceComponent: listItem.kind === "switch" ? toggle : listItem.trailing
        }
    }

    Component {
        id: toggle
        M.Switch {
            objectName: "switch"
            // No label of its own: the row's title is the label.
            contentItem: Item {}
            checked: listItem.delegate.value
            onToggled: {
                const v = checked
                checked = Qt.binding(() => listItem.delegate.value)
                listItem.delegate.onChanged(v)
            }
        }
    }
    Component {
        id: radio
        M.RadioButton {
            objectName: "radio"
            contentItem: Item {}
            checked: listItem.delegate.value === listItem.delegate.groupValue
            onClicked: {
                checked = Qt.binding(() => listItem.delegate.value === listItem.delegate.groupValue)
                if (listItem.delegate.onTap) listItem.delegate.onTap()
            }
        }
    }
}
