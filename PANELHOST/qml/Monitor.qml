import QtQuick

// Monitor window of the device's screen; filled in with its own work.
Item {
}
