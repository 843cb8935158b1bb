import QtQuick
import Kalvento.Controls
import Kalvento.Service

// A problem with a known way out: what it is, three suggested steps and one
// or two buttons that run the actions the opener gave. The second button
// exists only with both its label and its action. Compact below a window
// 600 wide.
Rectangle {
    id: page
    objectName: "kalvento-recovery-page"
    property string issue
    property string primaryLabel
    property var onPrimary: null
    property string secondaryLabel
    property var onSecondary: null
    property var navigator: null
    property var snackBar: null
    property real windowWidth: Window.width > 0 ? Window.width : width
    readonly property bool compact: windowWidth < 600
    readonly property var presentation: KalventoRecovery.presentation(issue)
    readonly property color toneColor: presentation.tone === "warning" ? "#B87516" : "#C64F4F"
    readonly property bool hasSecondary: secondaryLabel.length > 0 && typeof onSecondary === "function"
    color: Theme.servicePage

    KalventoPageHeader {
        id: header
        width: parent.width
        eyebrow: page.presentation.group || ""
        title: "问题处理"
        compact: true
        windowWidth: page.windowWidth
        canGoBack: page.navigator !== null && page.navigator.depth > 1
        onBack: page.navigator.closePage(undefined)
    }
    Flickable {
        id: scroller
        objectName: "recoveryScroller"
        anchors { top: header.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        readonly property real side: page.compact ? 16 : 26
        contentHeight: content.height + 28
        clip: true
        Column {
            id: content
            objectName: "recoveryContent"
            width: Math.min(880, scroller.width - 2 * scroller.side)
            x: (scroller.width - width) / 2
            KalventoCard {
                objectName: "kalvento-recovery-summary"
                width: parent.width
                height: summary.height + 2 * padding
                radius: 22
                shadow: true
                padding: page.compact ? 20 : 26
                Row {
                    id: summary
                    width: parent.width
                    spacing: page.compact ? 14 : 18
                    Rectangle {
                        objectName: "recoveryIconBox"
                        readonly property real side: page.compact ? 54 : 64
                        width: side; height: side
                        radius: page.compact ? 17 : 20
                        color: Theme.alpha(page.toneColor, 26)
                        Icon {
                            objectName: "recoveryIcon"
                            anchors.centerIn: parent
                            name: page.presentation.icon || ""
                            size: page.compact ? 27 : 31
                            color: page.toneColor
                        }
                    }
                    Column {
                        width: summary.width - (page.compact ? 54 : 64) - summary.spacing
                        spacing: 6
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            objectName: "recoveryTitle"
                            width: parent.width
                            text: page.presentation.title || ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font: Theme.font(page.compact ? 20 : 22, Font.DemiBold)
                            color: Theme.serviceText
                        }
                        Text {
                            objectName: "recoveryDescription"
                            width: parent.width
                            text: page.presentation.description || ""
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            lineHeight: 1.5
                            font: Theme.bodyMedium
                            color: Theme.serviceMuted
                        }
                    }
                }
            }
            Item { width: 1; height: 16 }
            KalventoCard {
                objectName: "kalvento-recovery-steps"
                width: parent.width
                height: stepsColumn.height + 2 * padding
                radius: 22
                padding: page.compact ? 20 : 24
                Column {
                    id: stepsColumn
                    width: parent.width
                    spacing: 14
                    Text {
                        text: "建议操作"
                        textFormat: Text.PlainText
                        font: Theme.font(16, Font.DemiBold)
                        color: Theme.serviceText
                    }
                    Repeater {
                        model: page.presentation.steps || []
                        Row {
                            id: step
                            objectName: "recoveryStep"
                            required property int index
                            required property string modelData
                            width: stepsColumn.width
                            spacing: 12
                            Rectangle {
                                width: 24; height: 24; radius: 8
                                color: Theme.alpha("#3564DC", 26)
                                Text {
                                    objectName: "recoveryStepNumber"
                                    anchors.centerIn: parent
                                    text: String(step.index + 1)
                                    textFormat: Text.PlainText
                                    font: Theme.font(13, Font.DemiBold)
                                    color: "#3564DC"
                                }
                            }
                            Text {
                                objectName: "recoveryStepText"
                                width: step.width - 24 - step.spacing
                                text: step.modelData
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                lineHeight: 1.5
                                font: Theme.bodyMedium
                                color: Theme.dark ? "#F2F5FA" : "#18243A"
                            }
                        }
                    }
                }
            }
            Item { width: 1; height: 20 }
            Item {
                id: buttons
                objectName: "recoveryButtons"
                width: parent.width
                height: page.compact ? primary.height + (secondary.visible ? secondary.height + 10 : 0)
                                     : primary.height
                KalventoButton {
                    id: secondary
                    objectName: "kalvento-recovery-secondary"
                    visible: page.hasSecondary
                    kind: "outlined"
                    implicitHeight: 46
                    text: page.secondaryLabel
                    width: page.compact ? buttons.width : implicitWidth
                    x: page.compact ? 0 : primary.x - 10 - width
                    y: 0
                    onClicked: if (typeof page.onSecondary === "function") page.onSecondary()
                }
                KalventoButton {
                    id: primary
                    objectName: "kalvento-recovery-primary"
                    kind: "primary"
                    text: page.primaryLabel
                    width: page.compact ? buttons.width : implicitWidth
                    x: page.compact ? 0 : buttons.width - width
                    y: page.compact && secondary.visible ? secondary.height + 10 : 0
                    onClicked: if (typeof page.onPrimary === "function") page.onPrimary()
                }
            }
        }
    }
}
