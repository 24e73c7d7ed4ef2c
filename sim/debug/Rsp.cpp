#include "debug/Rsp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vboard::debug {

namespace {
// Also the longest writeAll() waits for room in a full socket buffer.
constexpr int kAckTimeoutMs = 5000;
// Counts repeats after the first try, so a frame goes out at most six times.
constexpr int kResends = 5;

// Returns -1 for anything that is not a hex digit, which the checksum test relies on to reject a
// malformed trailer.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Rsp::Rsp(int fd, size_t maxPacket) : fd_(fd), max_(maxPacket) {}

uint8_t Rsp::checksum(std::string_view bytes) {
    uint8_t sum = 0;
    // The sum wraps modulo 256: "OK" is 0x4f + 0x4b = 0x9a. Going through uint8_t keeps bytes
    // above 0x7f from being added as negative numbers.
    for (char c : bytes) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

std::string Rsp::hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Unsigned, because a negative char would index before the digit table. 0xf3 gives f, then
        // 3.
        const auto b = static_cast<uint8_t>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool Rsp::receive() {
    // Bytes left from the last read wait behind a packet not yet taken: nothing more is
    // read until they are parsed.
    if (inAt_ == inEnd_ && !foreign_) {
        ssize_t n;
        do n = ::recv(fd_, in_.data(), in_.size(), MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        if (n > 0) {
            inAt_ = 0;
            inEnd_ = static_cast<size_t>(n);
        }
    }
    parse();
    // A peer that sent its last bytes and went is gone now, not at the next read.
    return !foreign_ && !hungUp();
}

bool Rsp::hungUp() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

size_t Rsp::buffered() const {
    size_t n = inEnd_ - inAt_ + data_.size();
    for (const RspEvent& e : events_) n += e.data.size();
    return n;
}

bool Rsp::next(RspEvent& event) {
    if (events_.empty()) return false;
    event = std::move(events_.front());
    events_.pop_front();
    if (event.kind != RspEvent::Kind::Interrupt) --packetsWaiting_;
    parse();  // what the packet held back
    return true;
}

void Rsp::push(RspEvent::Kind kind, std::string data) {
    if (kind != RspEvent::Kind::Interrupt)
        ++packetsWaiting_;
    else if (!events_.empty() && events_.back().kind == kind)
        return;  // one Ctrl-C or many: the same halt
    events_.push_back({kind, std::move(data)});
}

void Rsp::startPacket() {
    state_ = State::Data;
    data_.clear();
    framed_ = 0;
    sum_ = 0;
    tooLong_ = false;
}

void Rsp::parse() {
    if (!started_ && inAt_ < inEnd_) {
        const char c = in_[inAt_];
        started_ = c == '+' || c == '-' || c == '$' || c == '\x03';
        foreign_ = !started_;
    }
    if (foreign_) return;
    for (; inAt_ < inEnd_; ++inAt_) {
        const char c = in_[inAt_];
        switch (state_) {
            case State::Idle:
                if (c == '$') {
                    if (packetsWaiting_ > 0) return;  // taken first, then this one
                    startPacket();
                } else if (c == '\x03') {
                    push(RspEvent::Kind::Interrupt);
                } else if (c == '+') {
                    acked_ = true;
                } else if (c == '-') {
                    nacked_ = true;
                }
                // Anything else between packets is line noise.
                break;
            case State::Data:
            case State::Escape:
                if (c == '#' && state_ == State::Data) {
                    state_ = State::Sum1;
                    break;
                }
                if (c == '$' && state_ == State::Data) {
                    // Never inside a packet: the start of a new one, the rest was noise.
                    startPacket();
                    break;
                }
                sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
                if (++framed_ > max_ && !tooLong_) {
                    tooLong_ = true;  // keep scanning for the end, keep nothing
                    data_.clear();
                }
                if (state_ == State::Escape) {
                    if (!tooLong_) data_ += static_cast<char>(c ^ 0x20);
                    state_ = State::Data;
                } else if (c == '}') {
                    state_ = State::Escape;
                } else if (!tooLong_) {
                    data_ += c;
                }
                break;
            case State::Sum1:
                sumHigh_ = hexDigit(c);
                state_ = State::Sum2;
                break;
            case State::Sum2: {
                const int low = hexDigit(c);
                state_ = State::Idle;
                if (tooLong_) {
                    // Resending would not make it shorter: take it, and say so.
                    if (!noAck_) writeAll("+");
                    push(RspEvent::Kind::TooLong);
                    break;
                }
                const bool good = sumHigh_ >= 0 && low >= 0 && sum_ == (sumHigh_ << 4 | low);
                if (!noAck_) writeAll(good ? "+" : "-");
                if (good) push(RspEvent::Kind::Packet, std::move(data_));
                data_.clear();
                break;
            }
        }
    }
}

bool Rsp::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        // send() may take only part of the bytes, so the loop goes on with the rest.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, kAckTimeoutMs) <= 0) return false;
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string Rsp::frame(std::string_view payload) {
    std::string frame = "$";
    for (char c : payload) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            frame += '}';
            frame += static_cast<char>(c ^ 0x20);
        } else {
            frame += c;
        }
    }
    const uint8_t sum = checksum(std::string_view(frame).substr(1));
    frame += '#';
    frame += hex(std::string(1, static_cast<char>(sum)));
    return frame;
}

bool Rsp::post(std::string_view payload) { return writeAll(frame(payload)); }

bool Rsp::send(std::string_view payload) {
    const std::string framed = frame(payload);
    for (int attempt = 0; attempt <= kResends; ++attempt) {
        if (!writeAll(framed)) return false;
        if (noAck_) return true;
        const int verdict = waitAck();
        if (verdict != 0) return verdict > 0;
    }
    return false;
}

// The peer's verdict on what was just sent: 1 `+`, 0 `-`, -1 gone or silent. Packets
// arriving meanwhile are kept; a peer that sends another packet before acknowledging
// this one has its acknowledgement behind that packet, unread: as good as silent.
int Rsp::waitAck() {
    acked_ = nacked_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAckTimeoutMs);
    for (;;) {
        if (acked_ || nacked_) {
            const bool ack = acked_;
            acked_ = nacked_ = false;
            return ack ? 1 : 0;
        }
        if (inAt_ < inEnd_) return -1;  // held behind a packet not yet taken
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
        if (!receive() && !acked_ && !nacked_) return -1;
    }
}

bool Rsp::sendConsole(std::string_view text) {
    // Two hex digits a byte, and the `O`.
    const size_t piece = std::max<size_t>(max_ / 2, 2) - 1;
    for (size_t at = 0; at < text.size(); at += piece)
        if (!send("O" + hex(text.substr(at, piece)))) return false;
    return true;
}

}  // namespace vboard::debug
