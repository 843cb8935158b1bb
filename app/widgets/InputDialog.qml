import QtQuick
import Kalvento.Controls
import Kalvento.L10n

// One text field with Submit and Cancel, or Reset when `resetValue` differs
// from the text at build time; answers the full text (or `resetValue`).
CommonDialog {
    id: dialog
    property string value
    property string suffixText
    property string labelText
    property var resetValue: undefined
    property string hintText
    // function(text) -> message, or a falsy value when valid.
    property var validator: null
    // The length limit of the field (the input formatter); -1: none.
    property int maxLength: -1
    readonly property alias field: field
    // Decided once when the dialog builds; typing does not change it.
    readonly property bool showReset: _showReset
    property bool _showReset: false

    function _validate() {
        const message = validator ? validator(field.text) : null
        field.errorText = message ? String(message) : ""
        return !message
    }
    function submit() {
        if (_validate())
            done(field.text)
    }

    onOpened: field.input.forceActiveFocus()
    Component.onCompleted: {
        field.text = value
        _showReset = resetValue !== undefined && resetValue !== null && resetValue !== field.text
    }

    ServiceField {
        id: field
        width: parent.width
        label: dialog.labelText
        hint: dialog.hintText
        suffixText: dialog.suffixText
        maxLength: dialog.maxLength
        onEdited: dialog._validate()
        onAccepted: dialog.submit()
    }

    actions: [
        TextButton {
            objectName: "cancel"
            visible: !dialog.showReset
            text: L10n.cancel
            accent: Theme.accent
            onClicked: dialog.close()
        },
        TextButton {
            objectName: "reset"
            visible: dialog.showReset
            text: L10n.reset
            accent: Theme.accent
            onClicked: dialog.done(dialog.resetValue)
        },
        TextButton {
            objectName: "submit"
            text: L10n.submit
            accent: Theme.accent
            onClicked: dialog.submit()
        }
    ]
}
