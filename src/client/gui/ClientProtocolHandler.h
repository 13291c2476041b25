// The product URL scheme's handler in the web engine. Registering the scheme
// must happen before the application object exists; the handler itself is
// not part of this build yet, so registration does nothing so far.
#pragma once

class ClientProtocolHandler {
public:
    static void inializeInstance() {}
};
