// The framing of GDB's remote serial protocol on one connection: `$data#cs` packets with
// a two-digit checksum, `+`/`-` acknowledgements (until no-ack mode), `}` escapes in
// binary data, and the lone 0x03 byte a client sends to interrupt a running target.
// Replies are escaped on the way out; run-length encoding is never sent.
//
// Input is parsed as it is read, and reading stops while a packet waits to be taken: the
// connection holds at most one read's worth of bytes and one packet (of at most the
// packet size), whatever the peer sends. A peer whose first byte is none a GDB client
// starts with (`+`, `-`, `$`, 0x03) is foreign: an HTTP request, telnet. Nothing it sent
// is parsed.
#pragma once

#include <array>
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

    // Reads what the socket has without blocking, up to the next whole packet. False when
    // the peer has gone (its last packets may still be waiting) or is foreign.
    bool receive();
    // The next complete event from what was received, if any.
    bool next(RspEvent& event);
    // Events already received (also while a send waited for its acknowledgement).
    bool pending() const { return !events_.empty(); }
    // The peer has closed or reset its end, though what it sent before may be unread.
    bool hungUp() const;
    // The peer's first byte was a protocol byte; until it comes, nothing is known.
    bool started() const { return started_; }
    bool foreign() const { return foreign_; }
    // What a foreign peer sent first, as far as one read took it.
    std::string_view opening() const { return {in_.data() + inAt_, inEnd_ - inAt_}; }
    // Bytes held for the connection: read and not yet parsed, the packet being parsed,
    // the packets waiting to be taken.
    size_t buffered() const;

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
    static constexpr size_t kChunk = 4096;

    static std::string frame(std::string_view payload);
    // Parses what was read, up to the start of a packet while another one waits.
    void parse();
    void startPacket();
    void push(RspEvent::Kind kind, std::string data = {});
    bool writeAll(std::string_view bytes);
    int waitAck();

    int fd_;
    size_t max_;
    bool noAck_ = false;
    bool started_ = false, foreign_ = false;
    std::array<char, kChunk> in_{};  // read, not yet parsed: [inAt_, inEnd_)
    size_t inAt_ = 0, inEnd_ = 0;
    std::deque<RspEvent> events_;
    size_t packetsWaiting_ = 0;       // Packet and TooLong events in events_
    // The packet being parsed.
    enum class State { Idle, Data, Escape, Sum1, Sum2 } state_ = State::Idle;
    std::string data_;                // unescaped
    size_t framed_ = 0;               // its length as framed
    uint8_t sum_ = 0;                 // of the framed bytes
    bool tooLong_ = false;
    int sumHigh_ = 0;
    bool acked_ = false, nacked_ = false;  // since the last send
};

}  // namespace vboard::debug
