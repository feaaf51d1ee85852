import QtQuick
import Tessaline.Ui

// The large seven-segment read-out; shows its text as given.
//
// Each character is a text item of its own, placed where the whole line would put it, so the line looks
// exactly as one text would draw it. At this size every glyph is filled as a path, so repainting the whole
// line on every frame would cost several times more than repainting the one or two digits that changed.
//
// An item keeps its character for good: each position keeps the items of the characters it has shown
// (a digit position ends up with at most ten) and shows one of them, so a character seen before comes
// back by a change of visibility, without laying text out again. The items are handled from one function
// rather than through bindings, as the read-out changes up to 30 times a second.
Item {
    id: readout

    property string text: "00:00:00:00"
    readonly property alias line: line
    readonly property font font: Qt.font({family: "7-Segment", pixelSize: 90})
    readonly property color color: "#c8c8c8"

    // The items made so far (made[position][character]), how many, and which one each position shows at
    // which offset. Arbitrary texts could make items without end, so past the limit the hidden ones go.
    property var made: []
    property int made_count: 0
    readonly property int made_limit: 200
    property var shown: []
    property var shown_offsets: []
    property var advance_cache: ({})
    property bool completed: false

    function advance_of(character) {
        let advance = advance_cache[character]
        if (advance === undefined) {
            advance = metrics.advanceWidth(character)
            advance_cache[character] = advance
        }
        return advance
    }

    // Printable ASCII (all a timecode holds) is one character per code unit; anything else is cut into
    // what the reader sees as characters, so an accent stays on its letter.
    function characters_of(value) {
        return /^[\x20-\x7e]*$/.test(value) ? value.split("") : TextRules.graphemes(value)
    }

    function item_for(position, character, offset) {
        let at_position = made[position]
        if (at_position === undefined) {
            at_position = {}
            made[position] = at_position
        }
        let item = at_position[character]
        if (item === undefined) {
            item = glyph.createObject(line, {text: character, x: offset})
            at_position[character] = item
            ++made_count
        }
        return item
    }

    function forget_hidden_items() {
        const kept = []
        for (let position = 0; position < made.length; ++position) {
            kept.push({})
            for (const character in made[position]) {
                const item = made[position][character]
                if (shown[position] === item) {
                    kept[position][character] = item
                } else {
                    item.destroy()
                }
            }
        }
        made = kept
        made_count = shown.length
    }

    function show(value) {
        if (!completed) {
            return  // the line exists once the read-out is complete
        }
        const characters = characters_of(value)
        if (made_count + characters.length > made_limit) {
            forget_hidden_items()
        }
        let offset = 0
        for (let i = 0; i < characters.length; ++i) {
            const item = item_for(i, characters[i], offset)
            if (shown[i] !== item || shown_offsets[i] !== offset) {
                if (shown[i] !== undefined && shown[i] !== item) {
                    shown[i].visible = false
                }
                item.x = offset
                item.visible = true
                shown[i] = item
                shown_offsets[i] = offset
            }
            offset += advance_of(characters[i])
        }
        for (let i = characters.length; i < shown.length; ++i) {
            shown[i].visible = false
        }
        shown.length = characters.length
        shown_offsets.length = characters.length
        line.width = offset
    }

    onTextChanged: show(text)
    Component.onCompleted: {
        completed = true
        show(text)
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
        height: lineHeight.implicitHeight
    }

    Component {
        id: glyph

        Text {
            font: readout.font
            color: readout.color
            textFormat: Text.PlainText
            Accessible.ignored: true
        }
    }
}
