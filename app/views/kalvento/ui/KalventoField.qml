import QtQuick
import QtQuick.Templates as T
import Kalvento.Controls

// A labelled input of the service forms: prefix icon, an optional suffix,
// fill and outline of the form, and the field's message under it.
Column {
    id: field
    property string label
    property string hint
    property string prefixIcon
    property alias text: input.text
    property alias input: input
    property alias echoMode: input.echoMode
    property alias maximumLength: input.maximumLength
    property alias validator: input.validator
    property alias inputMethodHints: input.inputMethodHints
    property string errorText
    property color fill: Theme.serviceField
    property real radius: 10
    property real focusedBorder: 1.5
    default property alias suffix: suffixBox.data
    signal accepted()
    spacing: 8

    Text {
        objectName: "fieldLabel"
        visible: field.label.length > 0
        text: field.label
        textFormat: Text.PlainText
        font: Theme.font(14, Font.Medium)
        color: Theme.serviceText
    }
    T.TextField {
        id: input
        objectName: "input"
        width: field.width
        implicitHeight: 48
        leftPadding: 14 + 20 + 10
        rightPadding: 14 + suffixBox.width
        topPadding: 14
        bottomPadding: 14
        placeholderText: field.hint
        placeholderTextColor: Theme.serviceMuted
        font: Theme.bodyLarge
        color: Theme.serviceText
        selectionColor: Theme.alpha(Theme.accent, 90)
        cursorDelegate: Rectangle { width: 1.5; color: Theme.accent; visible: input.cursorVisible }
        selectByMouse: true
        verticalAlignment: TextInput.AlignVCenter
        onAccepted: field.accepted()
        opacity: enabled ? 1 : 0.6
        background: Rectangle {
            radius: field.radius
            color: field.fill
            border.width: input.activeFocus ? field.focusedBorder : 1
            border.color: field.errorText.length > 0 ? Theme.error : input.activeFocus ? Theme.accent : Theme.serviceBorder
            Icon {
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                name: field.prefixIcon
                size: 20
                color: Theme.serviceMuted
            }
        }
        Text {
            objectName: "placeholder"
            x: input.leftPadding
            width: input.width - input.leftPadding - input.rightPadding
            anchors.verticalCenter: parent.verticalCenter
            visible: input.length === 0 && input.preeditText.length === 0
            text: input.placeholderText
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: input.font
            color: input.placeholderTextColor
        }
        Item {
            id: suffixBox
            anchors { right: parent.right; top: parent.top; bottom: parent.bottom }
            width: childrenRect.width
        }
    }
    // Made with the first message: its font is the form's only one that a
    // field without a message does not need.
    KalventoMadeWhenWanted {
        wanted: field.errorText.length > 0
        width: field.width
        sourceComponent: Text {
            objectName: "fieldError"
            text: field.errorText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font: Theme.bodySmall
            color: Theme.error
        }
    }
}
