/*
 * Builds and takes apart the tunnel WebSocket path. One rule table per segment drives both
 * directions: the generator and the parser send each segment through the same acceptText or
 * acceptNumber check, and a refusal logs that segment's own error line at error level. Numbers are
 * written with std::to_string and read with std::from_chars, so both sides use plain decimal.
 */
#include "common/tunnel/ZulTunnelURI.h"

#include "common/core/ZulLogger.h"

#include <charconv>

namespace zul {

namespace {

// The seven segments of the path, in order.
enum Segment {
    // The order of these values is the order of the segments in the path, and the values index
    // both kRules and the parser's segments array.
    kTagWs,
    kTagTunnel,
    kClientId,
    kTunnelType,
    kTunnelId,
    kServerPort,
    kClientPort,
    kSegmentCount
};

struct SegmentRule {
    int maxLength;
    // Numeric segments only: the accepted range.
    int minValue;
    int maxValue;
    const char* error;
};

// maxLength counts characters. Only acceptNumber reads minValue and maxValue, so text segments
// leave them at 0. The tunnel type accepts 0 or 1 only.
const SegmentRule kRules[kSegmentCount] = {
    {3, 0, 0, "Tunnel URL format error, tag 'ws' not properly formatted"},
    {7, 0, 0, "Tunnel URL format error, tag 'tunnel' not properly formatted"},
    {32, 0, 0, "Tunnel URL format error, clientID not properly formatted"},
    {4, 0, 1, "Tunnel URL format error, tunnel type not properly formatted"},
    {8, 0, 0, "Tunnel URL format error, tunnel id not properly formatted"},
    {6, 1, 65535, "Tunnel URL format error, tunnel server port not properly formatted"},
    {6, 1, 65535, "Tunnel URL format error, tunnel client port not properly formatted"},
};

// These lines are errors whatever component switches are on: a refused
// path is never hidden by turning extra tunnel lines on.
void refuse(const std::string& text) {
    ZulLogger::error(text);
}

// A text segment is checked only for its length and its character set.
bool acceptText(Segment segment, const std::string& text) {
    if (checkUserURLInput(text, kRules[segment].maxLength)) {
        return true;
    }
    refuse(kRules[segment].error);
    return false;
}

// The whole text must be one decimal integer inside the segment's range.
bool acceptNumber(Segment segment, const std::string& text, int& value) {
    // A number must first pass the character check and then parse, which gives two separate ways
    // to be refused with the same line.
    const SegmentRule& rule = kRules[segment];
    if (!checkUserURLInput(text, rule.maxLength)) {
        refuse(rule.error);
        return false;
    }
    int parsed = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    // The character check lets '-' through, so "-1" parses and is then refused by the range. "8a"
    // parses as 8, but ptr stops before 'a' and so differs from last, and the segment is refused.
    // "65536" parses but is above 65535.
    auto result = std::from_chars(first, last, parsed);
    if (text.empty() || result.ec != std::errc() || result.ptr != last || parsed < rule.minValue ||
        parsed > rule.maxValue) {
        refuse(rule.error);
        return false;
    }
    // The output is written only on success, so a refused number leaves the caller's variable as
    // it was.
    value = parsed;
    return true;
}

bool isURLCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace

bool checkUserURLInput(const std::string& input, int maxLength) {
    // Length is checked before characters. A negative maxLength refuses every input, the empty one
    // included.
    if (maxLength < 0 || input.size() > static_cast<size_t>(maxLength)) {
        refuse("Rejecting potentially corrupted input, input length suspicious: " +
               std::to_string(input.size()) + " bytes.");
        return false;
    }
    for (size_t i = 0; i < input.size(); ++i) {
        if (!isURLCharacter(input[i])) {
            refuse("Rejecting potentially corrupted input, input at postion " + std::to_string(i) +
                   " not an alphabetic letter.");
            return false;
        }
    }
    return true;
}

std::string generateTunnelWebSocketURI(const std::string& clientId, int tunnelType,
                                       const std::string& tunnelId, int serverPort, int clientPort) {
    // std::to_string gives "-1" for a negative value. That text passes the character check and is
    // then refused by the range in acceptNumber.
    const std::string type = std::to_string(tunnelType);
    const std::string server = std::to_string(serverPort);
    const std::string client = std::to_string(clientPort);
    // The numbers are already ints, so the parsed values only go to this scratch variable.
    int checked = 0;
    if (!acceptText(kClientId, clientId) || !acceptNumber(kTunnelType, type, checked) ||
        !acceptText(kTunnelId, tunnelId) || !acceptNumber(kServerPort, server, checked) ||
        !acceptNumber(kClientPort, client, checked)) {
        return std::string();
    }
    // For example, "abc", 1, "t1", 8080 and 22 give "/ws/tunnel/abc/1/t1/8080/22".
    return "/ws/tunnel/" + clientId + "/" + type + "/" + tunnelId + "/" + server + "/" + client;
}

bool parseTunnelWebSocketURI(const std::string& uri, std::string& clientId, int& tunnelType,
                             std::string& tunnelId, int& serverPort, int& clientPort) {
    std::string segments[kSegmentCount];
    int found = 0;
    // Only one leading slash is skipped here. Any further empty segments are dropped by the end >
    // pos test below.
    size_t pos = (!uri.empty() && uri[0] == '/') ? 1 : 0;
    // The loop stops at seven segments, so "/ws/tunnel/abc/1/t1/8080/22/x" never looks at "x".
    while (found < kSegmentCount && pos < uri.size()) {
        size_t end = uri.find('/', pos);
        if (end == std::string::npos) {
            end = uri.size();
        }
        if (end > pos) {
            segments[found++] = uri.substr(pos, end - pos);
        }
        // When end is uri.size(), pos moves past the end and the loop finishes.
        pos = end + 1;
    }
    // Each segment is looked at only when it is there, and each output is
    // written as soon as its segment passed.
    auto present = [&found](Segment s) { return s < found; };
    if (!present(kTagWs) || !acceptText(kTagWs, segments[kTagWs])) {
        return false;
    }
    if (!present(kTagTunnel) || !acceptText(kTagTunnel, segments[kTagTunnel])) {
        return false;
    }
    if (!present(kClientId) || !acceptText(kClientId, segments[kClientId])) {
        return false;
    }
    clientId = segments[kClientId];
    if (!present(kTunnelType) || !acceptNumber(kTunnelType, segments[kTunnelType], tunnelType)) {
        return false;
    }
    if (!present(kTunnelId) || !acceptText(kTunnelId, segments[kTunnelId])) {
        return false;
    }
    tunnelId = segments[kTunnelId];
    if (!present(kServerPort) || !acceptNumber(kServerPort, segments[kServerPort], serverPort)) {
        return false;
    }
    // "/ws/tunnel/abc/1/t1/8080" yields six segments. Every earlier check passes, so this line
    // returns false with no log line and leaves clientPort as it was.
    return present(kClientPort) && acceptNumber(kClientPort, segments[kClientPort], clientPort);
}

void tunnelInitializeConfig() {}

} // namespace zul
