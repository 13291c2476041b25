/*
 * Polls on a QTimer for the application's active modal widget, records its title, push-button
 * texts and, for a QMessageBox, its text, default and escape buttons, then clicks the named button
 * or types the key. The timer runs from construction to destruction, so the dismisser must exist
 * before the box's own event loop starts.
 */
#include "support/gui/ModalDismisser.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace zultest {

ModalDismisser::ModalDismisser(QString buttonText, int intervalMs) : m_buttonText(std::move(buttonText)) {
    connect(&m_timer, &QTimer::timeout, this, &ModalDismisser::poll);
    m_timer.start(intervalMs);
}

ModalDismisser::ModalDismisser(Qt::Key key, int intervalMs) : m_key(key) {
    connect(&m_timer, &QTimer::timeout, this, &ModalDismisser::poll);
    m_timer.start(intervalMs);
}

ModalDismisser::~ModalDismisser() {
    m_timer.stop();
}

void ModalDismisser::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    // A tick with no visible modal records nothing, so seen() grows only while a box is up.
    if (modal == nullptr || !modal->isVisible()) {
        return;
    }
    SeenModal seen;
    seen.title = modal->windowTitle();
    QAbstractButton* target = nullptr;
    for (QPushButton* button : modal->findChildren<QPushButton*>()) {
        seen.buttons << button->text();
        // With several buttons of the same text the last one found is clicked.
        if (!m_buttonText.isEmpty() && button->text() == m_buttonText) {
            target = button;
        }
    }
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen.text = box->text();
        if (box->defaultButton() != nullptr) {
            seen.defaultButton = box->defaultButton()->text();
        }
        if (box->escapeButton() != nullptr) {
            seen.escapeButton = box->escapeButton()->text();
        }
    }
    // Empty button text means key mode: m_key, which is Escape unless the Qt::Key constructor set
    // another.
    if (m_buttonText.isEmpty()) {
        QTest::keyClick(modal, m_key);
        seen.acted = true;
    } else if (target != nullptr) {
        target->click();
        seen.acted = true;
    }
    // Recorded before the fallback Escape, so acted stays false when the named button was missing.
    m_seen.push_back(seen);
    if (!seen.acted) {
        // A box without the expected button stays open and would hang the
        // test: it is rejected, and the test sees acted false.
        QTest::keyClick(modal, Qt::Key_Escape);
    }
}

} // namespace zultest
