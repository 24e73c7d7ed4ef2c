// The framing of GDB's remote serial protocol on one connection: `$data#cs` packets with
// a two-digit checksum, `+`/`-` acknowledgements (until no-ack mode), `}` escapes in
// binary data, and the lone 0x03 byte a client sends to interrupt a running target.
// Replies are escaped on the way out; run-length encoding is never sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace vboard::debug {

struct RspEvent {
    enum class Kind {
        Packet,       // `data` holds the unescaped payload; it was acknowledged
        Interrupt,    // Ctrl-C
        TooLong,      // a packet over the size limit, acknowledged and dropped
    };
    Kind kind;
    std::string data;
};

class Rsp {
public:
    // `fd` is a connected socket the caller owns; packets longer than `maxPacket` bytes
    // (as framed, escapes included) are dropped.
    Rsp(int fd, size_t maxPacket);

    // Reads what the socket has without blocking. False when the peer has gone.
    bool receive();
    // The next complete event from what was received, if any.
    bool next(RspEvent& event);
    // Events already received (also while a send waited for its acknowledgement).
    bool pending() const { return !events_.empty(); }

    // Sends one packet and, in ack mode, waits for its `+` (resending on `-`). False when
    // the peer has gone or never acknowledges.
    bool send(std::string_view payload);
    // Sends one packet without waiting for its acknowledgement.
    bool post(std::string_view payload);
    // Console output for the client, in `O` packets that keep within the packet size.
    bool sendConsole(std::string_view text);

    void setNoAck(bool on) { noAck_ = on; }
    bool noAck() const { return noAck_; }

    static std::string hex(std::string_view bytes);
    static uint8_t checksum(std::string_view bytes);

private:
    static std::string frame(std::string_view payload);
    void parse();
    bool writeAll(std::string_view bytes);
    int waitAck();

    int fd_;
    size_t max_;
    bool noAck_ = false;
    std::string in_;                  // received, not yet parsed
    std::deque<RspEvent> events_;
    // The packet being parsed.
    enum class State { Idle, Data, Escape, Sum1, Sum2 } state_ = State::Idle;
    std::string raw_;                 // as framed, for the checksum
    std::string data_;                // unescaped
    bool tooLong_ = false;
    int sumHigh_ = 0;
    int pendingAcks_ = 0, pendingNacks_ = 0;
};

}  // namespace vboard::debug
