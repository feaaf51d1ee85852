import QtQuick
import QtTest
import Tessaline.Ui

Item {
    id: root
    width: 700
    height: 500

    Component { id: outlineButton; OutlineButton { width: 100; height: 30 } }
    Component { id: toggleButton; ToggleButton { width: 200; height: 25 } }
    Component { id: dropDown; DropDown { width: 200 } }
    Component { id: selectGrid; SelectGrid { height: 24 } }
    Component { id: bigTimecode; BigTimecode { width: 500; height: 100 } }
    // The read-out's look as one text item draws it, centred the same way.
    Component {
        id: plainLine
        Item {
            property alias text: plain.text
            readonly property alias line: plain
            width: 500
            height: 100
            Text {
                id: plain
                anchors.centerIn: parent
                font.family: "7-Segment"
                font.pixelSize: 90
                color: "#c8c8c8"
            }
        }
    }
    Component { id: spy; SignalSpy {} }

    function spy_on(test, target, signalName) {
        return test.createTemporaryObject(spy, root, {target: target, signalName: signalName})
    }

    TestCase {
        id: outlineButtonTest
        name: "OutlineButton"
        when: windowShown

        function test_press_darkens_and_release_anywhere_clicks_once() {
            const button = createTemporaryObject(outlineButton, root, {color: "#00c800"})
            const clicked = spy_on(outlineButtonTest, button, "clicked")
            compare(button.fill, Qt.color("#00c800"))
            mousePress(button, 50, 15)
            tryVerify(() => Qt.colorEqual(button.fill, "#006400"), 2000, "pressed fill is the value halved")
            compare(clicked.count, 0)
            mouseRelease(button, 150, 60)  // released off the button: still a click that began on it
            compare(clicked.count, 1)
            tryVerify(() => Qt.colorEqual(button.fill, "#00c800"))
        }

        function test_other_buttons_do_nothing() {
            const button = createTemporaryObject(outlineButton, root, {color: "#c80000"})
            const clicked = spy_on(outlineButtonTest, button, "clicked")
            mouseClick(button, 50, 15, Qt.RightButton)
            mouseClick(button, 50, 15, Qt.MiddleButton)
            compare(clicked.count, 0)
            compare(button.fill, Qt.color("#c80000"))
        }
    }

    TestCase {
        id: toggleButtonTest
        name: "ToggleButton"
        when: windowShown

        function test_look_follows_checked_data() {
            return [
                {tag: "unmuted", checked: false, text: "Mute", fill: "#320000", border: "#c80000"},
                {tag: "muted", checked: true, text: "Unmute", fill: "#3d2f10", border: "#f5be41"},
            ]
        }

        function test_look_follows_checked(data) {
            const button = createTemporaryObject(toggleButton, root, {checked: data.checked})
            const clicked = spy_on(toggleButtonTest, button, "clicked")
            compare(button.text, data.text)
            compare(button.fill, Qt.color(data.fill))
            compare(button.border_color, Qt.color(data.border))
            compare(button.Accessible.name, data.text)
            mouseClick(button)
            compare(clicked.count, 1)
            compare(button.checked, data.checked, "the widget must not flip its own state")
        }
    }

    TestCase {
        id: dropDownTest
        name: "DropDown"
        when: windowShown

        function open(widget) {
            mouseClick(widget)
            const popup = widget.openPopup
            verify(popup !== null)
            tryCompare(popup, "opened", true)
            tryVerify(() => popup.list.count === 0 || popup.list.itemAtIndex(popup.list.count - 1) !== null)
            return popup
        }

        function test_shown_text_data() {
            return [
                {tag: "no selection", index: -1, text: "No interface"},
                {tag: "past the end", index: 3, text: "No interface"},
                {tag: "second row", index: 1, text: "Option 2"},
            ]
        }

        function test_shown_text(data) {
            const widget = createTemporaryObject(dropDown, root, {current_index: data.index, placeholder: "No interface"})
            compare(widget.shown_text, data.text)
            compare(widget.Accessible.name, data.text)
        }

        function test_shown_text_follows_model_and_cuts_long_text() {
            const widget = createTemporaryObject(dropDown, root, {current_index: 0, width: 120})
            widget.model = ["A device name far too long for the drop-down", "B"]
            compare(widget.shown_text, "A device name far too long for the drop-down")
            verify(widget.shown_label.truncated, "long text is cut with an ellipsis")
            widget.model = []
            compare(widget.shown_text, "")
        }

        // Device names come from the audio server, where any user can name a sink: markup in one is
        // shown as the characters it is made of, in the drop-down and in its popup rows.
        function test_names_are_plain_text_data() {
            return [
                {tag: "line breaks", name: "Line<br>Out<br>3"},
                {tag: "bold", name: "<b>Speakers</b>"},
                {tag: "image", name: "<img src=\"file:///dev/zero\" width=400>Out"},
                {tag: "entity", name: "Out &amp; In"},
            ]
        }

        function test_names_are_plain_text(data) {
            const widget = createTemporaryObject(dropDown, root, {current_index: 0, width: 600})
            widget.model = [data.name, "Plain"]
            const popup = open(widget)
            for (const label of [widget.shown_label, popup.list.itemAtIndex(0).label]) {
                compare(label.lineCount, 1)
                // Every character of the name takes its room, tags and entities included.
                const metrics = createTemporaryQmlObject("import QtQuick; TextMetrics {}", dropDownTest)
                metrics.font = label.font
                metrics.text = data.name
                fuzzyCompare(label.contentWidth, metrics.advanceWidth, 1.5)
            }
            popup.close()
        }

        function test_popup_width_data() {
            return [{tag: "narrow", width: 80, popup: 120}, {tag: "wide", width: 300, popup: 300}]
        }

        function test_popup_width(data) {
            const widget = createTemporaryObject(dropDown, root, {width: data.width})
            const popup = open(widget)
            compare(popup.width, data.popup)
            compare(popup.x, 0)
            compare(popup.y, widget.height)
            compare(popup.height, 90)
            popup.close()
        }

        function test_check_mark_only_on_selected_row() {
            const widget = createTemporaryObject(dropDown, root, {current_index: 2})
            const popup = open(widget)
            for (let i = 0; i < 3; ++i) {
                const row = popup.list.itemAtIndex(i)
                compare(row.y, 30 * i)
                compare(row.width, popup.width)
                compare(row.checked, i === 2, "row " + i)
                compare(findChild(row, "check_mark").visible, i === 2, "check mark of row " + i)
                compare(row.text_x, 19)
            }
            popup.close()
        }

        function test_pick_sets_index_then_reports_once_and_closes() {
            const widget = createTemporaryObject(dropDown, root, {current_index: 0})
            let indexWhenReported = -2
            widget.selected.connect(() => indexWhenReported = widget.current_index)
            const selected = spy_on(dropDownTest, widget, "selected")
            const popup = open(widget)
            mouseClick(popup.list.itemAtIndex(1))
            compare(selected.count, 1)
            compare(selected.signalArguments[0][0], 1)
            compare(indexWhenReported, 1, "current_index changes before selected is called")
            compare(widget.openPopup, null)
            compare(widget.shown_text, "Option 2")
        }

        function test_reopening_keeps_one_popup() {
            const widget = createTemporaryObject(dropDown, root)
            const first = open(widget)
            widget.open_popup()
            tryCompare(first, "opened", false)
            verify(widget.openPopup !== first)
            verify(widget.openPopup.opened)
            widget.openPopup.close()
        }

        function test_empty_model_opens_an_empty_popup() {
            const widget = createTemporaryObject(dropDown, root, {model: []})
            const popup = open(widget)
            compare(popup.height, 0)
            popup.close()
        }
    }

    TestCase {
        id: selectGridTest
        name: "SelectGrid"
        when: windowShown

        function test_cell_geometry_data() {
            return [
                {tag: "2 channels", channels: 2, width: 203, second_x: 207},
                {tag: "8 channels", channels: 8, width: 47.75, second_x: 51.75},
            ]
        }

        function test_cell_geometry(data) {
            const model = []
            for (let i = 0; i < data.channels; ++i)
                model.push(false)
            const grid = createTemporaryObject(selectGrid, root, {width: 410, model: model})
            compare(grid.count, data.channels)
            compare(grid.cell_width, data.width)
            compare(grid.cell(0).x, 0)
            compare(grid.cell(1).x, data.second_x)
            const last = grid.cell(data.channels - 1)
            fuzzyCompare(last.x + last.width, 410, 1e-9)
            compare(grid.cell(0).y, 0)
            compare(grid.cell(0).height, 24)
        }

        function test_cells_show_numbers_and_state() {
            const grid = createTemporaryObject(selectGrid, root, {width: 300, model: [true, false, true]})
            for (let i = 0; i < 3; ++i) {
                const cell = grid.cell(i)
                const on = i !== 1
                compare(cell.label.text, String(i + 1))
                compare(cell.color, Qt.color(on ? "#32c832" : "#323232"), "cell " + i)
                compare(cell.label.color, Qt.color(on ? "#ffffff" : "#969696"), "label " + i)
                compare(cell.border.color, Qt.color("#646464"))
            }
        }

        function test_click_reports_index_and_leaves_the_model() {
            const grid = createTemporaryObject(selectGrid, root, {width: 300, model: [true, false, true]})
            const toggled = spy_on(selectGridTest, grid, "toggled")
            mouseClick(grid.cell(1))
            compare(toggled.count, 1)
            compare(toggled.signalArguments[0][0], 1)
            compare(grid.cell(1).on, false)
        }

        function test_empty_model_has_no_cells() {
            const grid = createTemporaryObject(selectGrid, root, {width: 300, model: []})
            compare(grid.count, 0)
            compare(grid.cell_width, 0)
        }
    }

    TestCase {
        id: bigTimecodeTest
        name: "BigTimecode"
        when: windowShown

        // The characters the line shows, each a text item of its own, from left to right.
        function glyphs_of(readout) {
            return Array.from(readout.line.children).filter(child => child.visible).sort((a, b) => a.x - b.x)
        }

        function shown_text(readout) {
            return glyphs_of(readout).map(glyph => glyph.text).join("")
        }

        function test_seven_segment_metrics() {
            const readout = createTemporaryObject(bigTimecode, root)
            const glyphs = glyphs_of(readout)
            compare(glyphs.length, 11)
            for (const glyph of glyphs) {
                compare(glyph.fontInfo.family, "7-Segment")
                compare(glyph.fontInfo.pixelSize, 90)
                compare(glyph.color, Qt.color("#c8c8c8"))
            }
            // 1024 units per em, ascent 864 + descent 192; digits 480 and the colon 180 units wide.
            fuzzyCompare(readout.implicitHeight, 92.8, 0.6)
            fuzzyCompare(readout.implicitWidth, (8 * 480 + 3 * 180) * 90 / 1024, 1.5)
            // Centred, overhanging equally when the widget is narrower than its text.
            readout.width = 300
            fuzzyCompare(readout.line.x, (300 - readout.line.width) / 2, 0.01)
        }

        function test_text_is_shown_unchanged() {
            const readout = createTemporaryObject(bigTimecode, root, {text: "1:2"})
            compare(shown_text(readout), "1:2")
            compare(readout.Accessible.name, "1:2")
            readout.text = "<b>e\u0301</b>"  // markup is no markup here; an accent stays on its letter
            compare(shown_text(readout), "<b>e\u0301</b>")
            compare(glyphs_of(readout).length, 8)
            readout.text = ""
            compare(shown_text(readout), "")
            fuzzyCompare(readout.implicitHeight, 92.8, 0.6)
        }

        // The line of separate characters draws the very pixels one text item of the font draws.
        function test_draws_what_one_text_draws_data() {
            return [
                {tag: "zero", text: "00:00:00:00"},
                {tag: "running", text: "08:24:36:20"},
                {tag: "three-digit lanes", text: "255:255:255:255"},
                {tag: "short", text: "1:2"},
                {tag: "letters and signs", text: "-- Ab 7:"},
                {tag: "empty", text: ""},
            ]
        }

        function test_draws_what_one_text_draws(data) {
            // Reached from another text, so the items are reused, added or removed on the way.
            const readout = createTemporaryObject(bigTimecode, root, {x: 0, y: 0, text: "1:23:45"})
            readout.text = data.text
            const reference = createTemporaryObject(plainLine, root, {x: 0, y: 200, text: data.text})
            waitForRendering(readout)
            compare(readout.implicitWidth, reference.line.implicitWidth, "line width")
            compare(readout.implicitHeight, reference.line.implicitHeight, "line height")
            const shown = grabImage(readout)
            const expected = grabImage(reference)
            verify(shown.equals(expected), "the read-out differs from one text of \"" + data.text + "\"")
        }

        // A new frame number reaches only the digit that changed: the other characters keep their items,
        // no item ever changes its text (so none is laid out again), and a digit seen before comes back
        // as the very item that showed it.
        function test_a_new_frame_touches_only_its_digit() {
            const readout = createTemporaryObject(bigTimecode, root, {text: "01:02:03:04"})
            const first = glyphs_of(readout)
            const spies = Array.from(readout.line.children).map(item => spy_on(bigTimecodeTest, item, "textChanged"))
            readout.text = "01:02:03:05"
            const second = glyphs_of(readout)
            compare(second.length, 11)
            for (let i = 0; i < 10; ++i) {
                verify(second[i] === first[i], "character " + i + " is shown by another item")
            }
            verify(second[10] !== first[10])
            compare(second[10].text, "5")
            readout.text = "01:02:03:04"
            verify(glyphs_of(readout)[10] === first[10], "the 4 seen before is not the item that showed it")
            readout.text = "255:02:03:10"
            compare(shown_text(readout), "255:02:03:10")
            readout.text = "01:02:03:10"
            compare(shown_text(readout), "01:02:03:10")
            compare(spies.map(spy => spy.count), spies.map(() => 0), "an item changed its text")
        }

        // Texts of every kind do not pile up items without end.
        function test_items_stay_bounded() {
            const readout = createTemporaryObject(bigTimecode, root)
            let made = 0
            for (let i = 0; i < 500; ++i) {
                let text = ""
                for (let position = 0; position < 8; ++position) {
                    text += String.fromCharCode(33 + (i * (position + 3)) % 94)
                }
                readout.text = text
                made = Math.max(made, readout.made_count)
            }
            wait(0)  // destroyed items leave at the next event-loop turn
            verify(made > readout.made_limit / 2, "the texts did not make many items: " + made)
            verify(readout.line.children.length <= readout.made_limit + 16, readout.line.children.length + " items")
            readout.text = "08:24:36:20"
            compare(shown_text(readout), "08:24:36:20")
        }
    }
}
