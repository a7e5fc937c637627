import QtQuick

Text {
    font.family: LatoRegular
    font.bold: true
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignVCenter
    color: "#FFFFFF"
}
