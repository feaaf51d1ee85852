import QtQuick

// The large seven-segment read-out; shows its text as given.
Item {
    id: readout

    property string text: "00:00:00:00"
    readonly property alias label: label

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Text {
        id: label
        anchors.centerIn: parent
        text: readout.text
        font.family: "7-Segment"
        font.pixelSize: 90
        color: "#c8c8c8"
        Accessible.ignored: true
    }
}
