import QtQuick
import Kalvento.Controls
import Kalvento.L10n

// Every component on one page, for the screenshots and the plain-text check.
CommonScaffold {
    id: gallery
    property bool dark: false
    title: "Components"
    isLoading: false
    searchState: ({ onSearch: function (t) {}, autoAddSearch: true, query: undefined })
    actions: [IconButton { iconName: "more_vert" }]
    Component.onCompleted: {
        Theme.dark = dark
        addKeyword("<b>profile</b>")
        addKeyword("direct")
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        Column {
            id: column
            x: 16
            y: 8
            width: flick.width - 32
            spacing: 16

            CommonTabBar {
                width: Math.min(parent.width, 320)
                segments: [{ value: "rule", label: "Rule" }, { value: "global", label: "Global" }, { value: "direct", label: "Direct" }]
                selectedValue: "global"
                thumbColor: Theme.surfaceContainerLowest
            }

            Flow {
                width: parent.width
                spacing: 12
                Repeater {
                    model: [["plain", false, false], ["plain", true, false], ["filled", false, false], ["filled", true, true]]
                    CommonCard {
                        required property var modelData
                        width: 150
                        height: 90
                        type: modelData[0]
                        isSelected: modelData[1]
                        isError: modelData[2]
                        pressable: true
                        info: ({ label: modelData[0] + (modelData[1] ? " selected" : "") + (modelData[2] ? " error" : ""), iconName: "info" })
                    }
                }
            }

            Flow {
                width: parent.width
                spacing: 8
                CommonChip { label: "action chip"; type: "action" }
                CommonChip { label: "delete chip"; type: "delete" }
                CommonCheckBox { value: true }
                CommonCheckBox { value: false }
                CommonCheckBox { value: undefined }
                TextButton { text: L10n.add; tonal: true }
                TextButton { text: L10n.confirm }
            }

            SectionV3 {
                width: parent.width
                title: "Section"
                rows: [
                    Component { DecorationListItem { width: column.width; title: "First row"; subtitle: "subtitle" } },
                    Component { DecorationListItem { width: column.width; title: "Middle row"; isSelected: true } },
                    Component { DecorationListItem { width: column.width; title: "Last row" } }
                ]
            }

            ListItem {
                width: parent.width
                title: "Switch row"
                subtitle: "a delegate decides the row"
                delegate: ({ kind: "switch", value: true, onChanged: function (v) {} })
            }

            Flow {
                width: parent.width
                spacing: 16
                LineChart {
                    width: 200
                    height: 80
                    points: [{ x: 0, y: 2 }, { x: 1, y: 5 }, { x: 2, y: 3 }, { x: 3, y: 8 }, { x: 4, y: 4 }]
                }
                DonutChart {
                    width: 80
                    height: 80
                    values: [300, 1200]
                    colors: [Theme.primary, Theme.tertiary]
                }
                CommonCircleLoading { width: 40; height: 40 }
                CommonTargetIcon { size: 32 }
                CommonExpandIcon { expanded: true }
            }

            NullStatus {
                width: parent.width
                height: 300
                label: L10n.noData
                illustration: "data"
            }
        }
    }
}
