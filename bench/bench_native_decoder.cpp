// A stream decoded and converted through the decoder thread
// (zul::NativeDecoder), OpenH264 against FFmpeg with 1, 2 and 4 decoding
// threads, at 1080p and 2160p, in three ways: pictures drawn as they are
// (YUV420p), converted to RGB24 inline on the decoder thread, and converted
// on the colour-conversion thread.
//
// Figures per run: frames per second with the whole stream handed over at
// once (pictures the colour thread dropped to keep up are counted), and the
// latency from the hand-over of one access unit to renderVideoFrame of its
// picture with one unit in flight at a time (median, 99th percentile).
// Each run is a process of its own, so its resident memory after the run
// is its own.
#include "bench/BenchStreams.h"
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientColorConvThread.h"
#include "client/NativeClient/NativeClientDecoder.h"
#include "client/NativeClient/NativeClientStats.h"
#include "common/config/ClientConfig.h"
#include "common/core/ZulUtils.h"
#include "common/video/StreamDecoderLibAV.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Draws nothing: notes when each picture arrived and gives it back.
class TimingCanvas : public zul::ZulCanvas {
public:
    TimingCanvas(bool yuv) : ZulCanvas(1920, 1080), m_yuv(yuv) { setScreenIdx(0); }
    bool supports(zul::ZulColorFormat format) override {
        return format == zul::ZUL_CF_RGB24 || (m_yuv && format == zul::ZUL_CF_YUV420P);
    }
    void renderVideoFrame(zul::VideoFrame* frame) override {
        const Clock::time_point now = Clock::now();
        zul::VideoFrame::deleteVideoFrame(frame);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_arrivals.push_back(now);
        m_changed.notify_all();
    }
    void clearScreen() override {}
    void refreshScreen() override {}
    void deleteObject() override {}
    void setRenderingInactive() override {}

    bool waitFor(size_t count, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_arrivals.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrivals.size();
    }
    Clock::time_point arrival(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrivals[i];
    }

private:
    const bool m_yuv;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_arrivals;
};

class BenchSession : public zul::NativeClientSessionInterface {
public:
    int decoderScreenId() override { return 0; }
    zul::NativeClientStats* decoderStats() override { return &m_stats; }
    zul::ZulEventThread* decoderEventTarget() override { return nullptr; }
    std::string decoderSessionName() override { return "Bench"; }
    zul::NativeClientStats m_stats;
};

enum class Mode { Direct, Inline, ColourThread };

struct Run {
    std::string backEnd; // "OpenH264" or "LibAVH264"
    int threads;         // FFmpeg's decoding threads
    Mode mode;
};

bool post(zul::NativeDecoder& decoder, const std::vector<uint8_t>& unit) {
    auto* buffer = new uint8_t[unit.size()];
    std::memcpy(buffer, unit.data(), unit.size());
    return decoder.addEvent(new zul::NativeClientVideoFrameEvent(buffer, static_cast<int32_t>(unit.size())));
}

// A decoder for the run, started on a fresh canvas.
struct Pipeline {
    Pipeline(const Run& run) : canvas(run.mode == Mode::Direct) {
        zul::NativeClient::addCanvas(&canvas);
        decoder.reset(new zul::NativeDecoder(&session, zul::ZulVideoStreamSpec(), 1920, 1080));
        decoder->startThread(-1);
    }
    ~Pipeline() {
        decoder->stopThread();
        decoder.reset();
    }
    TimingCanvas canvas;
    BenchSession session;
    std::unique_ptr<zul::NativeDecoder> decoder;
};

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const size_t index =
        std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

// Access units the back-end takes before its first picture (OpenH264 holds
// pictures of High profile streams back by one): the picture of unit i
// comes with unit i + lag, and the last lag pictures stay inside.
size_t backEndLag(const Run& run, const std::vector<std::vector<uint8_t>>& units) {
    std::unique_ptr<zul::StreamDecoder> decoder(zul::StreamDecoder::selectDecoder(
        run.backEnd, 1920, 1080, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec()));
    if (decoder == nullptr || !decoder->setupEncoder()) {
        return 0;
    }
    for (size_t i = 0; i < units.size(); ++i) {
        std::vector<uint8_t> unit(units[i]);
        zul::VideoFrame* frame = decoder->newVF(zul::ZUL_CF_YUV420P);
        const bool picture =
            decoder->decode(unit.data(), static_cast<int>(unit.size()), frame) && frame != nullptr;
        zul::VideoFrame::deleteVideoFrame(frame);
        if (picture) {
            return i;
        }
    }
    return units.size();
}

