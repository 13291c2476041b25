// Program entry. The desktop window, the native client and the sessions are
// not built yet: for now the program says what it is and what is missing,
// and ends.
#include "common/core/ZulUtils.h"

#include <unistd.h>

#include <iostream>

int main(int, char**) {
    std::cout << "Orvale Client " << zul::versionString() << " started with PID " << getpid() << std::endl;
    std::cout << "The desktop window and the server connection are not part of this build yet; "
                 "only the foundation, configuration and video decoding libraries are."
              << std::endl;
    return 0;
}
