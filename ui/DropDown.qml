import QtQuick
import QtQuick.Controls.Fusion
import QtQuick.Shapes

// A selector: shows the chosen row (or the placeholder) and opens a popup list of the rows on click.
Item {
    id: dropDown

    property var model: ["Option 1", "Option 2", "Option 3"]
    property int current_index: 0
    property string placeholder: ""
    readonly property int row_count: rows.count
    readonly property string shown_text: {
        rows.revision  // re-evaluate when any row's text changes or rows come and go
        return current_index < 0 || current_index >= rows.count ? placeholder : row_text(current_index)
    }
    readonly property alias shown_label: shown

    property var openPopup: null

    signal selected(int index)

    // The text of row `i`, or "" when there is no such row.
    function row_text(i) {
        const row = rows.itemAt(i)
        return row ? row.text : ""
    }

    function open_popup() {
        if (openPopup)
            openPopup.close()
        openPopup = popupList.createObject(dropDown)
        openPopup.open()
    }

    function pick(i) {
        const popupToClose = openPopup
        current_index = i
        selected(i)
        if (popupToClose)
            popupToClose.close()
    }

    implicitWidth: 120
    implicitHeight: 30
    height: 30

    Accessible.role: Accessible.ComboBox
    Accessible.name: shown_text
    Accessible.onPressAction: open_popup()

    // Holds one text per model row so the shown text can follow resets and row changes of any model kind.
    Repeater {
        id: rows
        property int revision: 0
        model: dropDown.model
        onItemAdded: revision++
        onItemRemoved: revision++
        delegate: Item {
            readonly property string text: modelData === undefined || modelData === null ? "" : String(modelData)
            onTextChanged: rows.revision++
        }
    }

    MouseArea {
        anchors.fill: parent
        onClicked: dropDown.open_popup()
    }

    Rectangle {
        anchors.fill: parent
        color: "#141414"
        clip: true

        Text {
            id: shown
            x: 5
            y: 5
            width: Math.max(0, dropDown.width - 25)
            height: dropDown.height - 10
            text: dropDown.shown_text
            textFormat: Text.PlainText  // rows are device names that any user can set: never markup
            color: dropDown.palette.windowText
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            Accessible.ignored: true
        }

        // Chevron: a 10 x 17 drawing centred in its 10 x 20 box.
        Shape {
            x: dropDown.width - 15
            y: 5 + 1.5
            width: 10
            height: 17
            ShapePath {
                strokeColor: "#ffffff"
                strokeWidth: 2
                fillColor: "transparent"
                startX: 0; startY: 5
                PathLine { x: 5; y: 0 }
                PathLine { x: 10; y: 5 }
                PathLine { x: 0; y: 5 }
            }
            ShapePath {
                strokeColor: "#ffffff"
                strokeWidth: 2
                fillColor: "transparent"
                startX: 0; startY: 12
                PathLine { x: 5; y: 17 }
                PathLine { x: 10; y: 12 }
                PathLine { x: 0; y: 12 }
            }
        }
    }

    Component {
        id: popupList

        Popup {
            id: popup
            readonly property alias list: list

            x: 0
            y: dropDown.height
            width: Math.max(dropDown.width, 120)
            height: list.count * 30
            padding: 0
            margins: 0  // kept inside the window when there is no room below
            closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
            clip: true
            background: Rectangle { color: "#000000" }
            contentItem: ListView {
                id: list
                model: dropDown.model
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentHeight > height
                delegate: ClickableRow {
                    width: list.width
                    height: 30
                    text: modelData === undefined || modelData === null ? "" : String(modelData)
                    checked: index === dropDown.current_index
                    onClicked: dropDown.pick(index)
                }
            }
            onClosed: {
                if (dropDown.openPopup === popup)
                    dropDown.openPopup = null
                popup.destroy()
            }
        }
    }
}
