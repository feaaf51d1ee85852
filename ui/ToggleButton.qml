import QtQuick

// The mute button: its look and text follow `checked`; a click only reports, the owner flips the state.
Item {
    id: button

    property bool checked: false
    readonly property alias text: label.text
    readonly property alias fill: box.color
    readonly property alias border_color: box.border.color

    signal clicked()

    implicitHeight: Math.max(25, label.implicitHeight)

    Accessible.role: Accessible.Button
    Accessible.name: label.text
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onPressAction: button.clicked()

    MouseArea {
        anchors.fill: parent
        onClicked: button.clicked()
    }

    Rectangle {
        id: box
        anchors.fill: parent
        color: button.checked ? "#3d2f10" : "#320000"
        border.width: 2
        border.color: button.checked ? "#f5be41" : "#c80000"
    }

    Text {
        id: label
        anchors.centerIn: parent
        text: button.checked ? "Unmute" : "Mute"
        font.pixelSize: 13
        color: "#c8c8c8"
        Accessible.ignored: true
    }
}
