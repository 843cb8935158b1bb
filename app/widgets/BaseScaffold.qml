import QtQuick
import Kalvento.Controls

// A title and a body: CommonScaffold without actions or loading bar.
CommonScaffold {
    isLoading: false
}
