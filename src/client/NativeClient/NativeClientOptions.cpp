#include "client/NativeClient/NativeClientOptions.h"

#include "common/config/ClientConfig.h"
#include "common/core/ZulUtils.h"
#include "common/system/ZulSystemInfo.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionException.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <unordered_map>
#include <utility>
#include <vector>

#ifndef ORVALE_BUILD_ID
#define ORVALE_BUILD_ID "00000000"
#endif

namespace zul {

std::string s_optServerUri;
bool s_optServerUriSet;
std::string s_optUser;
bool s_optUserSet;
std::string s_optPassword;
bool s_optPasswordSet;
bool s_optKiosk;
bool s_optKioskSet;
std::string s_optProfile;
bool s_optProfileSet;
std::string s_optEncodingSpec;
bool s_optEncodingSpecSet;
std::string s_optLogLevel;
bool s_optLogLevelSet;
std::string s_optLogFile;
std::string s_optRenderMode;
bool s_optRenderModeSet;
bool s_optIgnoreSSLError;
bool s_optIgnoreSSLErrorSet;
bool s_optNativeDecoding;
bool s_optNativeDecodingSet;
bool s_optHwColorConversion;
bool s_optHwColorConversionSet;
bool s_optParallelDecoding;
bool s_optParallelDecodingSet;
bool s_optDoubleBuffering;
bool s_optDoubleBufferingSet;
std::string _cmdLineOptionDebugCompTags;
bool _cmdLineOptionDebugCompTagsIsSet;
std::string _cmdLineOptionTraceCompTags;
bool _cmdLineOptionTraceCompTagsIsSet;
bool s_optWriteConfig;
bool s_optWriteFullConfig;
std::string s_configFileName;
bool s_runOpenGLTest;

} // namespace zul

namespace {

// Runs the start values in before main, after the values above exist (they
// are defined earlier in this unit).
const bool s_staticsInitialized = [] {
    initNativeClientStatics();
    return true;
}();

// The program version without the build texts that versionString may add.
std::string baseVersion() {
    std::string version = zul::versionString();
    return version.substr(0, version.find(' '));
}

[[noreturn]] void abortDuplicate(const char* what) {
    std::cerr << "Aborting.  Only one " << what << " argument is allowed at a time" << std::endl;
    std::exit(zul::kExitDuplicateArgument);
}

// Finds many words in a text in one pass (Aho-Corasick): a trie of the
// words, each node with the node of its longest proper suffix that is in
// the trie. The cost grows with the words' total length plus the text's,
// whatever the words are; a link may carry thousands of items.
class WordFinder {
public:
    explicit WordFinder(const std::vector<std::string>& words) {
        m_nodes.emplace_back();
        for (const std::string& word : words) {
            size_t node = 0;
            for (unsigned char c : word) {
                size_t next = child(node, c);
                if (next == 0) {
                    next = m_nodes.size();
                    m_edges[edgeKey(node, c)] = next;
                    m_nodes.emplace_back();
                    m_nodes[next].depth = m_nodes[node].depth + 1;
                }
                node = next;
            }
            m_nodes[node].longest = m_nodes[node].depth;
        }
        // Breadth first, so that each suffix node is complete before it is
        // used. The edges are walked by node from a list of each node's
        // children.
        std::vector<std::vector<std::pair<unsigned char, size_t>>> children(m_nodes.size());
        for (const auto& edge : m_edges) {
            children[edge.first >> 8].emplace_back(static_cast<unsigned char>(edge.first & 0xff),
                                                   edge.second);
        }
        std::vector<size_t> queue{0};
        for (size_t at = 0; at < queue.size(); ++at) {
            const size_t node = queue[at];
            for (const auto& edge : children[node]) {
                const size_t next = edge.second;
                if (node != 0) {
                    m_nodes[next].suffix = step(m_nodes[node].suffix, edge.first);
                }
                m_nodes[next].longest =
                    std::max(m_nodes[next].longest, m_nodes[m_nodes[next].suffix].longest);
                queue.push_back(next);
            }
        }
    }

    // For each position of the text where a word ends, the length of the
    // longest word ending there (shorter ones lie inside it); 0 elsewhere.
    std::vector<size_t> longestEndingAt(const std::string& text) const {
        std::vector<size_t> lengths(text.size(), 0);
        size_t node = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            node = step(node, static_cast<unsigned char>(text[i]));
            lengths[i] = m_nodes[node].longest;
        }
        return lengths;
    }

private:
    struct Node {
        size_t suffix = 0;  // the node of the longest proper suffix in the trie
        size_t depth = 0;   // the length of the node's text
        size_t longest = 0; // the longest word that ends the node's text
    };