int runOne(const Run& run, const std::vector<std::vector<uint8_t>>& units, const std::string& label) {
    zul::g_AvailableEncoders.push_back(
        {run.backEnd, zul::ZulVideoStreamSpec(), zul::ZUL_CF_YUV420P, true, true, 5});
    zul::s_parallelDecoding.set(run.mode == Mode::ColourThread);
    zul::StreamDecoderLibAVH264::s_threadCount = run.threads;
    const size_t lag = backEndLag(run, units);
    const size_t pictures = units.size() - lag;

    // Throughput: the whole stream at once.
    double fps = 0;
    int dropped = 0;
    size_t rendered = 0;
    {
        Pipeline pipeline(run);
        if (!pipeline.decoder->isRunningState()) {
            std::printf("%s: decoder did not start\n", label.c_str());
            return 1;
        }
        const Clock::time_point start = Clock::now();
        for (const std::vector<uint8_t>& unit : units) {
            post(*pipeline.decoder, unit);
        }
        // Done when every picture was drawn or dropped.
        zul::NativeColorConvThread* colour = pipeline.decoder->colorConvThread();
        const Clock::time_point deadline = start + std::chrono::seconds(120);
        for (;;) {
            rendered = pipeline.canvas.count();
            dropped = colour != nullptr ? colour->droppedFrames() : 0;
            if (rendered + static_cast<size_t>(dropped) >= pictures) {
                break;
            }
            if (Clock::now() > deadline) {
                std::printf("%s: only %zu pictures drawn\n", label.c_str(), rendered);
                return 1;
            }
            pipeline.canvas.waitFor(rendered + 1, std::chrono::seconds(1));
        }
        const double seconds =
            std::chrono::duration<double>(pipeline.canvas.arrival(rendered - 1) - start).count();
        fps = static_cast<double>(rendered) / seconds;
    }

    // Latency: one access unit in flight, from its hand-over to the
    // picture it brings out.
    std::vector<double> latencies;
    {
        Pipeline pipeline(run);
        for (size_t i = 0; i < units.size(); ++i) {
            const Clock::time_point handOver = Clock::now();
            post(*pipeline.decoder, units[i]);
            if (i < lag) {
                while (pipeline.session.m_stats.m_frameNumber.load() <= static_cast<int>(i) ||
                       pipeline.decoder->queueSize() > 0) {
                    std::this_thread::yield();
                }
                continue;
            }
            const size_t picture = i - lag;
            if (!pipeline.canvas.waitFor(picture + 1, std::chrono::seconds(10))) {
                std::printf("%s: picture %zu never came\n", label.c_str(), picture);
                return 1;
            }
            latencies.push_back(
                std::chrono::duration<double, std::milli>(pipeline.canvas.arrival(picture) - handOver)
                    .count());
        }
    }
    std::printf(
        "%-34s %7s fps (%3zu drawn, %2d dropped, lag %zu)  latency median %6s ms, p99 %6s ms  RSS %6ld MiB\n",
        label.c_str(), zul::DBLTOSTDPrec(fps, 1).c_str(), rendered, dropped, lag,
        zul::DBLTOSTDPrec(percentile(latencies, 0.5), 2).c_str(),
        zul::DBLTOSTDPrec(percentile(latencies, 0.99), 2).c_str(), residentKiB() / 1024);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> streams;
    for (int i = 1; i < argc; ++i) {
        streams.push_back(argv[i]);
    }
    if (streams.empty()) {
        streams = {ORVALE_BENCH_STREAM_1080P, ORVALE_BENCH_STREAM_2160P};
    }
    if (!zul::initLibAv()) {
        std::fprintf(stderr, "FFmpeg libraries not found\n");
        return 1;
    }
    const Run runs[] = {
        {"OpenH264", 0, Mode::Direct},        {"LibAVH264", 1, Mode::Direct},
        {"LibAVH264", 2, Mode::Direct},       {"LibAVH264", 4, Mode::Direct},
        {"OpenH264", 0, Mode::Inline},        {"LibAVH264", 1, Mode::Inline},
        {"LibAVH264", 2, Mode::Inline},       {"LibAVH264", 4, Mode::Inline},
        {"OpenH264", 0, Mode::ColourThread},  {"LibAVH264", 1, Mode::ColourThread},
        {"LibAVH264", 2, Mode::ColourThread}, {"LibAVH264", 4, Mode::ColourThread},
    };
    const char* modeNames[] = {"drawn as YUV420p", "RGB24 inline", "RGB24 colour thread"};
    int status = 0;
    for (const std::string& path : streams) {
        const std::vector<std::vector<uint8_t>> units = benchAccessUnits(path);
        if (units.empty()) {
            std::fprintf(stderr, "no access units in %s\n", path.c_str());
            return 1;
        }
        std::printf("%s: %zu access units\n", path.substr(path.rfind('/') + 1).c_str(), units.size());
        std::fflush(stdout);
        for (const Run& run : runs) {
            std::string label =
                run.backEnd == "OpenH264" ? "OpenH264" : "FFmpeg x" + std::to_string(run.threads);
            label += ", " + std::string(modeNames[static_cast<int>(run.mode)]);
            // Each run in a process of its own: its memory is its own.
            const pid_t child = fork();
            if (child == 0) {
                _exit(runOne(run, units, label));
            }
            int childStatus = 0;
            if (child < 0 || waitpid(child, &childStatus, 0) != child || !WIFEXITED(childStatus) ||
                WEXITSTATUS(childStatus) != 0) {
                status = 1;
            }
        }
    }
    return status;
}
