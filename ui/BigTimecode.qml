import QtQuick
import Tessaline.Ui

// The large seven-segment read-out; shows its text as given.
//
// Each character is a text item of its own, placed where the whole line would put it, so the line looks
// exactly as one text would draw it. When the timecode moves on, only the items whose character changed
// are laid out and repainted (usually the last one or two digits); the others see the same text and do
// nothing. At this size every glyph is filled as a path, so repainting the whole line each frame would
// cost several times more.
Item {
    id: readout

    property string text: "00:00:00:00"
    readonly property alias line: line
    readonly property font font: Qt.font({family: "7-Segment", pixelSize: 90})
    readonly property color color: "#c8c8c8"

    // The characters as the reader sees them, and where each starts along the line.
    readonly property var characters: TextRules.graphemes(text)
    readonly property var offsets: offsets_of(characters)
    property var advance_cache: ({})

    function advance_of(character) {
        let advance = advance_cache[character]
        if (advance === undefined) {
            advance = metrics.advanceWidth(character)
            advance_cache[character] = advance
        }
        return advance
    }

    // One more entry than characters: the last is the line's width.
    function offsets_of(pieces) {
        const result = [0]
        for (let i = 0; i < pieces.length; ++i) {
            result.push(result[i] + advance_of(pieces[i]))
        }
        return result
    }

    implicitWidth: line.width
    implicitHeight: line.height

    Accessible.role: Accessible.StaticText
    Accessible.name: text

    FontMetrics {
        id: metrics
        font: readout.font
    }

    // An empty line of the font, for the line height (a text item with no characters still has one line).
    Text {
        id: lineHeight
        visible: false
        font: readout.font
        textFormat: Text.PlainText
    }

    Item {
        id: line
        objectName: "readout_line"
        anchors.centerIn: parent
        width: readout.offsets[readout.offsets.length - 1]
        height: lineHeight.implicitHeight

        Repeater {
            id: glyphs
            model: readout.characters.length

            Text {
                required property int index

                x: readout.offsets[index] ?? 0
                text: readout.characters[index] ?? ""
                font: readout.font
                color: readout.color
                textFormat: Text.PlainText
                Accessible.ignored: true
            }
        }
    }
}
