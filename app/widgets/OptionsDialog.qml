import QtQuick
import Kalvento.Controls
import QtQuick.Controls.Material as M

// A choice among `options` by radio rows; choosing closes with the option.
CommonDialog {
    id: dialog
    property var options: []
    property var value: undefined
    property var textBuilder: (o => String(o))
    contentPadding: 8

    Repeater {
        id: repeater
        model: dialog.options
        M.RadioButton {
            required property var modelData
            required property int index
            objectName: "option:" + index
            width: parent.width
            checked: modelData === dialog.value
            text: dialog.textBuilder(modelData)
            contentItem: Text {
                leftPadding: 48
                text: parent.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: Theme.bodyLarge
                color: Theme.serviceText
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: dialog.done(modelData)
        }
    }
    onOpened: {
        const i = options.indexOf(value)
        const row = i >= 0 ? repeater.itemAt(i) : null
        if (row && row.y + row.height > scrollView.height)
            scrollView.contentY = Math.min(row.y, scrollView.contentHeight - scrollView.height)
    }
}
