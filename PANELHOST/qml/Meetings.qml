import QtQuick

// Filled in with its own page work.
Item {
}
