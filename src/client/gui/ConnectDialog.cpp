/*
 * Asks for a server address and checks it off the GUI thread before anything is loaded. A Connect
 * click starts a Check whose thread runs checkAddress under the dialog's download limits and the
 * check's canceller, marks the check done, and posts the result to the GUI thread. There
 * checkFinished joins the thread and either stores the server or broker address and emits
 * acceptConnect, or shows why not. Only the check held in m_check is acted on, so stopCheck, which
 * cancels, waits a bounded time and releases the check, makes any late result be dropped.
 */
#include "client/gui/ConnectDialog.h"

#include "client/gui/shell/ClientAddressCheck.h"
#include "client/gui/shell/ClientAddressHistory.h"
#include "client/gui/shell/ClientSession.h"
#include "common/core/ZulCompToken.h"
#include "common/core/ZulLogger.h"
#include "common/core/ZulUtils.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using zul::ZulLogger;

namespace {

const char* const kProductName = "Orvale";
// How long Cancel or the dialog's end waits for a check whose connection
// was shut down. The check ends within a moment then; only a name lookup
// cannot be interrupted, and such a check is left to end on its own.
constexpr std::chrono::seconds kStopWait{5};

// Automatic attempts of openURL with a configured server (GUI thread).
int s_automaticAttempts = 0;

} // namespace

// The spinner lives in the library's resources, which a static library must
// register itself (outside any namespace).
static void initResources() {
    Q_INIT_RESOURCE(ClientResources);
}

// Shared through shared_ptr by the dialog, the check's thread and the posted reply, so a detached
// thread still has a live canceller, mutex and flag after the dialog is gone.
struct ConnectDialog::Check {
    DownloadCanceller canceller;
    std::thread thread;
    std::mutex mutex; // guards done
    std::condition_variable finished;
    // Set by the thread just before it posts its result; stopCheck waits on finished for it.
    bool done = false;
};

ConnectDialog::ConnectDialog(QWidget* parent) : QDialog(parent) {
    // Registered before setupGUI, whose spinner movie is loaded from these resources.
    initResources();
    setupGUI();
    setWindowTitle(QString("Orvale Client") + " " + QString::fromStdString(zul::versionString()));
    setSizeGripEnabled(false);
    setModal(false);
    m_serverCombo->setFocus();
}

ConnectDialog::~ConnectDialog() {
    // A std::thread that is still joinable when destroyed ends the program, so a running check is
    // joined or detached here.
    stopCheck();
}

void ConnectDialog::setupGUI() {
    auto* layout = new QGridLayout;

    m_serverCombo = new QComboBox(this);
    m_serverCombo->setEditable(true);
    // The combo keeps its natural height and is at least 400 pixels wide.
    const int height = m_serverCombo->sizeHint().height();
    m_serverCombo->setMinimumSize(400, height);
    m_serverCombo->setMaximumHeight(height);
    fillServerURLComboBox();

    m_serverLabel = new QLabel(tr("Server Address"), this);
    m_serverLabel->setBuddy(m_serverCombo);
    m_serverLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    m_connectButtons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    QPushButton* connectButton = m_connectButtons->button(QDialogButtonBox::Ok);
    connectButton->setText(tr("Connect"));
    connectButton->setDefault(true);
    connectButton->setAutoDefault(true);
    m_cancelButtons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    QPushButton* cancelButton = m_cancelButtons->button(QDialogButtonBox::Cancel);
    cancelButton->setText(tr("Cancel"));
    cancelButton->setAutoDefault(false);

    // Return in the editable field clicks Connect, so it takes the same path, including the guard
    // against a second check.
    connect(m_serverCombo->lineEdit(), &QLineEdit::returnPressed, connectButton, &QPushButton::click);
    connect(connectButton, &QPushButton::clicked, this, &ConnectDialog::handleClickOK);
    connect(cancelButton, &QPushButton::clicked, this, &ConnectDialog::handleClickCancel);

    m_spinnerLabel = new QLabel(this);
    // The label owns the movie; the movie runs all the time and is seen only while the label is
    // shown.
    m_spinnerMovie = new QMovie(":images/ajax-loader.gif", QByteArray(), m_spinnerLabel);
    m_spinnerLabel->setMovie(m_spinnerMovie);
    m_spinnerLabel->hide();
    m_spinnerMovie->start();

    auto* messageBox = new QHBoxLayout;
    m_messageIcon = new QLabel(this);
    m_messageText = new QLabel(this);
    m_messageIcon->hide();
    m_messageText->hide();
    messageBox->addWidget(m_messageIcon);
    messageBox->addWidget(m_messageText);

    layout->addWidget(m_serverLabel, 0, 0, 1, 1, Qt::AlignLeft);
    layout->addWidget(m_serverCombo, 0, 1, 1, 3, Qt::AlignLeft);
    layout->addLayout(messageBox, 1, 0, 1, 4, Qt::AlignCenter);
    // The spinner shares the message's grid cell; each place in this file that shows the spinner
    // also hides the message.
    layout->addWidget(m_spinnerLabel, 1, 0, 1, 4, Qt::AlignCenter);
    layout->addWidget(m_cancelButtons, 2, 2, 1, 1, Qt::AlignRight);
    layout->addWidget(m_connectButtons, 2, 3, 1, 1, Qt::AlignRight);
    for (int row = 0; row < 3; ++row) {
        layout->setRowStretch(row, 1);
    }

    const QString initial = takeInitialErrorMessage();
    if (!initial.isEmpty()) {
        showMessage(initial);
    }
    setLayout(layout);
}

