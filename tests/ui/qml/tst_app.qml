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
    Component { id: statusMetrics; FontMetrics {} }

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

    function test_gain_in_dbfs_data() {
        return [
            {tag: "unity", gain: 1.0, text: "0.0 dBFS"},
            {tag: "quarter", gain: 0.25, text: "-12.0 dBFS"},
            {tag: "off", gain: 0, text: "-inf dBFS"},
            {tag: "just below unity rounds to 0.0, not -0.0", gain: 0.999, text: "0.0 dBFS"},
            {tag: "one step", gain: 0.01, text: "-40.0 dBFS"},
        ]
    }

    function test_gain_in_dbfs(data) {
        const app = make({gain: data.gain})
        const label = part(app, "gain_db_label")
        compare(label.text, data.text)
        compare(label.textFormat, Text.PlainText)
        compare(app.gain, data.gain, "the gain itself stays linear")
    }

    function test_gain_label_follows_the_slider() {
        const app = make({gain: 0.5})
        const slider = part(app, "gain_slider")
        const label = part(app, "gain_db_label")
        compare(label.text, "-6.0 dBFS")
        slider.forceActiveFocus()
        for (let i = 0; i < 50; ++i)
            keyClick(Qt.Key_Left)
        compare(label.text, "-inf dBFS")
        app.gain = 1
        compare(label.text, "-inf dBFS", "after a move the slider, and so its label, keep their own value")
    }

    function test_level_meter_data() {
        return [
            {tag: "nothing", level: -100, fraction: 0},
            {tag: "below the scale", level: -75, fraction: 0},
            {tag: "floor", level: -60, fraction: 0},
            {tag: "-30 dBFS", level: -30, fraction: 0.5},
            {tag: "-12 dBFS", level: -12, fraction: 0.8},
            {tag: "full scale", level: 0, fraction: 1},
            {tag: "over full scale", level: 3, fraction: 1},
        ]
    }

    function test_level_meter(data) {
        const app = make({output_level: data.level})
        const meter = part(app, "level_meter")
        const bar = part(app, "level_bar")
        fuzzyCompare(meter.fraction, data.fraction, 1e-9)
        fuzzyCompare(bar.width, data.fraction * meter.width, 1e-9)
        verify(meter.width >= 60 && meter.height <= 6, "a small, thin bar")
    }

    // The additions sit in gaps: nothing of them covers a specified control, and the window keeps its size.
    function test_additions_leave_the_specified_controls_clear() {
        const app = make({status_text: "Locked \u00b7 29.97 fps DF"})
        for (const w of [400, 600]) {
            app.width = w
            tryCompare(app.contentItem, "width", w)
            const added = ["level_meter", "gain_db_label", "status_line", "options_button"]
            const specified = ["header", "device_drop_down", "frame_rate_label", "channel_grid", "mute_button"]
            for (const a of added) {
                const ra = part(app, a).mapToItem(app.contentItem, 0, 0, part(app, a).width, part(app, a).height)
                verify(ra.x >= 0 && ra.y >= 0 && ra.x + ra.width <= w && ra.y + ra.height <= 280, a + " inside the window")
                for (const s of specified) {
                    const rs = part(app, s).mapToItem(app.contentItem, 0, 0, part(app, s).width, part(app, s).height)
                    const overlap = ra.x < rs.x + rs.width && rs.x < ra.x + ra.width
                                    && ra.y < rs.y + rs.height && rs.y < ra.y + ra.height
                    verify(!overlap, a + " overlaps " + s)
                }
            }
            // The status line's letters start below the digits, which stand on the read-out's baseline (its
            // font's ascent is 864 of 1056 units of line height); descenders stay inside the window.
            const readout = part(app, "readout")
            const status = part(app, "status_line")
            const digitsBaseline = readout.mapToItem(app.contentItem, 0, readout.line.y + readout.line.height * 864 / 1056).y
            const metrics = createTemporaryObject(statusMetrics, appTest, {font: status.font})
            const ink = metrics.tightBoundingRect("Lockedgjpqy")
            verify(status.y + status.baselineOffset + ink.y >= digitsBaseline - 1, "status letters over the digits")
            verify(status.y + status.baselineOffset + ink.y + ink.height <= 280, "descenders cut at the window's edge")
        }
        compare([app.minimumHeight, app.maximumHeight, app.height], [280, 280, 280])
    }

    function test_status_line() {
        const app = make({status_text: "Silent: no timecode"})
        const line = part(app, "status_line")
        compare(line.text, "Silent: no timecode")
        compare(line.textFormat, Text.PlainText)
        compare(line.Accessible.name, "Silent: no timecode")
        verify(line.font.pixelSize >= 11, "readable")
        verify(!line.truncated)
        verify(line.visible && line.width > 200)
        app.status_text = "<b>Holding over</b> 3.2 s of 10 s"
        compare(line.text, "<b>Holding over</b> 3.2 s of 10 s", "markup is shown as typed")
        app.status_text = "Reconnecting: attempt 3, next try in 4 s; ".repeat(5)
        verify(line.truncated, "a long line is elided")
        verify(line.contentWidth <= line.width)
    }

    function test_link_details_show_on_hover_and_head_the_report_on_a_click() {
        const details = "Round trip 80 ms · jitter ±1.2 ms · 0 % lost, 3 late · good link\n"
            + "Delay taken out 40 ms · sites agree within ±40 ms"
        const app = make({status_text: "Locked · 29.97 fps DF · ±40 ms", link_details: details})
        compare(part(app, "status_line").Accessible.description, details, "read out with the status line")
        const area = part(app, "status_area")
        const tip = findChild(area, "link_details_tip")
        verify(tip !== null)
        verify(!tip.visible, "hidden until hovered")
        mouseMove(area, 40, area.height / 2)
        tryVerify(() => tip.opened)
        compare(tip.contentItem.text, details)
        compare(tip.contentItem.textFormat, Text.PlainText)
        compare(tip.contentItem.lineCount, 2)
        verify(tip.contentItem.implicitWidth <= app.width, "fits the window")
        verify(tip.y + tip.height <= 0, "above the status line")
        app.link_details = "No link"
        compare(tip.contentItem.text, "No link", "follows the property")
        mouseMove(app.contentItem, 2, 2)
        tryVerify(() => !tip.visible)

        // A click (or a tap) opens the report with the same details at its head.
        app.link_details = details
        mouseClick(area, 40, area.height / 2)
        const report = part(app, "report_panel")
        tryVerify(() => report.opened)
        verify(!tip.visible, "no hover tip over the report")
        const head = findChild(report.contentItem, "report_link_details")
        verify(head !== null)
        compare(head.text, details)
        verify(head.visible)
        verify(report.y >= 0 && report.y + report.height <= app.height, "the report fits the window")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !report.visible)

        // From the keyboard: Tab from the options button's neighbour reaches the status line, its focus
        // shows the details, Return opens the report.
        mouseMove(app.contentItem, 5, 5)
        verify(!tip.visible)
        part(app, "gain_slider").forceActiveFocus()
        let steps = 0
        while (!area.activeFocus && steps++ < 10)
            keyClick(Qt.Key_Tab)
        verify(area.activeFocus, "Tab does not reach the status line")
        verify(part(app, "status_focus_frame").visible)
        tryVerify(() => tip.opened)
        keyClick(Qt.Key_Tab)
        verify(part(app, "options_button").activeFocus, "the options button follows")
        tryVerify(() => !tip.visible)
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        verify(area.activeFocus)
        keyClick(Qt.Key_Return)
        tryVerify(() => report.opened)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !report.visible)
    }

    function open_options_with_keyboard(app) {
        const button = part(app, "options_button")
        button.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        tryVerify(() => app.options_panel.opened)
    }

    function test_options_panel_opens_with_mouse_and_keyboard_and_escape_closes() {
        const app = make()
        const button = part(app, "options_button")
        const panel = app.options_panel
        compare(button.Accessible.name, "Options")
        verify(button.focusPolicy & Qt.TabFocus, "reachable with Tab")
        verify(!panel.visible)
        mouseClick(button)
        tryVerify(() => panel.opened)
        verify(panel.hold_over_box.activeFocus, "the first control takes the keyboard")
        compare(panel.background.color, Qt.color("#262626"))
        // Inside the window, clear of its edges.
        verify(panel.x >= 0 && panel.y >= 0 && panel.x + panel.width <= app.width && panel.y + panel.height <= app.height)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !panel.visible)

        // Tab reaches the button from the slider.
        part(app, "gain_slider").forceActiveFocus()
        let steps = 0
        while (!button.activeFocus && steps++ < 10)
            keyClick(Qt.Key_Tab)
        verify(button.activeFocus, "Tab does not reach the options button")
        keyClick(Qt.Key_Return)
        tryVerify(() => panel.opened)
        // Tab walks the panel's controls.
        keyClick(Qt.Key_Tab)
        verify(panel.reconnect_switch.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(panel.offset_box.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(panel.user_bits_field.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(panel.artnet_field.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(panel.status_field.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(panel.delay_switch.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(panel.disconnect_button.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(panel.still_switch.activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !panel.visible)
        open_options_with_keyboard(app)
        mouseClick(app.contentItem, 2, 2)
        tryVerify(() => !panel.visible, 1000, "a click outside closes the panel")
    }

    // Whether `control` lies wholly inside the panel's visible part.
    function shown_in(area, control) {
        const at = control.mapToItem(area, 0, 0)
        return at.y >= 0 && at.y + control.height <= area.height
    }

    function test_options_rows_scroll_inside_a_panel_that_fits_the_window() {
        const app = make({user_bits_note: "user bits \"x\": expected off; the user bits stay off"})
        open_options_with_keyboard(app)
        const panel = app.options_panel
        const area = panel.scroll_area
        verify(panel.y >= 10 && panel.y + panel.height <= app.height - 10, "room to click beside the panel")
        verify(area.clip)
        verify(area.contentHeight > area.height, "more rows than fit")
        verify(panel.scroll_bar.visible, "a scroll bar says so")
        verify(panel.scroll_bar.x >= panel.disconnect_button.x + panel.disconnect_button.width,
               "the scroll bar covers no control")
        verify(panel.x + panel.width <= app.width)
        compare(area.contentY, 0)
        verify(!shown_in(area, panel.drop_frame_drop_down))
        // The visible part ends between rows: every control is seen whole or not at all.
        for (const control of [panel.hold_over_box, panel.reconnect_switch, panel.offset_box, panel.user_bits_field,
                               panel.user_bits_note_label, panel.artnet_field, panel.mtc_drop_down,
                               panel.status_field, panel.delay_switch, panel.disconnect_button, panel.still_switch]) {
            const top = control.mapToItem(area, 0, 0).y
            verify(top + control.height <= area.height || top >= area.height, control.objectName + " is cut")
        }

        // Tab down to the last control: the rows follow the keyboard; Shift+Tab back to the first.
        let steps = 0
        while (!panel.still_switch.activeFocus && steps++ < 10) {
            keyClick(Qt.Key_Tab)
            verify(area.focused_row !== null && shown_in(area, area.focused_row), "step " + steps + " is in view")
        }
        verify(panel.still_switch.activeFocus)
        verify(shown_in(area, panel.still_switch), "the focused control is scrolled into view")
        verify(area.contentY > 0)
        keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        verify(panel.disconnect_button.activeFocus, "Shift+Tab goes back")
        verify(shown_in(area, panel.disconnect_button))
        steps = 0
        while (!panel.hold_over_box.activeFocus && steps++ < 10)
            keyClick(Qt.Key_Tab, Qt.ShiftModifier)
        verify(shown_in(area, panel.hold_over_box))
        compare(area.contentY, 0)

        // The wheel scrolls, to the end and no further; the rows are not changed by it.
        for (let i = 0; i < 10; ++i)
            mouseWheel(area, area.width / 2, area.height / 2, 0, -120)
        tryVerify(() => Math.abs(area.contentY - (area.contentHeight - area.height)) < 1, 2000, "the wheel scrolls")
        verify(shown_in(area, panel.drop_frame_drop_down))
        compare(app.hold_over_s, 0, "the wheel changes no value")
        for (let i = 0; i < 10; ++i)
            mouseWheel(area, area.width / 2, area.height / 2, 0, 120)
        tryVerify(() => area.contentY < 1, 2000)

        // Dragging the rows scrolls them too.
        const dragged_from = area.contentY
        mouseDrag(area, 20, area.height - 10, 0, -120)
        tryVerify(() => area.contentY > dragged_from + 40, 2000, "a drag scrolls")

        // Each opening starts at the top.
        area.contentY = area.contentHeight - area.height
        keyClick(Qt.Key_Escape)
        tryVerify(() => !panel.visible)
        open_options_with_keyboard(app)
        compare(area.contentY, 0)
    }

    function test_drop_frame_is_chosen_in_the_panel() {
        const app = make({drop_frame: "yes"})
        const edits = spy_on(app, "drop_frame_changed")
        open_options_with_keyboard(app)
        const drop = app.options_panel.drop_frame_drop_down
        compare([drop.row_count, drop.row_text(0), drop.row_text(1), drop.row_text(2)], [3, "Auto", "Yes", "No"])
        compare(drop.shown_text, "Yes")
        drop.open_popup()
        drop.pick(2)
        compare(edits.count, 1)
        compare(edits.signalArguments[0][0], "no")
        compare(app.drop_frame, "no")
        drop.pick(2)
        compare(edits.count, 1, "the same choice again is no change")
        drop.pick(0)
        compare(edits.signalArguments[1][0], "auto")
        // Program writes move the choice and call nothing.
        app.drop_frame = "yes"
        compare(drop.shown_text, "Yes")
        compare(edits.count, 2)
        compare(make().options_panel.drop_frame_drop_down.shown_text, "Auto", "auto unless chosen")
    }

    // A click on a control of the panel where the user sees it.
    function click_in_panel(panel, control) {
        panel.scroll_area.show_row(panel.scroll_area.row_of(control))
        verify(shown_in(panel.scroll_area, control))
        mouseClick(control)
    }

    function test_options_change_their_property_and_call_back_once() {
        const app = make({hold_over_s: 10, auto_reconnect: false, ltc_offset_ms: -2.5})
        const spies = {
            hold: spy_on(app, "hold_over_changed"),
            reconnect: spy_on(app, "auto_reconnect_changed"),
            offset: spy_on(app, "ltc_offset_changed"),
            disconnect: spy_on(app, "disconnect_requested"),
            still: spy_on(app, "stopped_output_changed"),
            delay: spy_on(app, "compensate_network_delay_changed"),
        }
        open_options_with_keyboard(app)
        const panel = app.options_panel
        compare(panel.hold_over_box.displayText, "10.0")
        compare(panel.offset_box.displayText, "-2.5")
        verify(!panel.reconnect_switch.checked)

        // Arrows step the hold-over by a second.
        keyClick(Qt.Key_Up)
        compare(app.hold_over_s, 11)
        compare(spies.hold.count, 1)
        compare(spies.hold.signalArguments[0][0], 11)
        // Space flips the switch.
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Space)
        compare(app.auto_reconnect, true)
        compare(spies.reconnect.count, 1)
        compare(spies.reconnect.signalArguments[0][0], true)
        // Arrows step the offset by a tenth of a millisecond.
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Down)
        fuzzyCompare(app.ltc_offset_ms, -2.6, 1e-9)
        compare(spies.offset.count, 1)
        fuzzyCompare(spies.offset.signalArguments[0][0], -2.6, 1e-9)
        // Enter on the network delay switch, past the user bits, the Art-Net and the status fields (left
        // unchanged: no call), then on Disconnect.
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Return)
        compare(app.compensate_network_delay, true)
        compare(spies.delay.count, 1)
        compare(spies.delay.signalArguments[0][0], true)
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Return)
        compare(spies.disconnect.count, 1)

        // The mouse: the switch and Disconnect, each scrolled into view first.
        click_in_panel(panel, panel.reconnect_switch)
        compare(app.auto_reconnect, false)
        compare(spies.reconnect.count, 2)
        click_in_panel(panel, panel.disconnect_button)
        compare(spies.disconnect.count, 2)
        click_in_panel(panel, panel.delay_switch)
        compare(app.compensate_network_delay, false)
        compare(spies.delay.count, 2)
        // The still frame when stopped: off until chosen.
        verify(!panel.still_switch.checked)
        click_in_panel(panel, panel.still_switch)
        compare(app.stopped_output_still, true)
        compare(spies.still.count, 1)
        compare(spies.still.signalArguments[0][0], true)
        compare([spies.hold.count, spies.offset.count], [1, 1], "one call per change")

        // Program writes move the controls and call nothing, also after the user's changes.
        app.hold_over_s = 2.5
        app.auto_reconnect = true
        app.ltc_offset_ms = 12.3
        app.stopped_output_still = false
        verify(!panel.still_switch.checked)
        compare(spies.still.count, 1)
        app.compensate_network_delay = true
        verify(panel.delay_switch.checked)
        compare(panel.hold_over_box.displayText, "2.5")
        verify(panel.reconnect_switch.checked)
        compare(panel.offset_box.displayText, "12.3")
        compare([spies.hold.count, spies.reconnect.count, spies.offset.count, spies.disconnect.count, spies.delay.count],
                [1, 2, 1, 2, 2])
    }

    function test_user_bits_are_reported_once_editing_ends_and_a_refusal_shown() {
        compare(make().options_panel.user_bits_field.text, "", "off shows as the placeholder")
        const app = make({user_bits: "date"})
        const edits = spy_on(app, "user_bits_changed")
        open_options_with_keyboard(app)
        const field = app.options_panel.user_bits_field
        compare(field.text, "date")
        compare(field.placeholderText, "off")
        field.forceActiveFocus()
        field.selectAll()
        for (const c of "text:CAM")
            keyClick(c)
        compare(edits.count, 0, "nothing while typing")
        keyClick(Qt.Key_Return)
        compare(edits.count, 1)
        compare(edits.signalArguments[0][0], "text:CAM")
        compare(app.user_bits, "date", "the program decides what plays")
        // Refused: the note says why; Enter on the same text asks again, as the user may mean to.
        const note = app.options_panel.user_bits_note_label
        verify(!note.visible)
        app.user_bits_note = "user bits \"text:CAM\": text: takes four printable ASCII characters, e.g. text:CAM1"
        verify(note.visible)
        compare(note.text, app.user_bits_note)
        keyClick("1")
        keyClick(Qt.Key_Tab)
        compare(edits.count, 2)
        compare(edits.signalArguments[1][0], "text:CAM1")
        // Taken: the program writes the choice in its written form and clears the note; no call.
        app.user_bits = "text:CAM1"
        app.user_bits_note = ""
        verify(!note.visible)
        compare(edits.count, 2)
    }

    function test_artnet_target_is_reported_once_editing_ends_and_its_note_shown() {
        const app = make({artnet_target: "2.255.255.255"})
        const edits = spy_on(app, "artnet_target_changed")
        open_options_with_keyboard(app)
        const field = app.options_panel.artnet_field
        compare(field.text, "2.255.255.255")
        field.forceActiveFocus()
        field.selectAll()
        for (const c of "10.0.0.7")
            keyClick(c)
        compare(edits.count, 0, "nothing while typing")
        keyClick(Qt.Key_Return)
        compare(edits.count, 1)
        compare(edits.signalArguments[0][0], "10.0.0.7")
        compare(app.artnet_target, "10.0.0.7")
        // Enter again, or leaving the field, with the same text: no second call.
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Tab)
        compare(edits.count, 1)

        const note = app.options_panel.artnet_note_label
        verify(!note.visible)
        app.artnet_note = "Art-Net target \"x\" is not an IPv4 address"
        verify(note.visible)
        compare(note.text, app.artnet_note)
        // Program writes move the field and call nothing; an empty text turns Art-Net off.
        app.artnet_target = ""
        compare(field.text, "")
        compare(field.placeholderText, "off")
        compare(edits.count, 1)
    }

    function test_status_address_is_reported_once_editing_ends_and_a_refusal_shown() {
        const app = make({status_listen: ""})
        const edits = spy_on(app, "status_listen_changed")
        open_options_with_keyboard(app)
        const field = app.options_panel.status_field
        compare(field.placeholderText, "off")
        field.forceActiveFocus()
        for (const c of "0.0.0.0:8750")
            keyClick(c)
        compare(edits.count, 0, "nothing while typing")
        keyClick(Qt.Key_Tab)
        compare(edits.count, 1)
        compare(edits.signalArguments[0][0], "0.0.0.0:8750")
        const note = app.options_panel.status_note_label
        verify(!note.visible)
        app.status_note = "status endpoint on 0.0.0.0:8750 needs `status_token`"
        verify(note.visible)
        const panel = app.options_panel
        verify(panel.y >= 0 && panel.y + panel.height <= app.height, "the panel with a note still fits the window")
    }

    function test_mtc_port_is_chosen_from_the_ports_found() {
        const app = make({mtc_port: "daw:midi_in"})
        const wanted = spy_on(app, "mtc_ports_wanted")
        const edits = spy_on(app, "mtc_port_changed")
        open_options_with_keyboard(app)
        compare(wanted.count, 1, "opening the panel asks for the ports")
        const drop = app.options_panel.mtc_drop_down
        // Before the list arrives, the saved port is shown all the same.
        compare(drop.shown_text, "daw:midi_in (not found)")
        app.mtc_ports = ["system:midi_playback_1", "daw:midi_in"]
        compare(drop.shown_text, "daw:midi_in")
        compare([drop.row_count, drop.row_text(0), drop.row_text(1)], [3, "Off", "system:midi_playback_1"])

        drop.open_popup()
        drop.pick(1)
        compare(edits.count, 1)
        compare(edits.signalArguments[0][0], "system:midi_playback_1")
        compare(app.mtc_port, "system:midi_playback_1")
        drop.pick(0)
        compare(edits.count, 2)
        compare(edits.signalArguments[1][0], "", "Off is the empty port")
        compare(drop.shown_text, "Off")

        // Program writes move the choice and call nothing; a port that went away stays shown.
        app.mtc_port = "daw:midi_in"
        app.mtc_ports = ["system:midi_playback_1"]
        compare(drop.shown_text, "daw:midi_in (not found)")
        compare(drop.row_count, 3)
        compare(edits.count, 2)
        const note = app.options_panel.mtc_note_label
        verify(!note.visible)
        drop.pick(2)
        compare(edits.count, 2, "the chosen port again is no change")
        app.mtc_note = "MIDI timecode: no JACK server to join (status 17)"
        verify(note.visible)
        compare(note.text, app.mtc_note)
        drop.pick(2)
        compare(edits.count, 3, "... but a retry while it does not play")
        compare(edits.signalArguments[2][0], "daw:midi_in")
        keyClick(Qt.Key_Escape)
        tryVerify(() => !app.options_panel.visible)
        open_options_with_keyboard(app)
        compare(wanted.count, 2, "each opening lists the ports afresh")
    }

    function type_into(box, text) {
        box.contentItem.forceActiveFocus()
        box.contentItem.selectAll()
        for (const c of text)
            keyClick(c)
        keyClick(Qt.Key_Return)
    }

    function test_typed_options_are_clamped_data() {
        return [
            {tag: "hold-over above a day", box: "hold_over_box", property: "hold_over_s", typed: "90000", value: 86400, shown: "86400.0", at_end: "top"},
            {tag: "hold-over fraction", box: "hold_over_box", property: "hold_over_s", typed: "2.5", value: 2.5, shown: "2.5"},
            {tag: "hold-over negative", box: "hold_over_box", property: "hold_over_s", typed: "-5", value: 0, shown: "0.0", at_end: "bottom"},
            {tag: "offset above", box: "offset_box", property: "ltc_offset_ms", typed: "5000", value: 1000, shown: "1000.0", at_end: "top"},
            {tag: "offset below", box: "offset_box", property: "ltc_offset_ms", typed: "-1000.5", value: -1000, shown: "-1000.0", at_end: "bottom"},
            {tag: "offset one decimal", box: "offset_box", property: "ltc_offset_ms", typed: "-12.34", value: -12.3, shown: "-12.3"},
        ]
    }

    function test_typed_options_are_clamped(data) {
        const app = make({hold_over_s: 10, ltc_offset_ms: 1})
        open_options_with_keyboard(app)
        const box = app.options_panel[data.box]
        const callback = data.property === "hold_over_s" ? "hold_over_changed" : "ltc_offset_changed"
        const changed = spy_on(app, callback)
        type_into(box, data.typed)
        fuzzyCompare(app[data.property], data.value, 1e-9)
        compare(box.displayText, data.shown)
        compare(changed.count, 1)
        fuzzyCompare(changed.signalArguments[0][0], data.value, 1e-9)
        // Letters cannot be typed.
        type_into(box, "abc")
        fuzzyCompare(app[data.property], data.value, 1e-9)
        compare(changed.count, 1)
        // At an end of the range the arrow beyond it changes nothing and calls nothing.
        if (data.at_end !== undefined) {
            for (let i = 0; i < 3; ++i)
                keyClick(data.at_end === "top" ? Qt.Key_Up : Qt.Key_Down)
            fuzzyCompare(app[data.property], data.value, 1e-9)
            compare(changed.count, 1)
        }
    }
}