    static uint64_t edgeKey(size_t node, unsigned char c) { return (static_cast<uint64_t>(node) << 8) | c; }

    size_t child(size_t node, unsigned char c) const {
        auto edge = m_edges.find(edgeKey(node, c));
        return edge == m_edges.end() ? 0 : edge->second;
    }

    size_t step(size_t node, unsigned char c) const {
        for (;;) {
            const size_t next = child(node, c);
            if (next != 0 || node == 0) {
                return next;
            }
            node = m_nodes[node].suffix;
        }
    }

    std::vector<Node> m_nodes; // the root first
    std::unordered_map<uint64_t, size_t> m_edges;
};

// The message of an exception about an address, with the address's secrets
// (its user information and the values of its query items: as written, with
// "+" read as a blank, and decoded) put out of sight: the parser quotes the
// piece it could not read, and that piece may be a password. Every place of
// the message where a secret occurs is found in the message as it came, and
// each run of overlapping places becomes one "-----"; so the masks written
// are never searched again, and the result grows with the message at most
// fivefold.
std::string maskedMessage(const std::string& message, const std::string& address) {
    std::vector<std::string> secrets;
    size_t authority = address.find("://");
    size_t start = authority == std::string::npos ? 0 : authority + 3;
    size_t end = address.find_first_of("/?#", start);
    size_t at = address.rfind('@', end);
    if (at != std::string::npos && at >= start && (end == std::string::npos || at < end)) {
        secrets.push_back(address.substr(start, at - start));
    }
    size_t query = address.find('?');
    if (query != std::string::npos) {
        std::string items = address.substr(query + 1, address.find('#', query) - query - 1);
        size_t item = 0;
        while (item <= items.size()) {
            size_t itemEnd = std::min(items.find('&', item), items.size());
            size_t equals = items.find('=', item);
            if (equals < itemEnd) {
                secrets.push_back(items.substr(equals + 1, itemEnd - equals - 1));
            }
            item = itemEnd + 1;
        }
    }
    std::vector<std::string> forms;
    for (const std::string& secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        forms.push_back(secret);
        // The query's reader turns "+" into a blank before it decodes, and
        // quotes that text when the decoding fails.
        std::string blanks = secret;
        std::replace(blanks.begin(), blanks.end(), '+', ' ');
        forms.push_back(blanks);
        std::string decoded;
        try {
            Poco::URI::decode(secret, decoded, true);
            forms.push_back(decoded);
        } catch (const Poco::Exception&) {
            // The text is no valid encoding: the forms above are what a
            // message can quote.
        }
    }
    forms.erase(std::remove(forms.begin(), forms.end(), std::string()), forms.end());
    if (forms.empty()) {
        return message;
    }
    // reach[i]: the furthest end of a secret found starting at i (0: none).
    std::vector<size_t> reach(message.size(), 0);
    const std::vector<size_t> lengths = WordFinder(forms).longestEndingAt(message);
    for (size_t i = 0; i < lengths.size(); ++i) {
        if (lengths[i] > 0) {
            size_t first = i + 1 - lengths[i];
            reach[first] = std::max(reach[first], i + 1);
        }
    }
    std::string masked;
    masked.reserve(message.size());
    size_t hiddenUntil = 0;
    for (size_t i = 0; i < message.size(); ++i) {
        if (reach[i] > i) {
            // A place that only touches the one before is a place of its
            // own, with a mask of its own.
            if (i >= hiddenUntil) {
                masked += "-----";
            }
            hiddenUntil = std::max(hiddenUntil, reach[i]);
        }
        if (i >= hiddenUntil) {
            masked += message[i];
        }
    }
    return masked;
}

} // namespace

void initNativeClientStatics() {
    using namespace zul;
    s_optServerUri.clear();
    s_optServerUriSet = false;
    s_optUser.clear();
    s_optUserSet = false;
    s_optPassword.clear();
    s_optPasswordSet = false;
    s_optKiosk = false;
    s_optKioskSet = false;
    s_optProfile = "BASE";
    s_optProfileSet = false;
    s_optEncodingSpec = "0,0,8";
    s_optEncodingSpecSet = false;
    s_optLogLevel = "information";
    s_optLogLevelSet = false;
    s_optLogFile.clear();
    s_optRenderMode = "normal";
    s_optRenderModeSet = false;
    s_optIgnoreSSLError = false;
    s_optIgnoreSSLErrorSet = false;
    s_optNativeDecoding = true;
    s_optNativeDecodingSet = false;
    s_optHwColorConversion = true;
    s_optHwColorConversionSet = false;
    s_optParallelDecoding = true;
    s_optParallelDecodingSet = false;
    s_optDoubleBuffering = true;
    s_optDoubleBufferingSet = false;
    _cmdLineOptionDebugCompTags.clear();
    _cmdLineOptionDebugCompTagsIsSet = false;
    _cmdLineOptionTraceCompTags.clear();
    _cmdLineOptionTraceCompTagsIsSet = false;
    s_optWriteConfig = false;
    s_optWriteFullConfig = false;
    s_configFileName.clear();
    s_runOpenGLTest = false;
}

