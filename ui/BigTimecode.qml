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

    // The items made so far (made[position][key of the character]), how many, and which one each
    // position shows at which offset. Arbitrary texts could make items without end, so past the limit
    // the hidden ones go.
    property var made: []
    property int made_count: 0
    readonly property int made_limit: 200
    property var shown: []
    property var shown_offsets: []
    property var advance_cache: ({})
    property bool completed: false

    function show(value) {
        if (!completed) {
            return  // the line exists once the read-out is complete
        }
        // Printable ASCII (all a timecode holds) is one character per code unit, looked up by its code
        // without making a string; anything else is cut into what the reader sees as characters, so an
        // accent stays on its letter.
        const ascii = /^[\x20-\x7e]*$/.test(value)
        const pieces = ascii ? null : TextRules.graphemes(value)
        const count = ascii ? value.length : pieces.length
        if (made_count + count > made_limit) {
            forget_hidden_items()
        }
        // Each property is read once: this runs on every frame of the timecode.
        const made_items = made
        const items = shown
        const offsets = shown_offsets
        const advances = advance_cache
        let offset = 0
        for (let i = 0; i < count; ++i) {
            const key = ascii ? value.charCodeAt(i) : "g" + pieces[i]
            let at_position = made_items[i]
            if (at_position === undefined) {
                at_position = {}
                made_items[i] = at_position
            }
            let item = at_position[key]
            if (item === undefined) {
                item = glyph.createObject(line, {text: ascii ? value.charAt(i) : pieces[i], x: offset})
                at_position[key] = item
                ++made_count
            }
            if (items[i] !== item || offsets[i] !== offset) {
                if (items[i] !== undefined && items[i] !== item) {
                    items[i].visible = false
                }
                item.x = offset
                item.visible = true
                items[i] = item
                offsets[i] = offset
            }
            let advance = advances[key]
            if (advance === undefined) {
                advance = metrics.advanceWidth(ascii ? value.charAt(i) : pieces[i])
                advances[key] = advance
            }
            offset += advance
        }
        for (let i = count; i < items.length; ++i) {
            items[i].visible = false
        }
        items.length = count
        offsets.length = count
        if (line.width !== offset) {
            line.width = offset
        }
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
