import QtQuick
import Kalvento.Controls

// The fade-through switch: the old content fades out, the new fades and scales in.
SwitcherBox { kind: "fadeThrough"; alignment: Qt.AlignLeft }
