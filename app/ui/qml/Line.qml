import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A wrapped line of body text; readable by screen readers under its own text.
Label {
    wrapMode: Text.Wrap
    Layout.fillWidth: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
