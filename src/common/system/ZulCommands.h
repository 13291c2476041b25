// Starting other programs. Every start goes through one launcher that checks
// the program's location, forks, wires the child's standard descriptors and
// executes the program from an argument vector; no shell is ever involved.
#pragma once

#include <string>

namespace zul {

// Starts argv[0] (an existing regular file in a permitted location) with
// the argument vector. True once the program has been executed: a child
// that could not execute it is collected and reported as a failure.
//   pid:       the child's process id (0 in exec-in-place mode or on failure)
//   stdinFd:   when given, becomes the child's standard input
//   outFd:     when given, becomes its standard output and readFd is that
//              descriptor; otherwise a pipe is made and readFd receives its
//              close-on-exec read end, which the caller closes
//   stderrToo: standard error goes to the output too; otherwise /dev/null
//   execInPlace: the calling process becomes the program; the call returns
//              only when it could not
//   uid:       above 0, the child runs as that user with its groups
bool executeCmdArgvInOut(std::string label, const char** argv, int& pid, int* stdinFd, int* outFd,
                         int& readFd, bool stderrToo, bool execInPlace, int uid);
bool executeCmdArgv(std::string label, const char** argv, int& pid, int& readFd, bool stderrToo);

// 1 + the number of blank-separated words of the text, at least 2.
int getArgCount(const char* text);
// A malloc'ed vector: a copy of program, the words of args, null. The words
// point into the copy of args returned through copy; the caller frees
// element 0, the vector and copy.
char** setArgs(const char* program, const char* args, char*& copy);

// Starts program with the words of args; its output arrives on readFd.
bool executeCmdBase(std::string label, std::string program, std::string args, int& pid, int& readFd,
                    bool stderrToo);
// Collects at most size bytes of the command's output within timeoutMs for
// the whole call, then kills and collects the command. True when at least
// one byte arrived; received is -1 when the command did not start.
bool retrieveCmdOutput(std::string label, std::string program, std::string args, char* buffer, int size,
                       int& received, bool& started, bool stderrToo, int timeoutMs = 16000);
// hasOutput in: whether zero bytes count as no output; out: whether any
// received byte is not zero.
bool checkCmdOutput(std::string label, std::string program, std::string args, bool& hasOutput, bool& started,
                    bool stderrToo);
bool executeCmd(std::string label, std::string program, std::string args, std::string& output,
                bool stderrToo);
bool encoderSupported(std::string label, std::string program, std::string args, bool& hasOutput,
                      bool& started);

// True when the real or the effective user id is 0.
bool isProcessElevated();

} // namespace zul
