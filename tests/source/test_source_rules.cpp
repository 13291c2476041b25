// Rules the program's sources keep, checked over the whole tree: a catch
// block never swallows an exception without a word. Each block either does
// something (logs, returns, rethrows) or says in a comment why nothing is
// to be done.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef ORVALE_SOURCE_DIR
#error "ORVALE_SOURCE_DIR must name the program's source tree"
#endif

namespace {

// Only Code bytes can be the keyword or a bracket; Comment bytes count as blank between the parts
// of a catch, and inside a block any non-Code byte counts as saying something.
enum class Kind : char { Code, Comment, Literal };

// What each byte of a C++ text is: code, comment, or inside a string or
// character literal (raw strings included).
std::vector<Kind> classify(const std::string& text) {
    // Every byte starts as Code and is overwritten span by span; the newline that ends a line
    // comment stays Code.
    std::vector<Kind> kinds(text.size(), Kind::Code);
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        if (text.compare(i, 2, "//") == 0) {
            size_t end = text.find('\n', i);
            end = end == std::string::npos ? n : end;
            std::fill(kinds.begin() + i, kinds.begin() + end, Kind::Comment);
            i = end;
        } else if (text.compare(i, 2, "/*") == 0) {
            size_t end = text.find("*/", i + 2);
            // An unclosed block comment runs to the end of the text.
            end = end == std::string::npos ? n : end + 2;
            std::fill(kinds.begin() + i, kinds.begin() + end, Kind::Comment);
            i = end;
        } else if (text[i] == 'R' && i + 1 < n && text[i + 1] == '"' &&
                   (i == 0 ||
                    !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
            // A raw string starts at R and a quote not preceded by an identifier character, and
            // ends only at a closing parenthesis, the same delimiter and a quote: in the
            // InARawString case the delimiter is x, so the inner parenthesis and quote do not end
            // it.
            size_t open = text.find('(', i + 2);
            std::string close = ")" + text.substr(i + 2, open - (i + 2)) + "\"";
            size_t end = text.find(close, open);
            end = end == std::string::npos ? n : end + close.size();
            std::fill(kinds.begin() + i, kinds.begin() + end, Kind::Literal);
            i = end;
        } else if (text[i] == '"' ||
                   (text[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))) {
            // A quote after a digit is a digit separator, not a literal.
            const char quote = text[i];
            // Steps over each backslash and the byte after it, so an escaped quote stays inside; a
            // newline also ends the literal, so an unterminated one spoils only its own line.
            size_t j = i + 1;
            while (j < n && text[j] != quote && text[j] != '\n') {
                j += text[j] == '\\' ? 2 : 1;
            }
            // The span includes the closing quote; min keeps it inside the text when the scan ran
            // off the end.
            const size_t end = std::min(n, j + 1);
            std::fill(kinds.begin() + i, kinds.begin() + end, Kind::Literal);
            i = end;
        } else {
            ++i;
        }
    }
    return kinds;
}

// Used so that identifiers such as catcher or catch_all are not read as the keyword.
bool isWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The matching closing bracket of the one at `open`, looking at code only;
// npos when there is none.
size_t matching(const std::string& text, const std::vector<Kind>& kinds, size_t open, char opening,
                char closing) {
    // Depth counts from the bracket at open itself; brackets in comments and literals, such as the
    // brace in char c = '{', are ignored.
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        if (kinds[i] != Kind::Code) {
            continue;
        }
        if (text[i] == opening) {
            ++depth;
        } else if (text[i] == closing && --depth == 0) {
            return i;
        }
    }
    return std::string::npos;
}

size_t skipBlanks(const std::string& text, const std::vector<Kind>& kinds, size_t i) {
    // Comments count as blank, so a comment between the parenthesis and the brace neither stops
    // the search nor makes the block speak: the CommentBetween case is still silent.
    while (i < text.size() &&
           (kinds[i] == Kind::Comment || std::isspace(static_cast<unsigned char>(text[i])))) {
        ++i;
    }
    return i;
}

struct CatchScan {
    int blocks = 0;               // catch blocks found
    std::vector<int> silentLines; // lines of those with neither code nor comment
};

