import QtQuick
import Kalvento.Controls

// One row of the core status page's details card: icon, label taking the
// free width, the value at the end; a line under every row but the last.
Item {
    id: row
    objectName: "kalvento-status-row"
    property string icon
    property string label
    property string value
    property bool last: false
    implicitHeight: Math.max(22, labelText.implicitHeight, valueText.implicitHeight) + 2 * 18
    implicitWidth: 400

    Icon {
        id: glyph
        objectName: "statusIcon"
        x: 22
        anchors.verticalCenter: parent.verticalCenter
        name: row.icon
        size: 22
        color: "#3564DC"
    }
    Text {
        id: labelText
        objectName: "statusLabel"
        x: glyph.x + glyph.width + 14
        width: Math.max(0, valueText.x - 16 - x)
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font: Theme.bodyMedium
        color: Theme.serviceText
    }
    Text {
        id: valueText
        objectName: "statusValue"
        x: row.width - 22 - width
        width: Math.min(implicitWidth, Math.max(0, row.width - 44 - 22 - 14 - 16))
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignRight
        text: row.value
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font: Theme.font(14, Font.Medium)
        color: Theme.serviceMuted
    }
    Rectangle {
        objectName: "statusDivider"
        visible: !row.last
        width: row.width
        height: 1
        y: row.height - 1
        color: Theme.serviceBorder
    }
}
