import QtQuick
import QtQuick.Controls.Fusion
import Tessaline.Ui

// The main window: header (code, live-code field, Connect), settings (device, frame rate, gain, channels,
// mute) and the timecode read-out. It shows what the program puts into its properties and reports user
// actions through its signals; the program watches muted, tc_live_code and current_device itself.
Window {
    id: app

    property string tc_live_code: ""
    property var device_names: []
    property alias current_device_index: deviceDropDown.current_index
    property string current_device: ""
    property var channel_toggles: []
    property real gain: 0.0
    property bool muted: false
    property string timecode_text: "00:00:00:00"
    property int connection_status: 0
    property int frame_rate: 0
    // One short line on what the outputs do and why; the program composes it.
    property string status_text: ""
    // Peak level in dBFS rendered on the selected channels over the last refresh; -100 or lower = nothing.
    property real output_level: -100
    // Options: hold-over in seconds (0 = off), automatic reconnection, output offset in milliseconds.
    property real hold_over_s: OptionLimits.default_hold_over_s
    property bool auto_reconnect: OptionLimits.default_auto_reconnect
    property real ltc_offset_ms: OptionLimits.default_ltc_offset_ms
    // When the timecode stops: the LTC repeats its last frame (true) or falls silent.
    property bool stopped_output_still: OptionLimits.default_stopped_output_still
    // Where Art-Net timecode goes ("" = off), and what is wrong with it ("" = nothing).
    property string artnet_target: ""
    property string artnet_note: ""
    // MIDI timecode: the MIDI inputs found, the chosen one ("" = off), and what is wrong ("" = nothing).
    property var mtc_ports: []
    property string mtc_port: ""
    property string mtc_note: ""
    // The status endpoint's address ("" = off), and where it answers or what is wrong.
    property string status_listen: ""
    property string status_note: ""
    // What the LTC's user bits carry ("off", "hex:0000ABCD", "date", "date:+0100", "text:CAM1"), and why a
    // choice was refused ("" = nothing).
    property string user_bits: OptionLimits.default_user_bits
    property string user_bits_note: ""
    // How 29.97 timecode is counted: "auto", "yes" (drop-frame) or "no".
    property string drop_frame: OptionLimits.default_drop_frame
    // The decoder on the output reads what the timeline says: a mark before the status line.
    property bool output_verified: false
    // The output's report: counters and the last events (shown by a click on the status line).
    property string report_text: ""
    // The link behind the status line (round trip, jitter, lost and late, grade, delay taken out): shown on
    // a hover over the status line and at the head of the report.
    property string link_details: ""
    // The network's one-way delay taken out of the timeline, so that sites on different paths agree.
    property bool compensate_network_delay: OptionLimits.default_compensate_network_delay

    // The last live-code text that passed the length rule; follows tc_live_code until the first edit.
    property string last_accepted_code: tc_live_code
    readonly property int live_code_max_characters: OptionLimits.live_code_max_characters
    // How long the live-code cursor blinks after the last edit or cursor move before it stays on.
    property int cursor_blink_ms: 10000

    readonly property color connect_color: status_color(connection_status)
    readonly property string frame_rate_text: frame_rate === 0 ? "-- fps" : frame_rate + " fps"
    readonly property alias options_panel: optionsPanel

    signal try_connect()
    signal channel_toggled(int index)
    signal gain_changed(real value)
    // After the user changed an option (program writes to the properties give none).
    signal hold_over_changed(real seconds)
    signal auto_reconnect_changed(bool enabled)
    signal stopped_output_changed(bool still)
    signal ltc_offset_changed(real milliseconds)
    signal artnet_target_changed(string target)
    signal mtc_port_changed(string port)
    signal status_listen_changed(string listen)
    // The options panel opens: the program lists the MIDI inputs into mtc_ports.
    signal mtc_ports_wanted()
    signal user_bits_changed(string text)
    signal drop_frame_changed(string choice)
    signal disconnect_requested()
    // The report opens (a fresh report_text is wanted), and its counters are to start again.
    signal report_wanted()
    signal report_reset_requested()
    signal compensate_network_delay_changed(bool enabled)

    function status_color(status) {
        switch (status) {
        case 0: return "#c80000"
        case 1: return "#ffa500"
        case 2: return "#00c800"
        case 3: return "#c800c8"
        default: return "#646464"
        }
    }

    // A linear gain as a level: one decimal, and no "-0.0" just below unity.
    function gain_db_text(linear) {
        if (!(linear > 0))
            return "-inf dBFS"
        const db = (20 * Math.log10(linear)).toFixed(1)
        return (db === "-0.0" ? "0.0" : db) + " dBFS"
    }

    // Length rule for every user edit of the field: at most 11 user-perceived characters.
    function accept_live_code_edit() {
        if (!codeField.edited_by_user) {
            // From the first edit on, the field keeps what the user typed instead of following tc_live_code,
            // and the text to fall back to is the one the field was showing.
            codeField.edited_by_user = true
            const typed = codeField.text
            codeField.text = typed
            const shown = last_accepted_code
            last_accepted_code = shown
        }
        const text = codeField.text
        if (TextRules.grapheme_count(text) <= live_code_max_characters) {
            last_accepted_code = text
            tc_live_code = text
            return
        }
        const cursorFromEnd = text.length - codeField.cursorPosition
        codeField.text = last_accepted_code
        codeField.cursorPosition = Math.max(0, codeField.text.length - cursorFromEnd)
    }

    title: "Tessaline Connector"
    flags: Qt.Window | Qt.WindowStaysOnTopHint
    minimumWidth: 400
    maximumWidth: 600
    minimumHeight: 280
    maximumHeight: 280
    width: 400
    height: 280
    color: palette.window

    // The window always uses the dark scheme, whatever the desktop's setting.
    palette {
        window: "#1c1c1c"
        windowText: "#ffffff"
        base: "#2a2a2a"
        alternateBase: "#323232"
        text: "#ffffff"
        button: "#323232"
        buttonText: "#ffffff"
        brightText: "#ffffff"
        highlight: "#0078d4"
        highlightedText: "#000000"
        light: "#505050"
        midlight: "#3a3a3a"
        mid: "#2a2a2a"
        dark: "#141414"
        shadow: "#000000"
        placeholderText: "#8c8c8c"
        toolTipBase: "#323232"
        toolTipText: "#ffffff"
        link: "#3794ff"
    }

    // The preferred width is the layout's natural width (the read-out's), within the allowed range.
    Component.onCompleted: width = Math.min(maximumWidth, Math.max(minimumWidth, readout.implicitWidth))

    Column {
        id: sections
        width: app.width

        Item {
            id: header
            readonly property real innerWidth: width - 20
            readonly property real gap: (innerWidth - codeLabel.implicitWidth - codeBox.width - connectButton.width) / 2

            objectName: "header"
            width: app.width
            height: 50

            Text {
                id: codeLabel
                objectName: "code_label"
                x: 10
                y: 10
                height: 30
                text: "Code"
                color: app.palette.windowText
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Rectangle {
                id: codeBox
                objectName: "code_box"
                x: 10 + codeLabel.implicitWidth + header.gap
                y: 10
                width: 0.6 * header.innerWidth
                height: 30
                color: "#313131"
                clip: true

                TextInput {
                    id: codeField
                    property bool edited_by_user: false

                    objectName: "code_field"
                    x: 0
                    y: 0
                    width: 0.95 * codeBox.width
                    height: codeBox.height
                    text: app.tc_live_code
                    font.pixelSize: 15
                    color: "#f8f8f8"
                    verticalAlignment: TextInput.AlignVCenter
                    selectByMouse: true
                    selectionColor: app.palette.highlight
                    selectedTextColor: app.palette.highlightedText
                    enabled: true
                    readOnly: false
                    onTextEdited: app.accept_live_code_edit()

                    // The field's own cursor would blink as long as the field has the focus, redrawing the
                    // window twice a second while it sits untouched in its corner. This one looks the same
                    // (1 px in the text colour) but blinks only for a while after the last edit or cursor
                    // move, then stays on.
                    cursorDelegate: Rectangle {
                        id: cursor
                        readonly property int blink_interval: Qt.styleHints.cursorFlashTime / 2
                        property int blinks_left: 0
                        property bool lit: true

                        function wake() {
                            lit = true
                            blinks_left = blink_interval > 0 ? Math.ceil(app.cursor_blink_ms / blink_interval) : 0
                        }

                        objectName: "code_cursor"
                        width: 1
                        height: codeField.cursorRectangle.height
                        color: codeField.color
                        visible: codeField.cursorVisible && lit

                        Timer {
                            interval: Math.max(1, cursor.blink_interval)
                            repeat: true
                            running: codeField.cursorVisible && cursor.blinks_left > 0
                            onTriggered: {
                                --cursor.blinks_left
                                cursor.lit = cursor.blinks_left === 0 || !cursor.lit
                            }
                        }
                        Connections {
                            target: codeField
                            function onCursorVisibleChanged() { cursor.wake() }
                            function onCursorPositionChanged() { cursor.wake() }
                            function onTextChanged() { cursor.wake() }
                        }
                        Component.onCompleted: wake()
                    }
                    Accessible.role: Accessible.EditableText
                    Accessible.name: "Live code"
                    Accessible.description: text
                    Accessible.editable: true
                }
            }

            OutlineButton {
                id: connectButton
                objectName: "connect_button"
                x: header.width - 10 - width
                y: 10
                width: 100
                height: 30
                text: "Connect"
                color: app.connect_color
                onClicked: app.try_connect()
            }
        }

        Column {
            id: settings
            objectName: "settings"
            width: app.width
            padding: 10
            spacing: 10

            Row {
                id: deviceRow
                width: app.width - 20
                height: 30
                spacing: 10

                DropDown {
                    id: deviceDropDown
                    objectName: "device_drop_down"
                    width: 0.8 * (deviceRow.width - 10)
                    model: app.device_names
                    current_index: -1
                    placeholder: "No interface"
                    onSelected: (index) => {
                        app.current_device = index >= 0 && index < row_count ? row_text(index) : ""
                    }
                }

                Text {
                    objectName: "frame_rate_label"
                    width: deviceRow.width - 10 - deviceDropDown.width
                    height: 30
                    text: app.frame_rate_text
                    color: app.palette.windowText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            Slider {
                id: gainSlider
                objectName: "gain_slider"
                width: app.width - 20
                height: 20
                from: 0
                to: 1
                stepSize: 0.01
                value: app.gain
                Accessible.name: "Gain"
                onMoved: {
                    // From the user's first move on the slider keeps its own value.
                    const v = Math.min(1, Math.max(0, value))
                    value = v
                    app.gain = v
                    app.gain_changed(v)
                }

                // The slider's level and the rendered level sit in the gap above the groove, clear of the
                // handle and of the row above; they are not laid out by the settings block.
                LevelMeter {
                    id: levelMeter
                    objectName: "level_meter"
                    x: 0
                    y: -6
                    width: Math.min(100, gainSlider.width / 4)
                    height: 4
                    level: app.output_level
                }

                Text {
                    objectName: "gain_db_label"
                    anchors.right: parent.right
                    anchors.bottom: parent.top
                    anchors.bottomMargin: -4
                    text: app.gain_db_text(gainSlider.value)
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: "#a0a0a0"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            SelectGrid {
                objectName: "channel_grid"
                width: app.width - 20
                height: 24
                model: app.channel_toggles
                onToggled: (index) => app.channel_toggled(index)
            }

            ToggleButton {
                objectName: "mute_button"
                width: app.width - 20
                height: implicitHeight
                checked: app.muted
                onClicked: app.muted = !app.muted
            }
        }

        Item {
            id: readoutSection
            objectName: "readout_section"
            width: app.width
            // The read-out takes what the header and settings leave; its text stays centred and may overhang.
            height: Math.max(0, app.height - header.height - settings.height)

            BigTimecode {
                id: readout
                objectName: "readout"
                x: 0
                width: app.width
                height: readoutSection.height
                text: app.timecode_text
            }
        }
    }

    // Below the read-out's digits: what the outputs do, and the options button.
    Text {
        id: statusLine
        objectName: "status_line"
        // Just under the digits' lower edge, with room for descenders above the window's edge.
        x: verifiedMark.visible ? verifiedMark.x + verifiedMark.width + 4 : 10
        y: app.height - height - 1
        width: optionsButton.x - 6 - x
        height: implicitHeight
        text: app.status_text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 11
        color: "#a0a0a0"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.description: app.link_details
    }
    // A hover over the status line (or its mark), or the keyboard's focus on it, shows the link's details;
    // a click (a tap), Return or Space opens the report, which begins with the same details.
    MouseArea {
        id: statusArea
        objectName: "status_area"
        x: 10
        y: statusLine.y
        width: statusLine.x + statusLine.width - x
        height: statusLine.height
        cursorShape: Qt.PointingHandCursor
        activeFocusOnTab: true
        onClicked: reportPanel.open()
        Keys.onReturnPressed: reportPanel.open()
        Keys.onEnterPressed: reportPanel.open()
        Keys.onSpacePressed: reportPanel.open()
        Accessible.role: Accessible.Button
        Accessible.name: "Report"
        Accessible.description: app.link_details
        Accessible.onPressAction: reportPanel.open()

        // Followed by a handler of its own: a modal report opened by the click leaves the area's own
        // hover state stale.
        HoverHandler {
            id: statusHover
        }

        // Where the keyboard's focus is.
        Rectangle {
            objectName: "status_focus_frame"
            visible: statusArea.activeFocus
            anchors.fill: parent
            anchors.margins: -1
            color: "transparent"
            border.color: "#0078d4"
            radius: 2
        }

        ToolTip {
            id: linkTip
            objectName: "link_details_tip"
            visible: (statusHover.hovered || statusArea.activeFocus) && !reportPanel.visible && text !== ""
            delay: 300
            text: app.link_details
            x: 0
            y: -implicitHeight - 4
            contentItem: Text {
                text: linkTip.text
                textFormat: Text.PlainText
                font.pixelSize: 11
                color: "#e0e0e0"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            background: Rectangle {
                color: "#2c2c2c"
                border.color: "#505050"
                radius: 3
            }
        }
    }

    // Shown only while the output is verified: what goes out was decoded and is what the timeline says.
    Text {
        id: verifiedMark
        objectName: "verified_mark"
        visible: app.output_verified
        x: 10
        y: statusLine.y
        text: "\u2713 verified"
        font.pixelSize: 11
        font.bold: true
        color: "#00c800"
        Accessible.role: Accessible.StaticText
        Accessible.name: "output verified"
    }

    OptionsButton {
        id: optionsButton
        objectName: "options_button"
        x: app.width - 6 - width
        y: app.height - height
        onClicked: optionsPanel.open()
    }

    ReportPanel {
        id: reportPanel
        objectName: "report_panel"
        parent: app.contentItem
        x: Math.round((app.width - width) / 2)
        y: Math.round((app.height - height) / 2)
        report_text: app.report_text
        link_details: app.link_details
        onAboutToShow: app.report_wanted()
        onReset_clicked: app.report_reset_requested()
    }

    OptionsPanel {
        id: optionsPanel
        objectName: "options_panel"
        parent: app.contentItem
        x: Math.round((app.width - width) / 2)
        y: Math.round((app.height - height) / 2)
        hold_over_s: app.hold_over_s
        auto_reconnect: app.auto_reconnect
        stopped_output_still: app.stopped_output_still
        ltc_offset_ms: app.ltc_offset_ms
        artnet_target: app.artnet_target
        artnet_note: app.artnet_note
        mtc_ports: app.mtc_ports
        mtc_port: app.mtc_port
        mtc_note: app.mtc_note
        status_listen: app.status_listen
        status_note: app.status_note
        user_bits: app.user_bits
        user_bits_note: app.user_bits_note
        compensate_network_delay: app.compensate_network_delay
        onCompensate_network_delay_edited: (value) => {
            app.compensate_network_delay = value
            app.compensate_network_delay_changed(value)
        }
        drop_frame: app.drop_frame
        onAboutToShow: app.mtc_ports_wanted()
        onHold_over_edited: (value) => {
            app.hold_over_s = value
            app.hold_over_changed(value)
        }
        onAuto_reconnect_edited: (value) => {
            app.auto_reconnect = value
            app.auto_reconnect_changed(value)
        }
        onStopped_output_edited: (still) => {
            app.stopped_output_still = still
            app.stopped_output_changed(still)
        }
        onLtc_offset_edited: (value) => {
            app.ltc_offset_ms = value
            app.ltc_offset_changed(value)
        }
        onArtnet_target_edited: (value) => {
            app.artnet_target = value
            app.artnet_target_changed(value)
        }
        onMtc_port_edited: (value) => {
            app.mtc_port = value
            app.mtc_port_changed(value)
        }
        onStatus_listen_edited: (value) => {
            app.status_listen = value
            app.status_listen_changed(value)
        }
        onUser_bits_edited: (value) => app.user_bits_changed(value)
        onDrop_frame_edited: (value) => {
            app.drop_frame = value
            app.drop_frame_changed(value)
        }
        onDisconnect_clicked: app.disconnect_requested()
    }
}
