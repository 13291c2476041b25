// The frame of a port tunnel: every tunnel message is one binary WebSocket
// frame whose payload starts with this 8-byte header, both fields
// little-endian on the wire whatever the machine:
//   offset 0  type           signed 32-bit (TunnelPacketType)
//   offset 4  connection id  unsigned 32-bit
//   offset 8  payload        Data frames only: up to 1 MiB of the TCP stream
// The WebSocket frame length gives the payload length; there is no other
// framing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zul {

enum class TunnelPacketType : int32_t {
    Data = 0,  // payload bytes for the connection
    Open = 1,  // a new connection with this id; header only
    Close = 2, // the connection with this id is gone; header only
};

struct TunnelPacketHeader {
    static constexpr size_t kSize = 8;
    // The largest payload of a Data frame, and so the largest frame.
    static constexpr size_t kMaxPayload = 1024 * 1024;
    static constexpr size_t kMaxFrame = kSize + kMaxPayload;

    int32_t type = 0;
    uint32_t connectionId = 0;

    // Writes the 8 header bytes to out.
    void encode(void* out) const;
    // Reads the 8 header bytes at in (the caller checked that there are 8).
    static TunnelPacketHeader decode(const void* in);
};

} // namespace zul
