// Control-message round trips (build, serialise, parse, read back) per
// second, beside the same work done directly with the JSON library in the
// same run. Two shapes: a key event and a server-parameter message with a
// screen list.
#include "common/net/ZulMessage.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

using Clock = std::chrono::steady_clock;
using zul::ZulCSCom;

namespace {

// Every round trip's result is added here. Because it is volatile, the compiler cannot drop the
// work as unused, and main's exit status reads it.
volatile long g_sink = 0;

// --- key event -------------------------------------------------------------

long keyEventMessage(int i) {
    // Seven members. The UTF-16 value (97..104) and the modifiers (0..15) vary with i, so
    // successive round trips do not serialise identical text.
    zul::ZulMessage message(ZulCSCom::CLNT_KEY);
    message.addField(ZulCSCom::ZUL_CLNT_KEY_EVT, std::string(ZulCSCom::ZUL_CLNT_KEY_DOWN));
    message.addField(ZulCSCom::ZUL_CLNT_KEY_KEY, std::string("a"));
    message.addField(ZulCSCom::ZUL_CLNT_KEY_KEY_UFT16, static_cast<long long>(97 + (i & 7)));
    message.addField(ZulCSCom::ZUL_CLNT_KEY_CODE, std::string("KeyA"));
    message.addField(ZulCSCom::ZUL_CLNT_KEY_MOD, static_cast<long long>(i & 15));
    message.addField(ZulCSCom::ZUL_CLNT_OS, std::string("MacOS"));
    zul::ZulMessage parsed(message.toString());
    // Reading three typed values back makes the parse and the conversions count; their sum goes to
    // g_sink.
    return parsed.getMsgType() + parsed.getIntValue(ZulCSCom::ZUL_CLNT_KEY_KEY_UFT16) +
           static_cast<long>(parsed.getStringValue(ZulCSCom::ZUL_CLNT_KEY_CODE).size());
}

long keyEventRaw(int i) {
    // The same seven member values set directly on a Poco object with literal keys: the baseline
    // without ZulMessage.
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("type", static_cast<Poco::UInt32>(ZulCSCom::CLNT_KEY));
    object->set("Evt", std::string("keydown"));
    object->set("K", std::string("a"));
    object->set("KU16", static_cast<Poco::Int64>(97 + (i & 7)));
    object->set("C", std::string("KeyA"));
    object->set("Mods", static_cast<Poco::Int64>(i & 15));
    object->set("OS", std::string("MacOS"));
    std::ostringstream text;
    object->stringify(text, 0, -1);
    // A new parser for each trip, matching the new message parsed on the ZulMessage side; the
    // handler is told not to preserve member order.
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    Poco::JSON::Object::Ptr parsed = parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
    return parsed->get("type").convert<Poco::Int32>() + parsed->get("KU16").convert<Poco::Int32>() +
           static_cast<long>(parsed->get("C").convert<std::string>().size());
}

// --- server parameters with four screens -------------------------------------

long screensMessage(int i) {
    // Four 2560x1440 screens placed side by side, with x offsets 0, 2560, 5120 and 7680.
    zul::ZulMessage message(ZulCSCom::SVR_SERVER_PARAM);
    message.addField(ZulCSCom::ZUL_SVR_PARAM_NUM_SCREENS, 4LL);
    message.addField(ZulCSCom::ZUL_SVR_PARAM_FEATURES, static_cast<long long>(i));
    Poco::JSON::Array::Ptr screens = new Poco::JSON::Array;
    for (int s = 0; s < 4; ++s) {
        Poco::JSON::Object::Ptr screen = new Poco::JSON::Object;
        screen->set(ZulCSCom::ZUL_SVR_PARAM_SCREENS_ID, s);
        screen->set(ZulCSCom::ZUL_SVR_PARAM_SCREENS_WIDTH, 2560);
        screen->set(ZulCSCom::ZUL_SVR_PARAM_SCREENS_HEIGHT, 1440);
        screen->set(ZulCSCom::ZUL_SVR_PARAM_SCREENS_X_OFFSET, 2560 * s);
        screen->set(ZulCSCom::ZUL_SVR_PARAM_SCREENS_Y_OFFSET, 0);
        screens->add(screen);
    }
    message.addArray(ZulCSCom::ZUL_SVR_PARAM_SCREENS, screens);
    zul::ZulMessage parsed(message.toString());
    // Reading the fourth screen's x offset (7680) requires the nested array of objects to have
    // come through the round trip intact.
    return parsed.getMsgType() + parsed.getIntValue(ZulCSCom::ZUL_SVR_PARAM_NUM_SCREENS) +
           static_cast<long>(parsed.getVar(ZulCSCom::ZUL_SVR_PARAM_SCREENS)
                                 .extract<Poco::JSON::Array::Ptr>()
                                 ->getObject(3)
                                 ->getValue<int>(ZulCSCom::ZUL_SVR_PARAM_SCREENS_X_OFFSET));
}

// The same shape built directly with Poco under literal keys, reading back the same three values.
long screensRaw(int i) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("type", static_cast<Poco::UInt32>(ZulCSCom::SVR_SERVER_PARAM));
    object->set("SvrPNumScrs", static_cast<Poco::Int64>(4));
    object->set("SvrPFeatures", static_cast<Poco::Int64>(i));
    Poco::JSON::Array::Ptr screens = new Poco::JSON::Array;
    for (int s = 0; s < 4; ++s) {
        Poco::JSON::Object::Ptr screen = new Poco::JSON::Object;
        screen->set("ScrId", s);
        screen->set("ScrWdh", 2560);
        screen->set("ScrHgt", 1440);
        screen->set("ScrXOffSet", 2560 * s);
        screen->set("ScrYOffSet", 0);
        screens->add(screen);
    }
    object->set("SvrScreens", screens);
    std::ostringstream text;
    object->stringify(text, 0, -1);
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    Poco::JSON::Object::Ptr parsed = parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
    return parsed->get("type").convert<Poco::Int32>() + parsed->get("SvrPNumScrs").convert<Poco::Int32>() +
           static_cast<long>(parsed->getArray("SvrScreens")->getObject(3)->getValue<int>("ScrXOffSet"));
}

