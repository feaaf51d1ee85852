import QtQuick
import QtQuick.Controls.Fusion

// What went right and wrong: the counters since the start (and since the last reset) and the last events,
// as the program gives them in `report_text`; Reset asks for the counters to start again.
Popup {
    id: panel

    property string report_text: ""
    // The link's details, above the counters.
    property string link_details: ""
    signal reset_clicked()

    readonly property alias reset_button: resetButton
    readonly property alias report_label: reportLabel

    modal: true
    focus: true
    padding: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Column {
        spacing: 6
        Label {
            objectName: "report_link_details"
            visible: text !== ""
            width: 380
            text: panel.link_details
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 11
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ScrollView {
            width: 380
            height: 176
            clip: true
            Label {
                id: reportLabel
                objectName: "report_text"
                width: 370
                text: panel.report_text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 10
                font.family: "monospace"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Button {
            id: resetButton
            objectName: "report_reset_button"
            width: 130
            text: "Reset counters"
            onClicked: panel.reset_clicked()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
        }
    }
}
