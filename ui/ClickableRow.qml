import QtQuick
import QtQuick.Shapes

// One row of a drop-down's popup list: a check mark for the selected row, then the text.
Item {
    id: row

    property string text: "Option"
    property bool checked: false
    readonly property alias hovered: area.containsMouse
    readonly property alias text_x: label.x
    readonly property alias label: label

    signal clicked()

    implicitHeight: 30
    clip: true

    Accessible.role: Accessible.ListItem
    Accessible.name: text
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onPressAction: row.clicked()

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.clicked()
    }

    Rectangle {
        anchors.fill: parent
        color: area.containsMouse ? "#464646" : "#323232"
    }

    Item {
        id: checkArea
        width: 14
        height: 30

        Shape {
            objectName: "check_mark"
            x: 0
            y: 8
            width: 24
            height: 24
            scale: 14 / 24
            transformOrigin: Item.TopLeft
            visible: row.checked
            ShapePath {
                strokeColor: "#ffffff"
                strokeWidth: 2
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                joinStyle: ShapePath.RoundJoin
                PathPolyline { path: [Qt.point(20, 6), Qt.point(9, 17), Qt.point(4, 12)] }
            }
        }
    }

    Text {
        id: label
        x: checkArea.width + 5
        width: Math.max(0, row.width - x)
        height: 30
        text: row.text
        textFormat: Text.PlainText  // a device name is text, never markup
        color: row.palette.windowText
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        Accessible.ignored: true
    }
}
