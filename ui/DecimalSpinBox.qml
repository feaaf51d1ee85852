import QtQuick
import QtQuick.Controls.Fusion

// A spin box over real numbers with a fixed number of decimals: the standard spin box counts in units of
// the last decimal (0.1 for one decimal), so arrows, typing and clamping to the range are its own.
SpinBox {
    id: box

    property real real_value: 0
    property real real_from: 0
    property real real_to: 100
    property real real_step: 1
    property int decimals: 1
    readonly property real scale_factor: Math.pow(10, decimals)

    // Emitted after the user changed the value (arrows, wheel or typed text), not after program writes.
    signal real_value_modified(real value)

    from: Math.round(real_from * scale_factor)
    to: Math.round(real_to * scale_factor)
    stepSize: Math.max(1, Math.round(real_step * scale_factor))
    value: Math.round(real_value * scale_factor)
    editable: true

    textFromValue: (v) => (v / scale_factor).toFixed(decimals)
    valueFromText: (text) => {
        const parsed = Number(text.trim())
        return Math.round((isNaN(parsed) ? value / scale_factor : parsed) * scale_factor)
    }
    validator: RegularExpressionValidator { regularExpression: /^\s*-?\d{0,6}([.]\d*)?\s*$/ }

    // Arrows drawn here rather than the style's images: flat like the rest of the window, and the
    // software renderer's image textures of the style's arrows outlived the window (a leak under LSan).
    up.indicator: Rectangle {
        x: box.mirrored ? 0 : box.width - width
        width: 18
        height: box.height / 2
        color: box.up.pressed ? "#464646" : box.up.hovered ? "#3a3a3a" : "#323232"
        border.width: 1
        border.color: "#646464"
        Text {
            anchors.centerIn: parent
            text: "\u25b4"
            font.pixelSize: 11
            color: box.value < box.to ? "#ffffff" : "#646464"
        }
    }
    down.indicator: Rectangle {
        x: box.mirrored ? 0 : box.width - width
        y: box.height / 2
        width: 18
        height: box.height / 2
        color: box.down.pressed ? "#464646" : box.down.hovered ? "#3a3a3a" : "#323232"
        border.width: 1
        border.color: "#646464"
        Text {
            anchors.centerIn: parent
            text: "\u25be"
            font.pixelSize: 11
            color: box.value > box.from ? "#ffffff" : "#646464"
        }
    }

    // The owner stores the value; the binding of `value` then follows it.
    onValueModified: real_value_modified(Math.min(to, Math.max(from, value)) / scale_factor)
}
