// Canvas widgets for the canvas tests: configured like the start-up does
// and shown under the test X server, so that their OpenGL is initialised.
#pragma once

#include "client/gui/canvas/ClientGLWidget.h"
#include "common/config/ClientConfig.h"
#include "common/config/ConfigValues.h"
#include "support/gui/EventWait.h"

#include <gtest/gtest.h>

#include <QTest>

#include <chrono>
#include <memory>

namespace zultest {

// How long a GUI test waits for a condition: far above what a busy
// sanitizer build needs.
constexpr int kGuiWaitMs = 20000;

// The render mode and the colour-conversion switch, registered as the
// native start-up does and then set; before the canvas is shown.
inline void setRenderMode(const std::string& mode) {
    zul::ensureRegistered(zul::g_openGLRenderMode);
    ASSERT_TRUE(zul::g_openGLRenderMode.set(mode)) << mode;
}

inline void setHwColorConversion(bool on) {
    zul::ensureRegistered(zul::g_hwColorConversion);
    ASSERT_TRUE(zul::g_hwColorConversion.set(on));
}

// A screen-window canvas (no connect window), shown at the given size and
// exposed, so that initializeGL has run.
inline std::unique_ptr<ClientGLWidget> shownCanvas(int width = 400, int height = 300) {
    auto canvas = std::make_unique<ClientGLWidget>(false, nullptr);
    canvas->resize(width, height);
    canvas->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(canvas.get(), kGuiWaitMs));
    // Exposure does not promise that the first paint, which initialises
    // OpenGL, has happened.
    EXPECT_TRUE(zultest::waitForEvents([&] { return canvas->isGlInitialized(); }, kGuiWaitMs));
    return canvas;
}

} // namespace zultest