void ConnectDialog::fillServerURLComboBox() {
    const QString path = addressHistoryPath();
    // Creates the history file's directory first, so the directory exists when saveHistory writes
    // there.
    QDir().mkpath(QFileInfo(path).absolutePath());
    for (const QString& entry : readAddressHistory(path)) {
        // Exact, case-sensitive matches are skipped, so an address listed twice in the history
        // appears once, while differently cased addresses stay separate.
        if (m_serverCombo->findText(entry, Qt::MatchExactly | Qt::MatchCaseSensitive) >= 0) {
            continue;
        }
        m_serverCombo->addItem(entry);
        ZulLogger::debugTagged(zul::ZUL_COMP_BROKER | zul::ZUL_COMP_SMGNT | zul::ZUL_COMP_QTGUI,
                               "Found past URL: " + entry.toStdString());
    }
    m_serverCombo->setDuplicatesEnabled(false);
}

void ConnectDialog::setServer(const QString& address) {
    int index = m_serverCombo->findText(address, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        m_serverCombo->addItem(address);
        // A new item is appended at the end, so its index is count - 1.
        index = m_serverCombo->count() - 1;
    }
    m_serverCombo->setCurrentIndex(index);
}

QString ConnectDialog::getServer() const {
    return m_serverCombo->currentText();
}

void ConnectDialog::openURL(const QUrl& given) {
    // A configured server takes precedence over the given URL.
    QUrl url = serverURLConfigured() ? getConfiguredServerURL() : given;
    // Shown in the box: never credentials or query tokens.
    url = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    setServer(url.isEmpty() ? QString() : url.toString());
    // Back for a new try: whatever ran before is over.
    stopCheck();
    hideSpinner();
    setConnectEnabled(true);
    // Deferred to the event loop; with this as context the call is dropped if the dialog is
    // destroyed first.
    QTimer::singleShot(1, this, [this] {
        show();
        refocus();
    });
    if (!serverURLConfigured()) {
        return;
    }
    // The counter alternates: the first automatic call finds 0, clicks Connect and leaves 1; the
    // next finds 1, raises it to 2, logs giving up after 2 attempt(s) and resets to 0, so a third
    // call tries again.
    const int before = s_automaticAttempts++;
    if (before == 0) {
        ZulLogger::notice("Trying to connect to server.");
        handleClickOK();
    } else {
        ZulLogger::warning("Giving up connecting to server after " + std::to_string(s_automaticAttempts) +
                           " attempt(s).");
        s_automaticAttempts = 0;
    }
}

void ConnectDialog::handleClickOK() {
    ZUL_DEBUG("User clicked ok");
    // Only one check runs at a time; a click during a check is ignored.
    if (m_check) {
        return;
    }
    const QString address = m_serverCombo->currentText().trimmed();
    hideMessage();
    showSpinner();
    setConnectEnabled(false);

    auto check = std::make_shared<Check>();
    m_check = check;
    // The copy carries a pointer to the check's own canceller, which stays valid as long as the
    // thread holds the check.
    DownloadLimits limits = m_limits;
    limits.canceller = &check->canceller;
    QPointer<ConnectDialog> self(this);
    // Converted here so the thread never reads the widgets; the QString copy is kept for the
    // messages.
    const std::string text = address.toUtf8().toStdString();
    check->thread = std::thread([check, self, limits, text, address] {
        const AddressCheckResult result = checkAddress(text, limits);
        {
            std::lock_guard<std::mutex> lock(check->mutex);
            check->done = true;
        }
        check->finished.notify_all();
        // The result reaches the application object's thread through a queued call; without an
        // application instance it is dropped.
        if (QCoreApplication* application = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                application,
                [check, self, result, address] {
                    // A check that stopCheck released or that a newer check replaced no longer
                    // equals m_check, so its result is dropped, as it is when the dialog is gone.
                    if (self && self->m_check == check) {
                        self->checkFinished(result, address);
                    }
                },
                Qt::QueuedConnection);
        }
    });
}

