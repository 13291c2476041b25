// A stream decoded and converted through the decoder thread
// (zul::NativeDecoder), OpenH264 against FFmpeg with 1, 2 and 4 decoding
// threads, at 1080p and 2160p, beside the same back-end called directly on
// the benchmark's own thread in the same run. Four arms per back-end:
//   direct call          the back-end's decode on this thread, pictures
//                        handed to the canvas as the decoder thread would;
//   drawn as YUV420p     the decoder thread, no conversion (the arm the
//                        direct call is the reference of);
//   RGB24 inline         the decoder thread converting each picture;
//   RGB24 colour thread  conversion on the colour-conversion thread.
//
// Figures per arm: the first picture of a fresh decoder (from the hand-over
// of the first access unit to its picture at the canvas) with the page
// faults on the way, which are most of its cost; the latency from the
// hand-over of one access unit to its picture with one unit in flight at a
// time (median, 99th percentile); frames per second with the whole stream,
// copied beforehand, handed over at once to a second decoder (pictures the
// colour thread dropped to keep up are counted) and the processor time of
// the whole process per picture. Every arm of every trial runs in a process
// of its own, so that each starts from fresh memory as a new client would
// and its resident memory after the run is its own. Trials take turns over the
// arms; figures are medians with the range in brackets, and the decoder
// thread's figures against the direct call's are taken within each trial.
//
//   bench_native_decoder [--trials N] [--backend OpenH264|FFmpeg] [--threads N] [--yuv-only]
//                        [--direct-twice] [stream...]
//
// --threads N: only FFmpeg with N decoding threads; --yuv-only: only the
// direct call and the decoder thread drawing YUV420p (the pair the ratio
// below compares); --direct-twice: a second direct-call arm after the
// others, whose ratio to the first shows the spread of the reference
// against itself on this machine.
//
// Pin it to one core (taskset -c N) on a shared machine: the decoder
// thread and this thread then share that core, as they would share a busy
// machine anyway, and both arms are measured alike.
#include "bench/BenchStats.h"
#include "bench/BenchStreams.h"
#include "client/NativeClient/NativeClient.h"
#include "client/NativeClient/NativeClientColorConvThread.h"
#include "client/NativeClient/NativeClientDecoder.h"
#include "client/NativeClient/NativeClientStats.h"
#include "common/config/ClientConfig.h"
#include "common/video/StreamDecoderLibAV.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Page faults of the whole process so far: a fresh decoder's first picture
// is mostly the faulting-in of its picture buffers.
long processFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Processor time of the whole process so far (all threads, user and
// system), in milliseconds.
double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-3;
}

// Draws nothing: notes when each picture arrived and gives it back.
class TimingCanvas : public zul::ZulCanvas {
public:
    TimingCanvas(int width, int height, bool yuv) : ZulCanvas(width, height), m_yuv(yuv) { setScreenIdx(0); }
    bool supports(zul::ZulColorFormat format) override {
        return format == zul::ZUL_CF_RGB24 || (m_yuv && format == zul::ZUL_CF_YUV420P);
    }
    void renderVideoFrame(zul::VideoFrame* frame) override {
        const Clock::time_point now = Clock::now();
        zul::VideoFrame::deleteVideoFrame(frame);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_arrivals.empty()) {
            m_faultsAtFirst = processFaults();
        }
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

    long faultsAtFirst() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_faultsAtFirst;
    }

private:
    const bool m_yuv;
    long m_faultsAtFirst = 0;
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

enum class Mode { DirectCall, Yuv, Inline, ColourThread };
const char* const kModeNames[] = {"direct call", "drawn as YUV420p", "RGB24 inline", "RGB24 colour thread"};

struct Stream {
    std::string path;
    std::vector<std::vector<uint8_t>> units;
    int width = 0;
    int height = 0;
    size_t lag = 0; // per back-end, see probeStream
};

struct Arm {
    std::string backEnd; // "OpenH264" or "LibAVH264"
    int threads;         // FFmpeg's decoding threads
    Mode mode;
    std::string label() const {
        std::string text = backEnd == "OpenH264" ? "OpenH264" : "FFmpeg x" + std::to_string(threads);
        return text + ", " + kModeNames[static_cast<int>(mode)];
    }
};

// What one arm's process reports back.
struct Figures {
    double fps = 0;
    double firstPictureMs = 0; // a fresh decoder in a fresh process
    double firstPictureFaults = 0;
    double restartPictureMs = 0; // the next decoder of the same process
    double restartPictureFaults = 0;
    double cpuPerPicture = 0; // processor time of the throughput run, ms per decoded picture
    double latencyMedianMs = 0;
    double latencyP99Ms = 0;
    int dropped = 0;
    long residentMiB = 0;
};

