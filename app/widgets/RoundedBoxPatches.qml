import QtQuick

// Mixed radii without a border: over the shape with the largest radius, the
// corners rounder than asked are patched with squares of their own radius.
Item {
    id: patches
    property Item box: null
    property string file
    anchors.fill: parent
    readonly property real side: box ? Math.min(box._max, Math.min(box.width, box.height) / 2) : 0
    Repeater {
        model: 4
        Rectangle {
            required property int index
            readonly property bool atRight: index === 1 || index === 3
            readonly property bool atBottom: index >= 2
            // radii run clockwise from the top left: top left, top right, bottom right, bottom left
            readonly property real own: !patches.box ? 0
                : [patches.box.radii.x, patches.box.radii.y, patches.box.radii.w, patches.box.radii.z][index]
            visible: !!patches.box && own < patches.box._max
            width: patches.side
            height: patches.side
            x: atRight ? patches.width - patches.side : 0
            y: atBottom ? patches.height - patches.side : 0
            color: patches.box ? patches.box.color : "transparent"
            radius: own
            antialiasing: own > 0
        }
    }
}
