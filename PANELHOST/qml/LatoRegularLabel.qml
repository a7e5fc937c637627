import QtQuick

Text {
    font.family: LatoRegular
    horizontalAlignment: Text.AlignLeft
    verticalAlignment: Text.AlignVCenter
    color: "#FFFFFF"
}