// A copy of one access unit in a buffer of its own, as the receive thread
// hands it over; whoever decodes it frees it.
struct UnitCopy {
    uint8_t* buffer;
    int32_t size;
};

UnitCopy copyUnit(const std::vector<uint8_t>& unit) {
    auto* buffer = new uint8_t[unit.size()];
    std::memcpy(buffer, unit.data(), unit.size());
    return {buffer, static_cast<int32_t>(unit.size())};
}

// Every unit of the stream copied before a throughput run starts, for
// either arm: a stream handed over at once would otherwise put the faults
// of 17 MB of fresh memory into the decoder thread's figure alone (the
// direct call decodes each copy before the next and reuses its memory).
std::vector<UnitCopy> copyStream(const Stream& stream) {
    std::vector<UnitCopy> copies;
    copies.reserve(stream.units.size());
    for (const std::vector<uint8_t>& unit : stream.units) {
        copies.push_back(copyUnit(unit));
    }
    return copies;
}

bool post(zul::NativeDecoder& decoder, UnitCopy copy) {
    return decoder.addEvent(new zul::NativeClientVideoFrameEvent(copy.buffer, copy.size));
}

bool post(zul::NativeDecoder& decoder, const std::vector<uint8_t>& unit) {
    return post(decoder, copyUnit(unit));
}