CatchScan scanCatchBlocks(const std::string& text) {
    CatchScan scan;
    const std::vector<Kind> kinds = classify(text);
    // Each occurrence is checked in turn, and the search resumes past its five letters.
    for (size_t at = text.find("catch"); at != std::string::npos; at = text.find("catch", at + 5)) {
        // Only a whole word in code counts, not one in a comment, a literal or a longer
        // identifier.
        if (kinds[at] != Kind::Code || (at > 0 && isWordChar(text[at - 1])) ||
            (at + 5 < text.size() && isWordChar(text[at + 5]))) {
            continue;
        }
        // Anything other than an opening parenthesis after the word means this is not a catch
        // block.
        size_t paren = skipBlanks(text, kinds, at + 5);
        if (paren >= text.size() || text[paren] != '(') {
            continue;
        }
        size_t parenEnd = matching(text, kinds, paren, '(', ')');
        if (parenEnd == std::string::npos) {
            continue;
        }
        size_t brace = skipBlanks(text, kinds, parenEnd + 1);
        if (brace >= text.size() || text[brace] != '{') {
            continue;
        }
        size_t braceEnd = matching(text, kinds, brace, '{', '}');
        if (braceEnd == std::string::npos) {
            continue;
        }
        // Counted only when both the parentheses and the braces close.
        ++scan.blocks;
        bool said = false;
        for (size_t i = brace + 1; i < braceEnd && !said; ++i) {
            // A comment, a literal or any non-space code byte makes the block speak; the loop
            // stops at the first such byte.
            said = kinds[i] != Kind::Code || !std::isspace(static_cast<unsigned char>(text[i]));
        }
        if (!said) {
            scan.silentLines.push_back(static_cast<int>(std::count(text.begin(), text.begin() + at, '\n')) +
                                       1);
        }
    }
    return scan;
}

TEST(SourceRules, TheCatchBlockScannerReadsCodeCommentsAndLiterals) {
    struct Case {
        const char* name;
        const char* text;
        int blocks;
        std::vector<int> silent;
    };
    const Case cases[] = {
        {"EmptyOnOneLine", "try { f(); } catch (...) {}", 1, {1}},
        {"EmptyOverLines", "try {\n f();\n} catch (const Poco::Exception&)\n{\n\n}\n", 1, {3}},
        {"Commented", "try { f(); } catch (...) {\n    // Closed either way.\n}", 1, {}},
        {"BlockComment", "try { f(); } catch (...) { /* gone */ }", 1, {}},
        {"Logs", "try { f(); } catch (const std::exception& e) { log(e.what()); }", 1, {}},
        {"NestedBraces", "try { f(); } catch (...) { if (x) { } }", 1, {}},
        {"CommentBetween", "try { f(); } catch (...) /* why */ {}", 1, {1}},
        {"InAString", "const char* s = \"catch (...) {}\"; char c = '{';", 0, {}},
        {"InARawString", "auto s = R\"x(catch (...) {} )\" )x\";", 0, {}},
        {"InAComment", "// catch (...) {}\n/* catch (...) {} */", 0, {}},
        {"OtherWords", "int catcher = 1; void catch_all() {}", 0, {}},
        {"DigitSeparator", "int n = 1'000; try { f(); } catch (...) {}", 1, {1}},
    };
    for (const Case& c : cases) {
        CatchScan scan = scanCatchBlocks(c.text);
        EXPECT_EQ(scan.blocks, c.blocks) << c.name;
        EXPECT_EQ(scan.silentLines, c.silent) << c.name;
    }
}

TEST(SourceRules, NoCatchBlockSwallowsSilently) {
    namespace fs = std::filesystem;
    // ORVALE_SOURCE_DIR comes from the build; the file refuses to compile without it.
    const fs::path root(ORVALE_SOURCE_DIR);
    ASSERT_TRUE(fs::is_directory(root)) << root;
    int files = 0;
    int blocks = 0;
    std::vector<std::string> silent;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        // Only regular files ending in .cpp, .h or .hpp are scanned.
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".hpp")) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        CatchScan scan = scanCatchBlocks(text.str());
        ++files;
        blocks += scan.blocks;
        for (int line : scan.silentLines) {
            // Each silent block is reported as its path relative to the tree and its line.
            silent.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(line));
        }
    }
    // The tree was read: the program handles exceptions in many places.
    EXPECT_GT(files, 100);
    EXPECT_GT(blocks, 100);
    std::string list;
    for (const std::string& place : silent) {
        list += "\n  " + place;
    }
    EXPECT_TRUE(silent.empty()) << "catch blocks with neither code nor a comment saying why:" << list;
}

} // namespace
