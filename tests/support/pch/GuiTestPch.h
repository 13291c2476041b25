// The headers the GUI test programs read (Qt Widgets, the web engine, Qt
// Test) on top of every test's, parsed once per build and reused by every
// GUI test program (cmake/OrvaleTesting.cmake).
#pragma once

#include "support/pch/TestPch.h"

#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QOpenGLWidget>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>
