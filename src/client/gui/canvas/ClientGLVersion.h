// The OpenGL capability check that the program entry runs before the first
// canvas exists, and the prompt that offers to go on without OpenGL.
#pragma once

#include <QOpenGLFunctions_2_0>
#include <QOpenGLWidget>

#include <string>

class ClientGLVersion : public QOpenGLWidget, public QOpenGLFunctions_2_0 {
    Q_OBJECT

public:
    explicit ClientGLVersion(QWidget* parent);
    ~ClientGLVersion() override;

    // True when OpenGL 2.1 or later is available: a throw-away context on a
    // hidden window is asked for its version.
    static bool checkOpenGLVersion();
    // Steps of the check after the context was asked: the version numbers
    // it gave (0 when it does not know them) and its version text. Stores
    // the results in the class-wide members.
    static bool evaluateVersion(int major, int minor, const std::string& versionText);
    // A leading "<major>.<minor>" of a version text (up to the first blank or
    // the end); false, and both 0, for anything else.
    static bool parseVersionText(const std::string& versionText, int& major, int& minor);
    // The missing-OpenGL prompt; true when the user chose to go on.
    static bool checkMissingOpeGLSupportUserInput();
    // The prompt's text for the version found.
    static std::string missingOpenGLMessage();

    static int m_majorVersion;
    static int m_minorVersion;
    static std::string m_versionString;

    static constexpr int kRequiredMajor = 2;
    static constexpr int kRequiredMinor = 1;

protected:
    void initializeGL() override;
};
