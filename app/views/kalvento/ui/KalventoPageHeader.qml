import QtQuick
import Kalvento.Controls

// The service page's app bar: eyebrow over title, the actions at its end or,
// below 800 pixels (or when asked), in a row of their own under it.
Rectangle {
    id: header
    property string eyebrow
    property string title
    default property alias actions: actionRow.data
    property bool autoStackActions: true
    property bool compact: false
    property bool dense: false
    property bool stackedActions: false
    // The window width the layout follows.
    property real windowWidth: Window.width > 0 ? Window.width : width
    property bool canGoBack: false
    signal back()

    readonly property bool hasActions: actionRow.children.length > 0
    readonly property bool stacked: stackedActions || (autoStackActions && windowWidth < 800 && hasActions)
    readonly property real toolbarHeight: dense ? 76 : compact ? 96 : 112
    readonly property real bottomHeight: stacked ? (dense ? 56 : 64) : 0
    readonly property real titleSpacing: dense ? 16 : 32
    implicitHeight: toolbarHeight + bottomHeight
    color: Theme.servicePage

    Row {
        id: lead
        x: header.canGoBack ? 4 : 0
        height: header.toolbarHeight
        IconButton {
            visible: header.canGoBack
            objectName: "headerBack"
            iconName: "arrow_back"
            anchors.verticalCenter: parent.verticalCenter
            onClicked: header.back()
        }
    }
    Column {
        id: titleBlock
        objectName: "headerTitleBlock"
        x: lead.x + lead.width + header.titleSpacing
        anchors.verticalCenter: toolbar.verticalCenter
        // From the texts' own widths: a Column's implicit width follows its
        // children's widths, which follow this one. Stacked actions sit in
        // the row below and take nothing from the title's line.
        width: Math.max(0, Math.min(Math.max(eyebrowText.implicitWidth, titleText.implicitWidth),
                                    toolbar.width - x - (header.stacked ? 0 : trailing.width) - 8))
        spacing: header.compact ? 3 : 5
        Text {
            id: eyebrowText
            objectName: "headerEyebrow"
            width: parent.width
            text: header.eyebrow
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: header.compact ? Theme.bodySmall : Theme.bodyMedium
            color: Theme.serviceMuted
        }
        Text {
            id: titleText
            objectName: "headerTitle"
            width: parent.width
            text: header.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: Theme.bodyMedium.family
            font.pixelSize: header.compact ? 22 : 28
            font.weight: Font.DemiBold
            font.letterSpacing: header.compact ? -0.3 : -0.6
            color: Theme.serviceText
        }
    }
    Item {
        id: toolbar
        width: header.width
        height: header.toolbarHeight
    }
    // The trailing actions plus their gap, or the stacked row below.
    Item {
        id: trailing
        objectName: "headerActionsBox"
        readonly property real gap: header.dense ? 16 : 24
        width: header.stacked ? header.width : actionRow.width + gap
        height: header.stacked ? header.bottomHeight : header.toolbarHeight
        x: header.stacked ? 0 : header.width - width
        y: header.stacked ? header.toolbarHeight : 0
        Row {
            id: actionRow
            objectName: "headerActions"
            spacing: 0
            x: header.stacked ? trailing.width - width - (header.dense ? 16 : 24) : 0
            y: header.stacked ? (trailing.height - (header.dense ? 8 : 12) - (header.dense ? 48 : 52))
                                + ((header.dense ? 48 : 52) - height) / 2
                              : (trailing.height - height) / 2
        }
    }
}
