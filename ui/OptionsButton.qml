import QtQuick
import QtQuick.Controls.Fusion

// The small button that opens the options panel, lettered like the status line beside it; brighter under
// the pointer, outlined when it has the keyboard focus.
AbstractButton {
    id: button

    focusPolicy: Qt.StrongFocus
    padding: 0
    leftPadding: 4
    rightPadding: 4
    implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
    implicitHeight: 15
    text: "Options"
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.role: Accessible.Button
    Accessible.name: text

    background: Rectangle {
        color: button.down ? "#464646" : button.hovered ? "#323232" : "transparent"
        border.width: button.activeFocus ? 1 : 0
        border.color: button.palette.highlight
    }

    contentItem: Text {
        text: "\u2699 " + button.text
        font.pixelSize: 11
        color: button.hovered || button.activeFocus ? "#ffffff" : "#a0a0a0"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true
    }
}
