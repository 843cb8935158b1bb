import QtQuick

// A place for a component of this module given by file name, shown once
// the module has it (the line banner, the service notice); empty and zero
// high until then.
Item {
    id: slot
    property string file
    // Set on the component once it is made.
    property var properties: ({})
    readonly property Component component: {
        if (!file) return null
        const c = Qt.createComponent(file, Component.PreferSynchronous)
        return c.status === Component.Ready ? c : null
    }
    readonly property alias item: loader.item
    readonly property bool present: loader.item !== null
    implicitHeight: present ? loader.item.implicitHeight : 0
    height: implicitHeight
    Loader {
        id: loader
        width: slot.width
        sourceComponent: slot.component
        onLoaded: { for (const k in slot.properties) item[k] = slot.properties[k] }
    }
}
