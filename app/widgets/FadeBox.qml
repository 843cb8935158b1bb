import QtQuick
import Kalvento.Controls

// A child replaced by another fades out while the new one fades in (300 ms).
SwitcherBox { kind: "fade" }
