// A test canvas that reads each picture it is handed back into the frame
// number and the screen index the stand-in server's encoder coded into its
// colour (one RGB pixel from the middle), and records them in order.
#pragma once

#include "common/video/ZulCanvas.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

struct ShownPicture {
    int frame = -1;  // modulo zultest::kFrameCodes; -1 when the colour read no code
    int screen = -1; // modulo zultest::kScreenCodes
    int width = 0;
    int height = 0;
    std::chrono::steady_clock::time_point shown; // when the canvas was handed the picture
};

class ColourCanvas : public zul::ZulCanvas {
public:
    explicit ColourCanvas(int index);

    bool supports(zul::ZulColorFormat format) override;
    void renderVideoFrame(zul::VideoFrame* frame) override;
    void clearScreen() override;
    void refreshScreen() override {}
    void deleteObject() override;
    void setRenderingInactive() override {}

    std::vector<ShownPicture> pictures();
    bool waitForPictures(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    int clears();
    int deletions();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<ShownPicture> m_pictures;
    int m_clears = 0;
    int m_deletions = 0;
};
