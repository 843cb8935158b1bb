import QtQuick
import QtTest
import Kalvento.Controls

// The gallery in light and dark: everything loads, and every text item
// shows plain text, whatever it is given.
TestCase {
    id: testCase
    name: "Gallery"
    width: 800
    height: 1200
    visible: true
    when: windowShown

    Component {
        id: loaderComponent
        Loader { width: 800; height: 1200; source: Qt.resolvedUrl("../gallery/Gallery.qml") }
    }

    function cleanup() { Theme.dark = false }

    function texts(item, out) {
        if (item.textFormat !== undefined && item.text !== undefined)
            out.push(item)
        const kids = item.children
        for (let i = 0; kids && i < kids.length; ++i)
            texts(kids[i], out)
        return out
    }

    function test_plainTextEverywhere_data() { return [{ tag: "light", dark: false }, { tag: "dark", dark: true }] }
    function test_plainTextEverywhere(data) {
        const loader = createTemporaryObject(loaderComponent, testCase)
        tryCompare(loader, "status", Loader.Ready)
        loader.item.dark = data.dark
        Theme.dark = data.dark
        const all = texts(loader.item, [])
        verify(all.length > 20, "found " + all.length)
        for (const t of all)
            compare(t.textFormat, Text.PlainText, "a text item showing \"" + t.text + "\"")
        // The keyword with markup shows its tags as they are.
        verify(findChild(loader.item, "keyword:<b>profile</b>"))
    }
}
