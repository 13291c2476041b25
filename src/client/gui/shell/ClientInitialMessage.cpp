#include "client/gui/shell/ClientInitialMessage.h"

namespace {

// Main thread only: the start-up writes it, the GUI thread reads it.
QString& initialMessage() {
    static QString* message = new QString;
    return *message;
}

} // namespace

void setInitialErrorMessage(const std::string& text) {
    initialMessage() = QString::fromStdString(text);
}

QString takeInitialErrorMessage() {
    QString message = initialMessage();
    initialMessage().clear();
    return message;
}