// A decoder thread for the arm, started on a fresh canvas.
struct Pipeline {
    Pipeline(const Arm& arm, const Stream& stream)
        : canvas(stream.width, stream.height, arm.mode == Mode::Yuv) {
        zul::NativeClient::addCanvas(&canvas);
        decoder.reset(
            new zul::NativeDecoder(&session, zul::ZulVideoStreamSpec(), stream.width, stream.height));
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

// The back-end alone, called on this thread with what the decoder thread
// does around it: a copy of each unit freed after decoding, a pooled frame,
// the picture handed to the canvas.
struct DirectCall {
    DirectCall(const Arm& arm, const Stream& stream) : canvas(stream.width, stream.height, true) {
        decoder.reset(zul::StreamDecoder::selectDecoder(arm.backEnd, stream.width, stream.height,
                                                        zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec()));
        ok = decoder != nullptr && decoder->setupEncoder();
    }
    void decode(const std::vector<uint8_t>& unit) { decode(copyUnit(unit)); }
    void decode(UnitCopy copy) {
        zul::VideoFrame* frame = decoder->newVF(zul::ZUL_CF_YUV420P);
        if (decoder->decode(copy.buffer, copy.size, frame) && frame != nullptr) {
            canvas.renderVideoFrame(frame);
        } else {
            zul::VideoFrame::deleteVideoFrame(frame);
        }
        delete[] copy.buffer;
    }
    TimingCanvas canvas;
    std::unique_ptr<zul::StreamDecoder> decoder;
    bool ok = false;
};

long residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::stol(line.substr(6)) / 1024;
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

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void configure(const Arm& arm) {
    zul::g_AvailableEncoders.push_back(
        {arm.backEnd, zul::ZulVideoStreamSpec(), zul::ZUL_CF_YUV420P, true, true, 5});
    zul::s_parallelDecoding.set(arm.mode == Mode::ColourThread);
    zul::StreamDecoderLibAVH264::s_threadCount = arm.threads;
}

// Hands units over one at a time, each when the one before has been taken,
// up to the first picture; notes how long that took and the page faults on
// the way.
template <typename HandOver>
bool firstPicture(const Arm& arm, const Stream& stream, TimingCanvas& canvas, HandOver handOver, double& ms,
                  double& faults) {
    const long faultsBefore = processFaults();
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i <= stream.lag; ++i) {
        handOver(i);
    }
    if (!canvas.waitFor(1, std::chrono::seconds(60))) {
        std::printf("%s: no first picture\n", arm.label().c_str());
        return false;
    }
    ms = msBetween(start, canvas.arrival(0));
    faults = static_cast<double>(canvas.faultsAtFirst() - faultsBefore);
    return true;
}

bool directFirstPicture(const Arm& arm, const Stream& stream, DirectCall& direct, double& ms,
                        double& faults) {
    return direct.ok &&
           firstPicture(
               arm, stream, direct.canvas, [&](size_t i) { direct.decode(stream.units[i]); }, ms, faults);
}

// A fresh decoder in a fresh process: its first picture, then the latency
// of every unit with one in flight at a time. Then the first picture of the
// next decoder of the process (a restarted stream), and the throughput
// with the whole stream handed over at once to a third.
bool runDirect(const Arm& arm, const Stream& stream, Figures& figures) {
    std::vector<double> latencies;
    {
        DirectCall direct(arm, stream);
        if (!directFirstPicture(arm, stream, direct, figures.firstPictureMs, figures.firstPictureFaults)) {
            return false;
        }
        for (size_t i = stream.lag + 1; i < stream.units.size(); ++i) {
            const Clock::time_point handOver = Clock::now();
            direct.decode(stream.units[i]);
            latencies.push_back(msBetween(handOver, direct.canvas.arrival(i - stream.lag)));
        }
    }
    figures.latencyMedianMs = percentile(latencies, 0.5);
    figures.latencyP99Ms = percentile(latencies, 0.99);
    {
        DirectCall direct(arm, stream);
        if (!directFirstPicture(arm, stream, direct, figures.restartPictureMs,
                                figures.restartPictureFaults)) {
            return false;
        }
    }

    DirectCall direct(arm, stream);
    const std::vector<UnitCopy> copies = copyStream(stream);
    const double cpu = processCpuMs();
    const Clock::time_point start = Clock::now();
    for (const UnitCopy& copy : copies) {
        direct.decode(copy);
    }
    const size_t rendered = direct.canvas.count();
    if (rendered < stream.units.size() - stream.lag || rendered == 0) {
        std::printf("%s: only %zu pictures\n", arm.label().c_str(), rendered);
        return false;
    }
    figures.cpuPerPicture = (processCpuMs() - cpu) / static_cast<double>(rendered);
    figures.fps =
        static_cast<double>(rendered) / (msBetween(start, direct.canvas.arrival(rendered - 1)) / 1000);
    return true;
}

// Posts unit i and, for a unit the back-end holds back, waits until the
// decoder thread has taken it.
void postInTurn(Pipeline& pipeline, const Stream& stream, size_t i) {
    post(*pipeline.decoder, stream.units[i]);
    if (i < stream.lag) {
        while (pipeline.session.m_stats.m_frameNumber.load() <= static_cast<int>(i) ||
               pipeline.decoder->queueSize() > 0) {
            std::this_thread::yield();
        }
    }
}

bool threadFirstPicture(const Arm& arm, const Stream& stream, Pipeline& pipeline, double& ms,
                        double& faults) {
    if (!pipeline.decoder->isRunningState()) {
        std::printf("%s: decoder did not start\n", arm.label().c_str());
        return false;
    }
    return firstPicture(
        arm, stream, pipeline.canvas, [&](size_t i) { postInTurn(pipeline, stream, i); }, ms, faults);
}

bool runThread(const Arm& arm, const Stream& stream, Figures& figures) {
    std::vector<double> latencies;
    {
        Pipeline pipeline(arm, stream);
        if (!threadFirstPicture(arm, stream, pipeline, figures.firstPictureMs, figures.firstPictureFaults)) {
            return false;
        }
        for (size_t i = stream.lag + 1; i < stream.units.size(); ++i) {
            const Clock::time_point handOver = Clock::now();
            post(*pipeline.decoder, stream.units[i]);
            const size_t picture = i - stream.lag;
            if (!pipeline.canvas.waitFor(picture + 1, std::chrono::seconds(30))) {
                std::printf("%s: picture %zu never came\n", arm.label().c_str(), picture);
                return false;
            }
            latencies.push_back(msBetween(handOver, pipeline.canvas.arrival(picture)));
        }
    }
    figures.latencyMedianMs = percentile(latencies, 0.5);
    figures.latencyP99Ms = percentile(latencies, 0.99);
    {
        Pipeline pipeline(arm, stream);
        if (!threadFirstPicture(arm, stream, pipeline, figures.restartPictureMs,
                                figures.restartPictureFaults)) {
            return false;
        }
    }

    Pipeline pipeline(arm, stream);
    const size_t pictures = stream.units.size() - stream.lag;
    const std::vector<UnitCopy> copies = copyStream(stream);
    const double cpu = processCpuMs();
    const Clock::time_point start = Clock::now();
    for (const UnitCopy& copy : copies) {
        post(*pipeline.decoder, copy);
    }
    // Done when every picture was drawn or dropped.
    zul::NativeColorConvThread* colour = pipeline.decoder->colorConvThread();
    const Clock::time_point deadline = start + std::chrono::seconds(300);
    size_t rendered = 0;
    for (;;) {
        rendered = pipeline.canvas.count();
        figures.dropped = colour != nullptr ? colour->droppedFrames() : 0;
        if (rendered + static_cast<size_t>(figures.dropped) >= pictures) {
            break;
        }
        if (Clock::now() > deadline) {
            std::printf("%s: only %zu pictures drawn\n", arm.label().c_str(), rendered);
            return false;
        }
        pipeline.canvas.waitFor(rendered + 1, std::chrono::seconds(1));
    }
    if (rendered == 0) {
        return false;
    }
    figures.cpuPerPicture =
        (processCpuMs() - cpu) / static_cast<double>(rendered + static_cast<size_t>(figures.dropped));
    figures.fps =
        static_cast<double>(rendered) / (msBetween(start, pipeline.canvas.arrival(rendered - 1)) / 1000);
    return true;
}

// Runs fn in a child process and returns what it wrote into a T (false
// when the child failed).
template <typename T, typename Fn> bool inChild(T& result, Fn fn) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        T value{};
        const bool ok = fn(value);
        if (ok && write(fds[1], &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
            _exit(2);
        }
        std::fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    bool ok = child > 0 && read(fds[0], &result, sizeof(result)) == static_cast<ssize_t>(sizeof(result));
    close(fds[0]);
    int status = 0;
    ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         ok;
    return ok;
}

// The picture size and the back-end's lag: access units it takes before
// its first picture (OpenH264 holds pictures of High profile streams back
// by one), so the picture of unit i comes with unit i + lag. Found in a
// process of its own, so that the arms start from untouched memory.
struct Probe {
    int width, height;
    size_t lag;
};

bool probeStream(const std::string& backEnd, Stream& stream) {
    Probe probe{};
    const bool ok = inChild(probe, [&](Probe& p) {
        std::unique_ptr<zul::StreamDecoder> decoder(zul::StreamDecoder::selectDecoder(
            backEnd, 1920, 1080, zul::ZUL_CF_YUV420P, zul::ZulVideoStreamSpec()));
        if (decoder == nullptr || !decoder->setupEncoder()) {
            return false;
        }
        for (size_t i = 0; i < stream.units.size(); ++i) {
            std::vector<uint8_t> unit(stream.units[i]);
            zul::VideoFrame* frame = decoder->newVF(zul::ZUL_CF_YUV420P);
            const bool picture =
                decoder->decode(unit.data(), static_cast<int>(unit.size()), frame) && frame != nullptr;
            if (picture) {
                p = {frame->width(), frame->height(), i};
            }
            zul::VideoFrame::deleteVideoFrame(frame);
            if (picture) {
                return true;
            }
        }
        return false;
    });
    stream.width = probe.width;
    stream.height = probe.height;
    stream.lag = probe.lag;
    return ok;
}

void printFigures(const std::string& label, const std::vector<Figures>& trials) {
    auto series = [&](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : trials) {
            values.push_back(f.*field);
        }
        return benchSpread(values);
    };
    int dropped = 0;
    long resident = 0;
    for (const Figures& f : trials) {
        dropped = std::max(dropped, f.dropped);
        resident = std::max(resident, f.residentMiB);
    }
    std::printf(
        "  %-34s %22s fps (%5.1f ms CPU per decoded picture)  first picture %24s ms (%6.0f page faults), "
        "after a restart %24s ms (%6.0f)  latency %7.2f ms, p99 %7.2f ms  dropped %2d  RSS %4ld MiB\n",
        label.c_str(), benchSpreadText(series(&Figures::fps), 1).c_str(),
        series(&Figures::cpuPerPicture).median, benchSpreadText(series(&Figures::firstPictureMs), 1).c_str(),
        series(&Figures::firstPictureFaults).median,
        benchSpreadText(series(&Figures::restartPictureMs), 1).c_str(),
        series(&Figures::restartPictureFaults).median, series(&Figures::latencyMedianMs).median,
        series(&Figures::latencyP99Ms).median, dropped, resident);
}

} // namespace

