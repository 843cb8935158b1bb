import QtQuick
import Kalvento.Controls

// The floating buttons' switch: the new one turns, fades and grows in.
SwitcherBox { kind: "fadeRotationScale" }
