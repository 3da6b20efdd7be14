import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Pane {
    padding: 0
    Material.theme: Material.Light
}