void ConnectDialog::checkFinished(const AddressCheckResult& result, const QString& address) {
    // The thread has already marked itself done; join waits for it to return after posting.
    m_check->thread.join();
    m_check.reset();
    const QString shown = addressWithoutSecrets(address);
    switch (result.kind) {
    case AddressCheckResult::Cancelled:
        hideSpinner();
        setConnectEnabled(true);
        return;
    case AddressCheckResult::Unreachable:
        checkFailed(QString("Can't reach ") + kProductName + " server on address " + shown);
        return;
    case AddressCheckResult::Server: {
        QString error;
        // Where the redirects ended is where the web view will land.
        if (!setCurrentServerURL(QString::fromStdString(result.finalAddress), error)) {
            checkFailed(error);
            return;
        }
        // A server picked now replaces any broker picked before.
        clearBrokerService();
        checkAccepted(getSessionServerURL());
        return;
    }
    case AddressCheckResult::Broker: {
        ZulLogger::notice("User navigated to connection broker service");
        if (!setBrokerURL(result.finalAddress)) {
            ZulLogger::warning("Can't set broker URL to " + shown.toStdString());
            // With an empty message the dialog is re-enabled without text; the reason appears only
            // in the log.
            checkFailed(QString());
            return;
        }
        checkAccepted(getBrokerURL());
        return;
    }
    case AddressCheckResult::Neither: {
        ZUL_DEBUG("URL is not a connection broker URL");
        checkFailed("Can't connect to " + shown + ", because it is not a " + kProductName + " server");
        return;
    }
    }
}

void ConnectDialog::checkFailed(const QString& message) {
    hideSpinner();
    if (!message.isEmpty()) {
        ZulLogger::debug(message.toStdString());
        showMessage(message);
    }
    setConnectEnabled(true);
    refocus();
}

void ConnectDialog::checkAccepted(QUrl url) {
    showSpinner();
    hideMessage();
    // setResult alone leaves the dialog open.
    setResult(QDialog::Accepted);
    emit acceptConnect(url);
}

void ConnectDialog::handleClickCancel() {
    ZUL_DEBUG("User clicked cancel");
    // The check is stopped before the signal, so its result cannot arrive after rejectConnect.
    stopCheck();
    setResult(QDialog::Rejected);
    emit rejectConnect();
}

void ConnectDialog::keyPressEvent(QKeyEvent* event) {
    // Only a bare Escape is taken here and not passed on, so QDialog's own Escape handling never
    // runs for it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        handleClickCancel();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ConnectDialog::closeEvent(QCloseEvent* event) {
    // Only a close from the window system counts as Cancel; a close() from code goes straight to
    // QDialog.
    if (event->spontaneous()) {
        handleClickCancel();
    }
    QDialog::closeEvent(event);
}

void ConnectDialog::stopCheck() {
    if (!m_check) {
        return;
    }
    // Moved out first, so checkRunning reports false and any result already posted is dropped.
    std::shared_ptr<Check> check = std::move(m_check);
    check->canceller.cancel();
    bool done;
    {
        std::unique_lock<std::mutex> lock(check->mutex);
        // With a predicate, wait_for tests done before waiting and returns whether it became true
        // within kStopWait, so a finished check returns at once.
        done = check->finished.wait_for(lock, kStopWait, [&] { return check->done; });
    }
    if (done) {
        check->thread.join();
    } else {
        ZulLogger::warning("The address check did not end in time; it is left to end on its own");
        // Detached, the thread keeps its own reference to the check and ends on its own.
        check->thread.detach();
    }
}

void ConnectDialog::showMessage(const QString& text) {
    m_messageIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
    m_messageText->setText(text);
    m_messageIcon->show();
    m_messageText->show();
}

void ConnectDialog::hideMessage() {
    m_messageIcon->hide();
    m_messageText->hide();
}

void ConnectDialog::showSpinner() {
    m_spinnerLabel->show();
}

void ConnectDialog::hideSpinner() {
    m_spinnerLabel->hide();
}

void ConnectDialog::saveHistory() {
    saveAddressHistory(addressHistoryPath(), m_serverCombo->currentText());
}

void ConnectDialog::setConnectEnabled(bool enabled) {
    m_connectButtons->button(QDialogButtonBox::Ok)->setEnabled(enabled);
}

void ConnectDialog::refocus() {
    m_serverCombo->setFocus();
}