// An untimed warm-up of a tenth of the count (10000 for 100000 key events) runs first. The rate is
// count divided by the seconds of the timed loop only.
double roundTripsPerSecond(long (*roundTrip)(int), int count) {
    for (int i = 0; i < count / 10; ++i) { // warm-up
        g_sink += roundTrip(i);
    }
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        g_sink += roundTrip(i);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return count / seconds;
}

// The highest rate of each side is kept, because disturbance from other work only lowers a rate. A
// ratio above 1 means ZulMessage round trips are faster.
void report(const char* shape, long (*ours)(int), long (*raw)(int), int count) {
    // Best of three, alternating, so both see the same machine state.
    double bestOurs = 0;
    double bestRaw = 0;
    for (int run = 0; run < 3; ++run) {
        bestOurs = std::max(bestOurs, roundTripsPerSecond(ours, count));
        bestRaw = std::max(bestRaw, roundTripsPerSecond(raw, count));
    }
    std::printf("%-22s ZulMessage %10.0f /s   raw JSON %10.0f /s   ratio %.2f\n", shape, bestOurs, bestRaw,
                bestOurs / bestRaw);
}

} // namespace

int main() {
    std::printf("Control message round trips (build + toString + parse + typed reads), best of 3\n");
    report("key event (7 members)", keyEventMessage, keyEventRaw, 100000);
    // Fewer trips than for key events, since each message carries a nested array of four objects.
    report("server params+screens", screensMessage, screensRaw, 30000);
    // Making the exit status depend on g_sink keeps its sum in use; the status is 1 only if the
    // sum happens to be exactly 42.
    return g_sink == 42 ? 1 : 0;
}