DummyPocoApp::DummyPocoApp() = default;
DummyPocoApp::~DummyPocoApp() = default;

void DummyPocoApp::initialize(Poco::Util::Application& self) {
    Poco::Util::Application::initialize(self);
}

void DummyPocoApp::uninitialize() {
    Poco::Util::Application::uninitialize();
}

void DummyPocoApp::processArguments(const std::vector<std::string>& arguments) {
    init(arguments);
    run();
}

void DummyPocoApp::defineOptions(Poco::Util::OptionSet& options) {
    using Poco::Util::Option;
    m_helpRequested = false;
    m_versionRequested = false;
    m_extendedVersionRequested = false;
    auto add = [&options](const char* name, const char* shortName, const char* help, const char* argument,
                          bool argumentRequired) {
        Option option(name, shortName, help, false);
        option.repeatable(false);
        if (argument != nullptr) {
            option.argument(argument, argumentRequired);
        }
        options.addOption(option);
    };
    add("help", "h", "Display help information on command line arguments", nullptr, false);
    add("version", "v", "Display the version number", nullptr, false);
    add("version-ext", "V", "Display extended version information", nullptr, false);
    add("logLevel", "l",
        "Set the log level (ex: trace, debug, information, notice, warning, error, critical, none)", "level",
        true);
    add("logFile", "f", "Set the name of the log file", "filename", true);
    add("server", "s", "Set the URI to connect to", "uri", true);
    add("user", "u", "Set the username for server authentication", "username", true);
    add("kiosk", "k", "Run in kiosk mode", nullptr, false);
    add("password", "p", "Set the password for server authentication", "password", true);
    add("profile", "P", "Use specified video profile for the server stream", "base|main|high", true);
    add("ignoreSSLError", "i", "Ignore SSL certificate errors", "true|false", false);
    add("runOpenGLTest", "o", "Run a quick test to check OpenGL setup", nullptr, false);
    add("runDecoderTest", "d", "Test performance of registered encoders-", "iterations", false);
    add("nativeDecodingEnabled", "n", "Use native client decoding", "true|false", false);
    add("hwColorConversion", "H", "Use gpu for color format conversion", "true|false", false);
    add("parallelDecoding", "", "Parallelize decoding", "true|false", false);
    add("useDoubleBuffering", "", "Use swap buffer for decoding", "true|false", false);
    add("openGLRenderMode", "", "Defines if and how the stream is rendered", "normal|quads|off", true);
    add("components-debug", "", "Generate debugging information for specific features (internal only)",
        "Component(s)", true);
    add("components-trace", "", "Generate trace information for specific features (internal only)",
        "Component(s)", true);
    add("writeConfig", "w", "Write configuration file", "filename", false);
    add("writeFullConfig", "W", "Write complete configuration file", "filename", false);
}

