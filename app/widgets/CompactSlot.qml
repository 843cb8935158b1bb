import QtQuick

// The size of the largest child shown, so that one slot may hold
// alternatives (the button themes' base).
Item {
    implicitWidth: {
        let w = 0
        for (let i = 0; i < children.length; ++i)
            if (children[i].visible) w = Math.max(w, children[i].width)
        return w
    }
    implicitHeight: {
        let h = 0
        for (let i = 0; i < children.length; ++i)
            if (children[i].visible) h = Math.max(h, children[i].height)
        return h
    }
}
