import QtQuick

// One toggle cell per model row, in one line; clicks are reported, the model is never changed here.
Item {
    id: grid

    property var model: [true, false, true, false, true]
    readonly property int count: cells.count
    readonly property real cell_width: cells.count > 0 ? (width - 4 * (cells.count - 1)) / cells.count : 0

    signal toggled(int index)

    function cell(i) { return cells.itemAt(i) }

    Repeater {
        id: cells
        model: grid.model

        Rectangle {
            readonly property bool on: modelData === true
            readonly property alias label: number

            x: index * (grid.cell_width + 4)
            y: (grid.height - 24) / 2
            width: grid.cell_width
            height: 24
            color: on ? "#32c832" : "#323232"
            border.width: 1
            border.color: "#646464"

            Accessible.role: Accessible.CheckBox
            Accessible.name: number.text
            Accessible.checkable: true
            Accessible.checked: on
            Accessible.onPressAction: grid.toggled(index)

            Text {
                id: number
                anchors.centerIn: parent
                text: index + 1
                color: parent.on ? "#ffffff" : "#969696"
                Accessible.ignored: true
            }

            MouseArea {
                anchors.fill: parent
                onClicked: grid.toggled(index)
            }
        }
    }
}