void DummyPocoApp::handleOption(const std::string& name, const std::string& value) {
    using namespace zul;
    if (name == "help") {
        m_helpRequested = true;
    } else if (name == "version") {
        m_versionRequested = true;
    } else if (name == "version-ext") {
        m_extendedVersionRequested = true;
    } else if (name == "logLevel") {
        s_optLogLevel = value;
        s_optLogLevelSet = true;
    } else if (name == "logFile") {
        s_optLogFile = value;
    } else if (name == "server") {
        try {
            setServerUri(*this, value);
        } catch (const Poco::SyntaxException& e) {
            // Reported like the command line's other errors.
            throw Poco::Util::InvalidArgumentException(maskedMessage(e.displayText(), value));
        }
    } else if (name == "user") {
        if (s_optUserSet) {
            abortDuplicate("username");
        }
        s_optUser = value;
        s_optUserSet = true;
    } else if (name == "kiosk") {
        s_optKiosk = true;
        s_optKioskSet = true;
    } else if (name == "password") {
        if (s_optPasswordSet) {
            abortDuplicate("password");
        }
        s_optPassword = value;
        s_optPasswordSet = true;
    } else if (name == "profile") {
        s_optProfile = value;
        s_optProfileSet = true;
    } else if (name == "ignoreSSLError") {
        s_optIgnoreSSLError = strToBool(value, true);
        s_optIgnoreSSLErrorSet = true;
    } else if (name == "runOpenGLTest") {
        s_runOpenGLTest = true;
    } else if (name == "nativeDecodingEnabled") {
        s_optNativeDecoding = strToBool(value, true);
        s_optNativeDecodingSet = true;
    } else if (name == "hwColorConversion") {
        s_optHwColorConversion = strToBool(value, true);
        s_optHwColorConversionSet = true;
    } else if (name == "parallelDecoding") {
        s_optParallelDecoding = strToBool(value, true);
        s_optParallelDecodingSet = true;
    } else if (name == "useDoubleBuffering") {
        s_optDoubleBuffering = strToBool(value, true);
        s_optDoubleBufferingSet = true;
    } else if (name == "openGLRenderMode") {
        s_optRenderMode = value;
        s_optRenderModeSet = true;
    } else if (name == "components-debug") {
        _cmdLineOptionDebugCompTags = value;
        _cmdLineOptionDebugCompTagsIsSet = true;
    } else if (name == "components-trace") {
        _cmdLineOptionTraceCompTags = value;
        _cmdLineOptionTraceCompTagsIsSet = true;
    } else if (name == "writeConfig") {
        s_optWriteConfig = true;
        s_configFileName = value;
    } else if (name == "writeFullConfig") {
        s_optWriteFullConfig = true;
        if (!value.empty()) {
            s_configFileName = value;
        }
    } else if (name == "OpenGLTestCF") {
        s_runOpenGLColorFormat = value;
    } else if (name == "setEncodingSpec") {
        s_optEncodingSpec = value;
        s_optEncodingSpecSet = true;
    } else if (name == "vhProxy") {
        // Accepted from links; nothing in the client reads it.
    } else {
        // runDecoderTest too: listed in the help, but not part of this client.
        std::cerr << "Ignoring unrecognized '" << name << "' argument." << std::endl;
    }
}

int DummyPocoApp::main(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return 0;
    }
    try {
        setServerUri(*this, arguments.front());
    } catch (const Poco::SyntaxException& e) {
        // The start-up goes on without an address.
        std::cerr << "Caught exception: '" << maskedMessage(e.displayText(), arguments.front()) << "'"
                  << std::endl;
    }
    return 0;
}

void setServerUri(DummyPocoApp& app, const std::string& uri) {
    using namespace zul;
    if (s_optServerUriSet) {
        abortDuplicate("server URI");
    }
    Poco::URI parsed(uri);
    if (parsed.getScheme() != "qwk") {
        s_optServerUri = uri;
        s_optServerUriSet = true;
        return;
    }
    bool secure = true;
    for (const auto& item : parsed.getQueryParameters()) {
        const std::string& name = item.first;
        if (name == "secure") {
            std::string value = Poco::toLower(item.second);
            if (value != "true" && value != "false") {
                std::cerr << "Aborting.  URI's 'secure' argument must be 'true' or 'false'." << std::endl;
                std::exit(kExitDuplicateArgument);
            }
            secure = value == "true";
        } else if (name == "password" || name == "logFile" || name == "writeConfig" ||
                   name == "writeFullConfig" || name == "ignoreSSLError") {
            // A link can come from any page or document: it may not carry a
            // secret on a command line, redirect files, or switch off
            // certificate checks.
            std::cerr << "Setting '" << name << "' with the URI is not currently supported.  Ignoring."
                      << std::endl;
        } else if (name == "server") {
            // The link is the server address already.
            abortDuplicate("server URI");
        } else {
            app.handleOption(name, item.second);
        }
    }
    Poco::URI address(parsed);
    address.setScheme(secure ? "https" : "http");
    address.setQuery("");
    std::string text = address.toString();
    if (text == "https:" || text == "http:") {
        text += "//";
    }
    s_optServerUri = text;
    s_optServerUriSet = true;
}

void printHelp(DummyPocoApp& app) {
    std::cout << app.commandName() << " (x64), version " << baseVersion() << "-" << ORVALE_BUILD_ID << "\n"
              << std::endl;
    Poco::Util::HelpFormatter formatter(app.options());
    formatter.setCommand(app.commandName());
    formatter.setUsage("[OPTIONS] [URI]");
    formatter.setWidth(120);
    formatter.setUnixStyle(true);
    formatter.format(std::cout);
    std::cout.flush();
}

void printVersion(bool extended) {
    const std::string version = baseVersion() + ".0";
    if (!extended) {
        std::cout << version << std::endl;
        return;
    }
    std::cout << "Version: " << version << ", build on '" << zul::getBuildPlatform() << "'" << std::endl;
    std::cout << "OS: " << zul::getOSPlatform() << std::endl;
}
