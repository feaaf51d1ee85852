import QtQuick
import QtQuick.Controls.Fusion
import Tessaline.Ui

// The options popup: hold-over, automatic reconnection, output offset, the Art-Net target, the MIDI
// timecode port, the LTC's user bits, the status endpoint's address, the network delay taken out,
// Disconnect, what the LTC does when it stops, and how 29.97 timecode is counted. It shows the values it is
// given and reports the user's changes through its signals; the owner stores them. The rows scroll inside a
// panel no taller than the window allows, so that a click beside it still closes it.
Popup {
    id: panel

    property real hold_over_s: OptionLimits.default_hold_over_s
    property bool auto_reconnect: OptionLimits.default_auto_reconnect
    // When the timecode stops: the LTC repeats its last frame (true) or falls silent.
    property bool stopped_output_still: OptionLimits.default_stopped_output_still
    property bool compensate_network_delay: OptionLimits.default_compensate_network_delay
    property real ltc_offset_ms: OptionLimits.default_ltc_offset_ms
    property string artnet_target: ""
    property string artnet_note: ""
    property var mtc_ports: []
    property string mtc_port: ""
    property string mtc_note: ""
    property string status_listen: ""
    property string status_note: ""
    property string user_bits: OptionLimits.default_user_bits
    property string user_bits_note: ""
    // How 29.97 timecode is counted: "auto", "yes" (drop-frame) or "no".
    property string drop_frame: OptionLimits.default_drop_frame
    readonly property var drop_frame_choices: ["auto", "yes", "no"]
    // Room kept free above and below the panel inside the window.
    property real window_margin: 20
    readonly property real room_for_rows: parent ? parent.height - 2 * window_margin - topPadding - bottomPadding
                                                 : Number.POSITIVE_INFINITY
    // The ports offered: those found, and the chosen one even when it is not there now (a DAW not yet
    // started), so that the choice is shown rather than lost.
    readonly property var mtc_choices: {
        const found = Array.from(mtc_ports || [], (port) => String(port))
        return mtc_port === "" || found.indexOf(mtc_port) >= 0 ? found : found.concat([mtc_port])
    }
    readonly property int mtc_index: mtc_port === "" ? 0 : 1 + mtc_choices.indexOf(mtc_port)

    signal hold_over_edited(real value)
    signal auto_reconnect_edited(bool value)
    signal stopped_output_edited(bool still)
    signal ltc_offset_edited(real value)
    signal artnet_target_edited(string value)
    signal mtc_port_edited(string value)
    signal status_listen_edited(string value)
    signal user_bits_edited(string value)
    signal drop_frame_edited(string value)
    signal compensate_network_delay_edited(bool value)
    signal disconnect_clicked()

    readonly property alias hold_over_box: holdOverBox
    readonly property alias reconnect_switch: reconnectSwitch
    readonly property alias still_switch: stillSwitch
    readonly property alias offset_box: offsetBox
    readonly property alias artnet_field: artnetField
    readonly property alias artnet_note_label: artnetNote
    readonly property alias mtc_drop_down: mtcDropDown
    readonly property alias mtc_note_label: mtcNote
    readonly property alias status_field: statusField
    readonly property alias status_note_label: statusNote
    readonly property alias user_bits_field: userBitsField
    readonly property alias user_bits_note_label: userBitsNote
    readonly property alias disconnect_button: disconnectButton
    readonly property alias delay_switch: delaySwitch
    readonly property alias drop_frame_drop_down: dropFrameDropDown
    readonly property alias scroll_area: scroller
    readonly property alias scroll_bar: scrollBar

    modal: true
    focus: true
    padding: 12
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // Each opening starts at the top of the rows, and keyboard users on the first control.
    onAboutToShow: scroller.contentY = 0
    onOpened: holdOverBox.forceActiveFocus(Qt.TabFocusReason)
    height: parent ? Math.min(implicitHeight, parent.height - 2 * window_margin) : implicitHeight

    background: Rectangle {
        color: "#262626"
        border.width: 1
        border.color: "#646464"
    }

    contentItem: Flickable {
        id: scroller
        objectName: "options_scroll_area"

        // The control that has the keyboard, when it is one of the rows.
        readonly property Item focused_row: row_of(Window.activeFocusItem)
        readonly property bool scrolls: contentHeight > height

        // The grid's child that holds `item`, or null when `item` is not inside the rows.
        function row_of(item) {
            for (let at = item; at; at = at.parent) {
                if (at.parent === rows)
                    return at
            }
            return null
        }
        // Scrolls just enough for `row` to be seen whole, with a little of its neighbours.
        function show_row(row) {
            const gap = rows.rowSpacing
            const top = row.y - gap
            const bottom = row.y + row.height + gap
            if (top < contentY)
                contentY = Math.max(0, top)
            else if (bottom > contentY + height)
                contentY = Math.min(contentHeight - height, bottom - height)
        }
        onFocused_rowChanged: if (focused_row) show_row(focused_row)

        // The rows that fit whole into `limit`: the visible part ends between two rows, not through one.
        function whole_rows_height(limit) {
            if (rows.height <= limit)
                return rows.height
            const children = rows.children
            let cut = limit
            for (let i = 0; i < children.length; ++i) {
                const child = children[i]
                if (child.visible && child.y + child.height > limit)
                    cut = Math.min(cut, child.y)
            }
            let fitted = 0
            for (let i = 0; i < children.length; ++i) {
                const child = children[i]
                if (child.visible && child.y + child.height <= cut)
                    fitted = Math.max(fitted, child.y + child.height)
            }
            return fitted > 0 ? fitted : limit
        }

        implicitWidth: rows.width + 8 + scrollBar.width
        implicitHeight: whole_rows_height(panel.room_for_rows)
        contentWidth: rows.width
        contentHeight: rows.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ScrollBar.vertical: ScrollBar {
            id: scrollBar
            objectName: "options_scroll_bar"
            // Shown whenever not all rows fit, so that the rows below are not missed.
            policy: scroller.scrolls ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            // Flat like the rest of the window: a light bar in a dark groove.
            contentItem: Rectangle {
                implicitWidth: 6
                radius: 3
                color: scrollBar.pressed ? "#c8c8c8" : scrollBar.hovered ? "#a0a0a0" : "#808080"
            }
            background: Rectangle {
                implicitWidth: 6
                radius: 3
                color: "#1c1c1c"
            }
        }

        Grid {
            id: rows
            columns: 2
            columnSpacing: 12
            rowSpacing: 8
            verticalItemAlignment: Grid.AlignVCenter

            Label { text: "Hold-over (s)" }
            DecimalSpinBox {
                id: holdOverBox
                objectName: "hold_over_box"
                real_from: OptionLimits.hold_over_low
                real_to: OptionLimits.hold_over_high
                real_step: 1
                decimals: 1
                real_value: panel.hold_over_s
                onReal_value_modified: (value) => panel.hold_over_edited(value)
                Accessible.name: "Hold-over in seconds"
            }

            Label { text: "Auto reconnect" }
            Switch {
                id: reconnectSwitch
                objectName: "reconnect_switch"
                checked: panel.auto_reconnect
                onToggled: panel.auto_reconnect_edited(checked)
                Keys.onReturnPressed: toggle_by_key()
                Keys.onEnterPressed: toggle_by_key()
                function toggle_by_key() {
                    toggle()
                    toggled()
                }
                Accessible.name: "Reconnect automatically"
            }

            Label { text: "Offset (ms)" }
            DecimalSpinBox {
                id: offsetBox
                objectName: "offset_box"
                real_from: OptionLimits.ltc_offset_low
                real_to: OptionLimits.ltc_offset_high
                real_step: 0.1
                decimals: 1
                real_value: panel.ltc_offset_ms
                onReal_value_modified: (value) => panel.ltc_offset_edited(value)
                Accessible.name: "Offset in milliseconds"
            }

            Label { text: "User bits" }
            TextField {
                id: userBitsField
                objectName: "user_bits_field"
                width: 130
                // Off shows as the grey placeholder, as the Art-Net field's does; an empty field is off.
                text: panel.user_bits === "off" ? "" : panel.user_bits
                placeholderText: "off"
                maximumLength: OptionLimits.user_bits_max_characters
                // Reported once the user is done; the owner keeps the last good choice and says why a bad one
                // was refused.
                onEditingFinished: {
                    if ((text === "" ? "off" : text) !== panel.user_bits || panel.user_bits_note !== "") {
                        panel.user_bits_edited(text)
                    }
                }
                Accessible.name: "LTC user bits"
                Accessible.description: "off, hex and eight digits, date, date and a time zone, or text and four characters"
            }

            Item { width: 1; height: 1; visible: panel.user_bits_note !== "" }
            Label {
                id: userBitsNote
                objectName: "user_bits_note"
                visible: panel.user_bits_note !== ""
                text: panel.user_bits_note
                color: "#ff8c66"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                width: 190
            }

            Label { text: "Art-Net to" }
            TextField {
                id: artnetField
                objectName: "artnet_field"
                width: 130
                text: panel.artnet_target
                placeholderText: "off"
                maximumLength: OptionLimits.artnet_target_max_characters
                // Reported once the user is done: Enter, or leaving the field with a changed text.
                onEditingFinished: {
                    if (text !== panel.artnet_target) {
                        panel.artnet_target_edited(text)
                    }
                }
                Accessible.name: "Art-Net timecode target address"
            }

            Item { width: 1; height: 1; visible: panel.artnet_note !== "" }
            Label {
                id: artnetNote
                objectName: "artnet_note"
                visible: panel.artnet_note !== ""
                text: panel.artnet_note
                color: "#ff8c66"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                width: 190
            }

            Label { text: "MIDI timecode to" }
            DropDown {
                id: mtcDropDown
                objectName: "mtc_drop_down"
                width: 190
                model: ["Off"].concat(panel.mtc_choices.map(
                    (port) => (panel.mtc_ports || []).indexOf(port) >= 0 ? port : port + " (not found)"))
                onSelected: (index) => {
                    const port = index <= 0 ? "" : panel.mtc_choices[index - 1]
                    // The same port again is a retry while it does not play (the note says why).
                    if (port !== panel.mtc_port || panel.mtc_note !== "")
                        panel.mtc_port_edited(port)
                }
                Accessible.description: "MIDI timecode port"
            }
            // The shown row follows the chosen port, also after a pick and after the list changes.
            Binding { target: mtcDropDown; property: "current_index"; value: panel.mtc_index }

            Item { width: 1; height: 1; visible: panel.mtc_note !== "" }
            Label {
                id: mtcNote
                objectName: "mtc_note"
                visible: panel.mtc_note !== ""
                text: panel.mtc_note
                color: "#ff8c66"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                width: 190
            }

            Label { text: "Status at" }
            TextField {
                id: statusField
                objectName: "status_field"
                width: 130
                text: panel.status_listen
                placeholderText: "off"
                maximumLength: OptionLimits.status_listen_max_characters
                onEditingFinished: {
                    if (text !== panel.status_listen) {
                        panel.status_listen_edited(text)
                    }
                }
                Accessible.name: "Status endpoint address and port"
            }

            Item { width: 1; height: 1; visible: panel.status_note !== "" }
            Label {
                id: statusNote
                objectName: "status_note"
                visible: panel.status_note !== ""
                text: panel.status_note
                color: "#ff8c66"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                width: 190
            }

            Label { text: "Network delay out" }
            Switch {
                id: delaySwitch
                objectName: "delay_switch"
                checked: panel.compensate_network_delay
                onToggled: panel.compensate_network_delay_edited(checked)
                Keys.onReturnPressed: toggle_by_key()
                Keys.onEnterPressed: toggle_by_key()
                function toggle_by_key() {
                    toggle()
                    toggled()
                }
                Accessible.name: "Take the network delay out of the timecode"
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Play the timecode as the service sent it: half the round trip taken out of each arrival, so that sites on different paths agree"
            }

            Item { width: 1; height: 1 }
            Button {
                id: disconnectButton
                objectName: "disconnect_button"
                width: 130
                text: "Disconnect"
                onClicked: panel.disconnect_clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
            }

            Label { text: "Still frame when stopped" }
            Switch {
                id: stillSwitch
                objectName: "still_switch"
                checked: panel.stopped_output_still
                onToggled: panel.stopped_output_edited(checked)
                Keys.onReturnPressed: toggle_by_key()
                Keys.onEnterPressed: toggle_by_key()
                function toggle_by_key() {
                    toggle()
                    toggled()
                }
                Accessible.name: "Repeat the last LTC frame when the timecode stops"
            }

            Label { text: "Drop-frame (29.97)" }
            DropDown {
                id: dropFrameDropDown
                objectName: "drop_frame_drop_down"
                width: 130
                model: ["Auto", "Yes", "No"]
                onSelected: (index) => {
                    const choice = panel.drop_frame_choices[Math.max(0, index)]
                    if (choice !== panel.drop_frame)
                        panel.drop_frame_edited(choice)
                }
                Accessible.description: "Drop-frame counting of 29.97 timecode"
            }
            Binding {
                target: dropFrameDropDown
                property: "current_index"
                value: Math.max(0, panel.drop_frame_choices.indexOf(panel.drop_frame))
            }
        }
    }
}
