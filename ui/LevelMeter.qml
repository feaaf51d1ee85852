import QtQuick

// A thin peak meter: the bar grows from the left with the level in dBFS over a -60..0 dBFS scale, with a
// faint tick every 12 dB. Levels at or below the floor show no bar.
Item {
    id: meter

    property real level: -100
    readonly property real floor_db: -60
    // Share of the width the bar covers, 0..1.
    readonly property real fraction: Math.min(1, Math.max(0, (level - floor_db) / -floor_db))

    implicitWidth: 80
    implicitHeight: 4

    Accessible.role: Accessible.ProgressBar
    Accessible.name: "Output level"

    Rectangle {
        anchors.fill: parent
        color: "#323232"
    }

    Rectangle {
        objectName: "level_bar"
        width: meter.fraction * meter.width
        height: meter.height
        // Amber over the last 6 dB, where the signal nears full scale.
        color: meter.level > -6 ? "#f5be41" : "#32c832"
    }

    Repeater {
        model: 4
        Rectangle {
            x: Math.round((index + 1) * meter.width / 5)
            width: 1
            height: meter.height
            color: "#1c1c1c"
        }
    }
}
