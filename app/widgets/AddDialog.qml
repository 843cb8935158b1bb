import QtQuick
import Kalvento.Controls
import Kalvento.L10n

// A value field, with a key field above it when `keyField` is given; answers
// the value, or [key, value]. Empty fields are refused with the empty tip
// unless the field's own validator has a message of its own.
CommonDialog {
    id: dialog
    // {label, value, validator}: validator(text) -> message or falsy.
    property var keyField: null
    property var valueField: ({ label: L10n.value, value: "", validator: null })
    property int keyMaxLength: -1
    property int valueMaxLength: -1
    readonly property alias keyInput: keyInput
    readonly property alias valueInput: valueInput

    function _check(f, text, word) {
        const own = f && f.validator ? f.validator(text) : null
        if (own)
            return String(own)
        return text.length === 0 ? L10n.emptyTip(word) : ""
    }
    function _validate() {
        if (keyField)
            keyInput.errorText = _check(keyField, keyInput.text, L10n.key)
        valueInput.errorText = _check(valueField, valueInput.text, L10n.value)
        return valueInput.errorText.length === 0 && (!keyField || keyInput.errorText.length === 0)
    }
    function submit() {
        if (_validate())
            done(keyField ? [keyInput.text, valueInput.text] : valueInput.text)
    }

    onOpened: (keyField ? keyInput : valueInput).input.forceActiveFocus()
    Component.onCompleted: {
        if (keyField)
            keyInput.text = keyField.value || ""
        valueInput.text = valueField.value || ""
    }

    ServiceField {
        id: keyInput
        objectName: "keyField"
        visible: !!dialog.keyField
        width: parent.width
        label: dialog.keyField ? dialog.keyField.label : ""
        maxLength: dialog.keyMaxLength
        onEdited: dialog._validate()
    }
    ServiceField {
        id: valueInput
        objectName: "valueField"
        width: parent.width
        label: dialog.valueField.label
        maxLength: dialog.valueMaxLength
        onEdited: dialog._validate()
        onAccepted: dialog.submit()
    }

    actions: [
        TextButton {
            objectName: "confirm"
            text: L10n.confirm
            accent: Theme.accent
            onClicked: dialog.submit()
        }
    ]
}
