/*
 * Packs and unpacks the 8-byte tunnel frame header one byte at a time in little-endian order, so
 * the bytes on the wire are the same whatever the host's byte order or struct padding.
 */
#include "common/tunnel/ZulTunnelPacket.h"

namespace zul {

namespace {

// Low byte first: 0x00000102 is written as 02 01 00 00.
void putLE32(unsigned char* out, uint32_t value) {
    out[0] = static_cast<unsigned char>(value);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = static_cast<unsigned char>(value >> 16);
    out[3] = static_cast<unsigned char>(value >> 24);
}

uint32_t getLE32(const unsigned char* in) {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

} // namespace

void TunnelPacketHeader::encode(void* out) const {
    auto* bytes = static_cast<unsigned char*>(out);
    putLE32(bytes, static_cast<uint32_t>(type));
    putLE32(bytes + 4, connectionId);
}

TunnelPacketHeader TunnelPacketHeader::decode(const void* in) {
    const auto* bytes = static_cast<const unsigned char*>(in);
    TunnelPacketHeader header;
    // The type travels as its 32-bit pattern and is cast back to signed, so -1 (FF FF FF FF on the
    // wire) decodes to -1 again.
    header.type = static_cast<int32_t>(getLE32(bytes));
    header.connectionId = getLE32(bytes + 4);
    return header;
}

} // namespace zul