int main(int argc, char** argv) {
    int trials = 3;
    int onlyThreads = 0;
    bool yuvOnly = false;
    bool directTwice = false;
    std::string onlyBackEnd;
    std::vector<Stream> streams;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--trials" && i + 1 < argc) {
            trials = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--backend" && i + 1 < argc) {
            onlyBackEnd = argv[++i];
        } else if (arg == "--threads" && i + 1 < argc) {
            onlyThreads = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--yuv-only") {
            yuvOnly = true;
        } else if (arg == "--direct-twice") {
            directTwice = true;
        } else {
            streams.push_back({arg, {}, 0, 0, 0});
        }
    }
    if (streams.empty()) {
        streams = {{ORVALE_BENCH_STREAM_1080P, {}, 0, 0, 0}, {ORVALE_BENCH_STREAM_2160P, {}, 0, 0, 0}};
    }
    if (!zul::initLibAv()) {
        std::fprintf(stderr, "FFmpeg libraries not found\n");
        return 1;
    }
    std::vector<Mode> modes = {Mode::DirectCall, Mode::Yuv, Mode::Inline, Mode::ColourThread};
    if (yuvOnly) {
        modes = {Mode::DirectCall, Mode::Yuv};
    }
    if (directTwice) {
        modes.push_back(Mode::DirectCall);
    }
    std::vector<std::vector<Arm>> backEnds;
    if (onlyBackEnd.empty() || onlyBackEnd == "OpenH264") {
        backEnds.push_back({});
        for (Mode mode : modes) {
            backEnds.back().push_back({"OpenH264", 0, mode});
        }
    }
    if (onlyBackEnd.empty() || onlyBackEnd == "FFmpeg") {
        for (int threads : {1, 2, 4}) {
            if (onlyThreads != 0 && threads != onlyThreads) {
                continue;
            }
            backEnds.push_back({});
            for (Mode mode : modes) {
                backEnds.back().push_back({"LibAVH264", threads, mode});
            }
        }
    }
    std::printf("Decoder thread against the direct call, %d trials, each arm in a fresh process; median "
                "[min..max]\n",
                trials);
    int status = 0;
    for (Stream& stream : streams) {
        stream.units = benchAccessUnits(stream.path);
        if (stream.units.empty()) {
            std::fprintf(stderr, "no access units in %s\n", stream.path.c_str());
            return 1;
        }
        for (const std::vector<Arm>& arms : backEnds) {
            if (!probeStream(arms.front().backEnd, stream)) {
                std::fprintf(stderr, "%s cannot decode %s\n", arms.front().backEnd.c_str(),
                             stream.path.c_str());
                status = 1;
                continue;
            }
            std::printf("%s: %zu access units, %dx%d\n",
                        stream.path.substr(stream.path.rfind('/') + 1).c_str(), stream.units.size(),
                        stream.width, stream.height);
            std::vector<std::vector<Figures>> figures(arms.size());
            for (int trial = 0; trial < trials; ++trial) {
                for (size_t a = 0; a < arms.size(); ++a) {
                    const Arm& arm = arms[a];
                    Figures f;
                    const bool ok = inChild(f, [&](Figures& out) {
                        configure(arm);
                        const bool done = arm.mode == Mode::DirectCall ? runDirect(arm, stream, out)
                                                                       : runThread(arm, stream, out);
                        out.residentMiB = residentMiB();
                        return done;
                    });
                    if (!ok) {
                        status = 1;
                        continue;
                    }
                    figures[a].push_back(f);
                }
            }
            for (size_t a = 0; a < arms.size(); ++a) {
                printFigures(arms[a].label() + (a > 0 && arms[a].mode == Mode::DirectCall ? " (again)" : ""),
                             figures[a]);
            }
            // The decoder thread (no conversion) against the direct call,
            // trial by trial.
            if (figures[0].size() == figures[1].size() && !figures[0].empty()) {
                std::vector<double> speed, cpu, first;
                for (size_t t = 0; t < figures[0].size(); ++t) {
                    speed.push_back(figures[1][t].fps / figures[0][t].fps);
                    cpu.push_back(figures[0][t].cpuPerPicture / figures[1][t].cpuPerPicture);
                    first.push_back(figures[1][t].firstPictureMs / figures[0][t].firstPictureMs);
                }
                std::printf(
                    "  decoder thread / direct call: speed x%s (by processor time x%s), first picture "
                    "time x%s\n",
                    benchSpreadText(benchSpread(speed), 2).c_str(),
                    benchSpreadText(benchSpread(cpu), 2).c_str(),
                    benchSpreadText(benchSpread(first), 2).c_str());
            }
            if (directTwice && figures[0].size() == figures.back().size() && !figures[0].empty()) {
                std::vector<double> speed, cpu;
                for (size_t t = 0; t < figures[0].size(); ++t) {
                    speed.push_back(figures.back()[t].fps / figures[0][t].fps);
                    cpu.push_back(figures[0][t].cpuPerPicture / figures.back()[t].cpuPerPicture);
                }
                std::printf("  direct call (second arm) / direct call: speed x%s (by processor time x%s)\n",
                            benchSpreadText(benchSpread(speed), 2).c_str(),
                            benchSpreadText(benchSpread(cpu), 2).c_str());
            }
            std::fflush(stdout);
        }
    }
    return status;
}
