import QtQuick
import QtTest
import Tessaline.Ui

TestCase {
    id: appTest
    name: "App"
    when: windowShown

    Component { id: appWindow; App { visible: true } }
    Component { id: spy; SignalSpy {} }
    // Copies text to the clipboard so a paste can be typed into the live-code field.
    Component { id: clipboardSource; TextInput {} }

    function make(properties) {
        const app = createTemporaryObject(appWindow, null, properties || {})
        verify(app !== null)
        tryCompare(app, "active", true)
        return app
    }

    function part(app, name) {
        const found = findChild(app.contentItem, name)
        verify(found !== null, name)
        return found
    }

    function spy_on(target, signalName) {
        return createTemporaryObject(spy, appTest, {target: target, signalName: signalName})
    }

    function paste(app, text) {
        const source = createTemporaryObject(clipboardSource, app.contentItem, {text: text})
        source.selectAll()
        source.copy()
        const field = part(app, "code_field")
        field.forceActiveFocus()
        field.selectAll()
        keySequence(StandardKey.Paste)
    }

    function type_at_end(app, text) {
        const field = part(app, "code_field")
        field.forceActiveFocus()
        field.cursorPosition = field.text.length
        for (const c of text)
            keyClick(c)
    }

    function test_defaults_on_creation() {
        const app = make()
        compare(app.title, "Tessaline Connector")
        verify(app.flags & Qt.WindowStaysOnTopHint)
        compare([app.minimumHeight, app.maximumHeight, app.height], [280, 280, 280])
        compare([app.minimumWidth, app.maximumWidth, app.width], [400, 600, 400])
        compare(app.color, Qt.color("#1c1c1c"))
        compare(app.palette.windowText, Qt.color("#ffffff"))
        compare(app.palette.highlight, Qt.color("#0078d4"))
        compare(part(app, "connect_button").fill, Qt.color("#c80000"))
        compare(part(app, "frame_rate_label").text, "-- fps")
        compare(part(app, "readout").text, "00:00:00:00")
        compare(part(app, "device_drop_down").shown_text, "No interface")
        compare(app.current_device_index, -1)
        compare(part(app, "channel_grid").count, 0)
        compare(part(app, "mute_button").text, "Mute")
    }

    function test_layout_data() {
        return [{tag: "narrowest", width: 400}, {tag: "widest", width: 600}]
    }

    function test_layout(data) {
        const app = make()
        app.width = data.width
        tryCompare(app.contentItem, "width", data.width)
        const w = data.width
        const header = part(app, "header")
        const label = part(app, "code_label")
        const box = part(app, "code_box")
        const connect = part(app, "connect_button")
        compare(header.height, 50)
        compare(part(app, "settings").height, 149)
        compare(box.width, 0.6 * (w - 20))
        compare([connect.x, connect.y, connect.width, connect.height], [w - 110, 10, 100, 30])
        fuzzyCompare(box.x - (label.x + label.implicitWidth), connect.x - (box.x + box.width), 1e-6)
        fuzzyCompare(part(app, "code_field").width, 0.95 * box.width, 1e-6)
        const dropDown = part(app, "device_drop_down")
        fuzzyCompare(dropDown.width, 0.8 * (w - 30), 1e-6)
        fuzzyCompare(part(app, "frame_rate_label").width, 0.2 * (w - 30), 1e-6)
        compare(part(app, "channel_grid").width, w - 20)
        compare(part(app, "channel_grid").height, 24)
        // The read-out's text stays centred in the full window width.
        const readout = part(app, "readout")
        compare(readout.width, w)
        fuzzyCompare(readout.line.x + readout.line.width / 2, w / 2, 0.01)
    }

    function test_connect_colour_data() {
        return [
            {tag: "idle", status: 0, colour: "#c80000"},
            {tag: "connecting", status: 1, colour: "#ffa500"},
            {tag: "connected", status: 2, colour: "#00c800"},
            {tag: "failed", status: 3, colour: "#c800c8"},
            {tag: "unknown", status: 7, colour: "#646464"},
        ]
    }

    function test_connect_colour(data) {
        const app = make()
        app.connection_status = data.status
        tryVerify(() => Qt.colorEqual(part(app, "connect_button").fill, data.colour))
    }

    function test_frame_rate_text_data() {
        return [{tag: "unknown", fps: 0, text: "-- fps"}, {tag: "30", fps: 30, text: "30 fps"}]
    }

    function test_frame_rate_text(data) {
        const app = make({frame_rate: data.fps})
        compare(part(app, "frame_rate_label").text, data.text)
        compare(part(app, "frame_rate_label").Accessible.name, data.text)
    }

    function test_length_rule_data() {
        const eAcute = "e\u0301"
        return [
            {tag: "12th typed character", start: "ABCDEFGHIJK", typed: "L", field: "ABCDEFGHIJK", code: "ABCDEFGHIJK"},
            {tag: "11th typed character", start: "ABCDEFGHIJ", typed: "K", field: "ABCDEFGHIJK", code: "ABCDEFGHIJK"},
            {tag: "12 pasted into empty", start: "", pasted: "123456789012", field: "", code: ""},
            {tag: "11 composed pasted", start: "", pasted: eAcute.repeat(11), field: eAcute.repeat(11), code: eAcute.repeat(11)},
            {tag: "12 composed pasted", start: "x", pasted: eAcute.repeat(12), field: "x", code: "x"},
            {tag: "flags count as one", start: "", pasted: "\u{1F1E9}\u{1F1EA}".repeat(11), field: "\u{1F1E9}\u{1F1EA}".repeat(11), code: "\u{1F1E9}\u{1F1EA}".repeat(11)},
        ]
    }

    function test_length_rule(data) {
        const app = make({tc_live_code: data.start})
        if (data.typed !== undefined)
            type_at_end(app, data.typed)
        else
            paste(app, data.pasted)
        compare(part(app, "code_field").text, data.field)
        compare(app.tc_live_code, data.code)
        compare(app.last_accepted_code, data.code)
    }

    function test_field_stops_following_the_property_after_an_edit() {
        const app = make({tc_live_code: "AB"})
        const field = part(app, "code_field")
        app.tc_live_code = "CD"
        compare(field.text, "CD", "the field shows tc_live_code until the first edit")
        type_at_end(app, "E")
        compare(app.tc_live_code, "CDE")
        app.tc_live_code = "ZZ"
        compare(field.text, "CDE")
        // Emptying in one edit is accepted.
        field.selectAll()
        keyClick(Qt.Key_Backspace)
        compare(app.tc_live_code, "")

        // After a rejected first edit the field falls back to what it showed, not to later program writes.
        const full = make({tc_live_code: "ABCDEFGHIJK"})
        type_at_end(full, "L")
        full.tc_live_code = "ZZ"
        type_at_end(full, "M")
        compare(part(full, "code_field").text, "ABCDEFGHIJK")
        compare(full.tc_live_code, "ZZ")
    }

    function test_gain_slider() {
        const app = make({gain: 0.5})
        const slider = part(app, "gain_slider")
        const changed = spy_on(app, "gain_changed")
        compare([slider.from, slider.to, slider.stepSize, slider.value], [0, 1, 0.01, 0.5])
        app.gain = 0.25
        compare(slider.value, 0.25, "program writes move the slider before the user does")
        compare(changed.count, 0, "program writes never report")
        slider.forceActiveFocus()
        keyClick(Qt.Key_Right)
        compare(changed.count, 1)
        fuzzyCompare(changed.signalArguments[0][0], 0.26, 1e-9)
        fuzzyCompare(app.gain, 0.26, 1e-9)
        app.gain = 0.9
        fuzzyCompare(slider.value, 0.26, 1e-9)
        compare(changed.count, 1)
        for (let i = 0; i < 30; ++i)
            keyClick(Qt.Key_Left)
        compare(app.gain, 0, "clamped at the bottom of the range")
    }

    function test_user_actions() {
        const app = make({device_names: ["Speakers", "USB Interface"], channel_toggles: [true, false], current_device_index: 0})
        const connects = spy_on(app, "try_connect")
        const toggles = spy_on(app, "channel_toggled")
        mouseClick(part(app, "connect_button"))
        compare(connects.count, 1)

        const grid = part(app, "channel_grid")
        mouseClick(grid.cell(1))
        compare(toggles.count, 1)
        compare(toggles.signalArguments[0][0], 1)
        compare(app.channel_toggles[1], false, "the window leaves channel_toggles to the program")

        const mute = part(app, "mute_button")
        mouseClick(mute)
        compare(app.muted, true)
        compare(mute.text, "Unmute")
        mouseClick(mute)
        compare(app.muted, false)

        const dropDown = part(app, "device_drop_down")
        mouseClick(dropDown)
        const popup = dropDown.openPopup
        tryVerify(() => popup.opened && popup.list.itemAtIndex(1) !== null)
        mouseClick(popup.list.itemAtIndex(1))
        compare(app.current_device_index, 1)
        compare(app.current_device, "USB Interface")
        // A picked row that is no longer in the list (the list shrank meanwhile).
        dropDown.selected(5)
        compare(app.current_device, "")
    }

    function test_device_rows_replaced_keep_the_index() {
        const app = make({device_names: ["Speakers", "USB Interface"], current_device_index: 1, current_device: "USB Interface"})
        app.device_names = ["Headphones", "Line Out"]
        compare(part(app, "device_drop_down").shown_text, "Line Out")
        compare(app.current_device, "USB Interface")
        app.current_device_index = 4
        compare(part(app, "device_drop_down").shown_text, "No interface")
    }

    function test_accessible_names() {
        const app = make({tc_live_code: "ABC", timecode_text: "01:02:03:04"})
        compare(part(app, "code_label").Accessible.name, "Code")
        compare(part(app, "code_field").Accessible.description, "ABC")
        compare(part(app, "code_field").Accessible.editable, true)
        compare(part(app, "connect_button").Accessible.name, "Connect")
        compare(part(app, "device_drop_down").Accessible.name, "No interface")
        compare(part(app, "mute_button").Accessible.name, "Mute")
        compare(part(app, "readout").Accessible.name, "01:02:03:04")
        compare(part(app, "gain_slider").Accessible.name, "Gain")
    }

    // A focused live-code field blinks its cursor for a while after the last edit or move, then holds it
    // on, so a window left alone draws nothing.
    function test_cursor_blinks_for_a_while_then_holds() {
        const app = make({tc_live_code: "AB", cursor_blink_ms: 1200})
        const field = part(app, "code_field")
        field.forceActiveFocus()
        const cursor = findChild(field, "code_cursor")
        verify(cursor !== null)
        compare(cursor.width, 1)
        compare(cursor.color, field.color)
        compare(Qt.rect(cursor.x, cursor.y, cursor.width, cursor.height), field.cursorRectangle)
        tryVerify(() => !cursor.visible, 2000, "the cursor blinks")
        tryVerify(() => cursor.blinks_left === 0, 3000, "the cursor keeps blinking")
        verify(cursor.visible, "the cursor is off once it stops blinking")
        const changes = spy_on(cursor, "visibleChanged")
        wait(1000)
        compare(changes.count, 0, "the resting cursor changed")
        keyClick(Qt.Key_C)
        compare(field.text, "ABc")
        verify(cursor.blinks_left > 0, "an edit does not start the blinking again")
        compare(Qt.rect(cursor.x, cursor.y, cursor.width, cursor.height), field.cursorRectangle)
        field.focus = false
        verify(!cursor.visible, "the cursor shows without the focus")
    }
}
