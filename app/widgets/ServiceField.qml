import QtQuick
import Kalvento.Controls
import QtQuick.Templates as T

// A text field with a label, outlined border (4-pixel corners; the accent
// when focused) and the error under it.
Column {
    id: field
    property alias text: input.text
    property string label
    property string hint
    property string suffixText
    property string errorText
    property int maxLength: -1
    property alias input: input
    signal accepted()
    signal edited()
    spacing: 4

    Text {
        objectName: "fieldLabel"
        visible: field.label.length > 0
        text: field.label
        textFormat: Text.PlainText
        font: Theme.bodySmall
        color: field.errorText.length > 0 ? Theme.error : Theme.serviceMuted
    }
    T.TextField {
        id: input
        objectName: "field"
        width: field.width
        implicitHeight: 48
        leftPadding: 12
        rightPadding: 12 + suffix.width
        maximumLength: field.maxLength >= 0 ? field.maxLength : 32767
        placeholderText: field.hint
        placeholderTextColor: Theme.serviceMuted
        font: Theme.bodyLarge
        color: Theme.serviceText
        selectByMouse: true
        verticalAlignment: TextInput.AlignVCenter
        onAccepted: field.accepted()
        onTextEdited: field.edited()
        background: Rectangle {
            radius: 4
            color: Theme.serviceField
            border.width: input.activeFocus ? 1.5 : 1
            border.color: field.errorText.length > 0 ? Theme.error : input.activeFocus ? Theme.accent : Theme.serviceBorder
        }
        Text {
            id: suffix
            anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
            text: field.suffixText
            textFormat: Text.PlainText
            font: Theme.bodyLarge
            color: Theme.serviceMuted
        }
    }
    Text {
        objectName: "fieldError"
        visible: field.errorText.length > 0
        width: field.width
        text: field.errorText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: Theme.bodySmall
        color: Theme.error
    }
}
