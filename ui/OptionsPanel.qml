import QtQuick
import QtQuick.Controls.Fusion

// The options popup: hold-over, automatic reconnection, output offset, the Art-Net target, the MIDI
// timecode port, the LTC's user bits, the status endpoint's address, the network delay taken out,
// Disconnect, and what the LTC does when it stops. It shows the values it is given and reports the user's
// changes through its signals; the owner stores them.
Popup {
    id: panel

    property real hold_over_s: 0
    property bool auto_reconnect: false
    // When the timecode stops: the LTC repeats its last frame (true) or falls silent.
    property bool stopped_output_still: false
    property real ltc_offset_ms: 0
    property string artnet_target: ""
    property string artnet_note: ""
    property var mtc_ports: []
    property string mtc_port: ""
    property string mtc_note: ""
    property string status_listen: ""
    property string status_note: ""
    property string user_bits: "off"
    property string user_bits_note: ""
    property bool compensate_network_delay: false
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
    signal disconnect_clicked()
    signal compensate_network_delay_edited(bool value)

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

    modal: true
    focus: true
    padding: 12
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // Keyboard users start on the first control.
    onOpened: holdOverBox.forceActiveFocus(Qt.TabFocusReason)

    background: Rectangle {
        color: "#262626"
        border.width: 1
        border.color: "#646464"
    }

    contentItem: Grid {
        columns: 2
        columnSpacing: 12
        rowSpacing: 8
        verticalItemAlignment: Grid.AlignVCenter

        Label { text: "Hold-over (s)" }
        DecimalSpinBox {
            id: holdOverBox
            objectName: "hold_over_box"
            real_from: 0
            real_to: 86400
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
            real_from: -1000
            real_to: 1000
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
            maximumLength: 40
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
            width: 220
        }

        Label { text: "Art-Net to" }
        TextField {
            id: artnetField
            objectName: "artnet_field"
            width: 130
            text: panel.artnet_target
            placeholderText: "off"
            maximumLength: 64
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
            width: 220
        }

        Label { text: "MIDI timecode to" }
        DropDown {
            id: mtcDropDown
            objectName: "mtc_drop_down"
            width: 220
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
            width: 220
        }

        Label { text: "Status at" }
        TextField {
            id: statusField
            objectName: "status_field"
            width: 130
            text: panel.status_listen
            placeholderText: "off"
            maximumLength: 64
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
            width: 220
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
    }
}
