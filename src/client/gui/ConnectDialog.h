// The dialog that asks for a server or broker address when the client
// starts without one. It checks the typed address itself (server page,
// broker, or neither) before anything is loaded, stores the result in the
// session record and hands the address to the connect window, which loads
// it and closes the dialog once the page is recognised.
//
// The check fetches over the network for up to the download time-outs, so
// it runs on a thread of its own: the dialog keeps painting with its
// spinner turning, Connect is disabled meanwhile, and Cancel ends the
// check's connection at once. The session record is touched only on the GUI
// thread, when the check's result comes back.
#pragma once

#include "client/gui/shell/ClientInitialMessage.h"
#include "client/gui/shell/ClientPageDownloader.h"

#include <QDialog>
#include <QString>
#include <QUrl>

#include <memory>

class QCloseEvent;
class QComboBox;
class QKeyEvent;
class QDialogButtonBox;
class QLabel;
class QMovie;
struct AddressCheckResult;

class ConnectDialog : public QDialog {
    Q_OBJECT

public:
    explicit ConnectDialog(QWidget* parent = nullptr);
    ~ConnectDialog() override;

    void setupGUI();
    void fillServerURLComboBox();
    // Selects the item with exactly this text, or appends and selects it.
    void setServer(const QString& address);
    QString getServer() const;
    // Selects the address (the configured server's when one is configured)
    // and shows the dialog ready for a new try.
    void openURL(const QUrl& url);
    void showMessage(const QString& text);
    void hideMessage();
    void showSpinner();
    void hideSpinner();
    // Puts the current address at the head of the history file.
    void saveHistory();

    // The bounds of the check's downloads (tests make them small or large).
    void setDownloadLimits(const DownloadLimits& limits) { m_limits = limits; }
    bool checkRunning() const { return static_cast<bool>(m_check); }

signals:
    void acceptConnect(QUrl& url);
    void rejectConnect();

public slots:
    void handleClickOK();
    void handleClickCancel();

private:
    struct Check;

    void checkFinished(const AddressCheckResult& result, const QString& address);
    // The dialog after a check that leads nowhere: the user may edit and try
    // again; message, when not empty, is logged and shown.
    void checkFailed(const QString& message);
    // The dialog after a check that found where to go: it is accepted and the
    // web view is sent to url.
    void checkAccepted(QUrl url);
    // Ends a running check: its connection is shut down, then its thread
    // joined (within a bound).
    void stopCheck();
    void setConnectEnabled(bool enabled);
    void refocus();

protected:
    // Escape and the window's close button are Cancel for the user; the
    // connect window's own close() of the dialog is not.
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* m_serverLabel = nullptr;
    QComboBox* m_serverCombo = nullptr;
    QDialogButtonBox* m_connectButtons = nullptr;
    QDialogButtonBox* m_cancelButtons = nullptr;
    QLabel* m_spinnerLabel = nullptr;
    QMovie* m_spinnerMovie = nullptr;
    QLabel* m_messageIcon = nullptr;
    QLabel* m_messageText = nullptr;

    DownloadLimits m_limits;
    std::shared_ptr<Check> m_check;
};
