import QtQuick

// A bordered button whose fill shows a state colour; darkens while held.
Item {
    id: button

    property string text: "Deck"
    property color color: "#1f1f1f"
    readonly property bool pressed: area.pressed
    readonly property alias fill: fillRect.color

    signal clicked()

    implicitWidth: Math.max(label.implicitWidth, 30)
    implicitHeight: 30

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: button.clicked()

    MouseArea {
        id: area
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        // The area keeps the grab from press to release, so a release anywhere ends a click that began here.
        onReleased: (mouse) => {
            if (mouse.button === Qt.LeftButton)
                button.clicked()
        }
    }

    Rectangle {
        id: fillRect
        anchors.fill: parent
        color: area.pressed ? Qt.darker(button.color, 2.0) : button.color
        border.width: 2
        border.color: "#646464"
        Behavior on color {
            ColorAnimation { duration: 50; easing.type: Easing.Linear }
        }
    }

    Text {
        id: label
        width: button.width
        height: 30
        anchors.verticalCenter: parent.verticalCenter
        text: button.text
        font.pixelSize: 15
        color: button.palette.windowText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true
    }
}
