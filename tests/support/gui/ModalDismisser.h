// Dismisses the modal box a test raises: a timer on the GUI thread that
// looks for QApplication::activeModalWidget() and clicks the button with
// the given text, or sends Escape when no text is given (or the key given,
// to see what the box's own default does with Return). It keeps what it
// saw, so that a test can check the box's title, text and buttons.
//
//   zultest::ModalDismisser dismiss("Abort");
//   EXPECT_FALSE(ClientGLVersion::checkMissingOpeGLSupportUserInput());
//   EXPECT_EQ(dismiss.seen().size(), 1u);
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <vector>

namespace zultest {

struct SeenModal {
    QString title;
    QString text;          // a message box's text; empty for other widgets
    QStringList buttons;   // the texts of its push buttons
    QString defaultButton; // a message box's default button
    QString escapeButton;  // a message box's escape button
    bool acted = false;    // the button was found and clicked, or Escape sent
};

class ModalDismisser : public QObject {
    Q_OBJECT

public:
    // buttonText empty: Escape. Polls every intervalMs while it lives.
    explicit ModalDismisser(QString buttonText = QString(), int intervalMs = 20);
    // Types key into the box instead.
    explicit ModalDismisser(Qt::Key key, int intervalMs = 20);
    ~ModalDismisser() override;

    const std::vector<SeenModal>& seen() const { return m_seen; }

private:
    void poll();

    QString m_buttonText;
    Qt::Key m_key = Qt::Key_Escape;
    QTimer m_timer;
    std::vector<SeenModal> m_seen;
};

} // namespace zultest
