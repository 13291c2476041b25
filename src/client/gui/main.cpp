// Program entry. The desktop window, the native client and the sessions are
// not built yet: for now the program starts the runtime foundation, says
// what it is and what is missing, and ends.
#include "ZulUtils.h"

#include <unistd.h>

#include <iostream>

int main(int, char**) {
    std::cout << "Orvale Client " << zul::versionString() << " started with PID " << getpid() << std::endl;
    std::cout << "The desktop window is not part of this build yet; only the runtime foundation is."
              << std::endl;
    return 0;
}
