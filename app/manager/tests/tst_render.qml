import QtQuick
import QtQuick.Window
import QtTest

// Two windows of their own: the one under test and the one that takes the
// focus away.
Item {
    id: root
    width: 200
    height: 100

    // Made without a parent: a window declared inside another is its
    // transient child, and shares its focus.
    Component {
        id: windowComponent
        Window {
            width: 320
            height: 240
            visible: true
            property alias box: content
            Rectangle {
                id: content
                anchors.fill: parent
                color: "#336699"
            }
        }
    }
    property Window win: null
    property Window other: null
    property Item box: win ? win.box : null

    TestCase {
        name: "RenderPause"
        when: windowShown

        function initTestCase() {
            root.win = windowComponent.createObject(null, { title: "render pause" })
            root.other = windowComponent.createObject(null, { title: "elsewhere", width: 100, height: 100 })
        }

        function cleanupTestCase() {
            Probe.detach()
            root.win.destroy()
            root.other.destroy()
        }

        function init() {
            win.showNormal()
            win.requestActivate()
            tryVerify(() => win.active)
            Probe.attach(win)
            frameComes()
            Probe.clearCalls()
        }

        function cleanup() {
            Probe.detach()
        }

        // A change of the scene brings a frame.
        function frameComes() {
            const before = Probe.frames
            box.color = Qt.rgba(Math.random(), 0.5, 0.5, 1)
            tryVerify(() => Probe.frames > before, 5000, "a frame after a change")
        }

        function loseFocus() {
            other.requestActivate()
            tryVerify(() => other.active && !win.active)
        }

        function test_minimise_then_focus_within_five_seconds_never_pauses() {
            win.showMinimized()
            tryCompare(win, "visibility", Window.Minimized)
            loseFocus()
            Probe.advance(4999)
            win.requestActivate()
            tryVerify(() => win.active)
            Probe.advance(60000)
            compare(Probe.paused, false)
            frameComes()
            compare(Probe.calls, ["save", "focus"])
        }

        function test_minimised_for_five_seconds_draws_nothing_until_restored() {
            win.showMinimized()
            tryCompare(win, "visibility", Window.Minimized)
            Probe.advance(4999)
            verify(!Probe.paused)
            frameComes()
            Probe.advance(1)
            verify(Probe.paused)
            // The scene changes, its frame is asked for and not drawn.
            const before = Probe.frames
            box.color = "#993366"
            tryVerify(() => Probe.dropped > 0)
            compare(Probe.frames, before)
            // Time passing while paused draws nothing either.
            Probe.advance(60000)
            compare(Probe.frames, before)
            win.showNormal()
            verify(!Probe.paused)
            tryVerify(() => Probe.frames > before, 5000, "the owed frame at once")
            compare(Probe.calls, ["save", "focus"])
        }

        function test_resumed_checks_permissions_and_the_ip_after_the_next_frame() {
            win.showMinimized()
            tryCompare(win, "visibility", Window.Minimized)
            Probe.advance(5000)
            verify(Probe.paused)
            Probe.clearCalls()
            const before = Probe.frames
            Probe.resumed()
            verify(!Probe.paused)
            compare(Probe.calls, ["permissions"])
            tryVerify(() => Probe.calls.length === 2)
            compare(Probe.calls, ["permissions", "checkIp"])
            verify(Probe.framesAtIpCheck > before, "the check came after a frame")
        }

        function test_a_pointer_over_the_window_resumes() {
            win.showMinimized()
            tryCompare(win, "visibility", Window.Minimized)
            Probe.advance(5000)
            verify(Probe.paused)
            // The window manager kept it on screen: a pointer moves over it.
            mouseMove(box, 10, 10)
            verify(!Probe.paused)
            frameComes()
        }
    }
}
