/*
 * Turns the call stack at a store into a small number, and a stored chain back into words. Both
 * add overloads flatten the sender into key_, one scratch vector reused by each lookup, and lookUp
 * returns the number that key already has or appends a new Sender. describeSender goes the other
 * way, asking functionName to name the addresses of a chain.
 */
#include "record/Senders.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>

namespace vboard {

Sender Sender::capture(uint32_t pc, const CallStack* calls) {
    Sender s;
    s.pc = pc;
    if (!calls) return s;
    s.frames.reserve(calls->depth());
    for (unsigned i = 0; i < calls->depth(); ++i) {
        const CallStack::Frame& f = calls->frame(i);
        s.frames.push_back({f.site, f.entry, f.exception});
    }
    s.deeper = calls->deeper();
    return s;
}

size_t SenderTable::KeyHash::operator()(const std::vector<uint32_t>& key) const {
    uint64_t h = 0xCBF29CE484222325ULL;
    // Xor before multiply makes word order count, so swapping site and entry gives another hash.
    for (const uint32_t v : key) h = (h ^ v) * 0x100000001B3ULL;
    return static_cast<size_t>(h ^ (h >> 29));
}

// key_: pc, deeper, then site, entry and exception of each of `count` frames.
template <typename FrameAt>
void SenderTable::makeKey(uint32_t pc, uint32_t deeper, size_t count, FrameAt frameAt) {
    // clear() keeps the capacity. Two frames make 2 + 3 * 2 = 8 words, so chains of different
    // depth never compare equal.
    key_.clear();
    key_.push_back(pc);
    key_.push_back(deeper);
    for (size_t i = 0; i < count; ++i) {
        const auto& f = frameAt(i);
        key_.push_back(f.site);
        key_.push_back(f.entry);
        key_.push_back(static_cast<uint32_t>(f.exception));
    }
}

template <typename Make>
uint32_t SenderTable::lookUp(Make make) {
    const auto it = index_.find(key_);
    if (it != index_.end()) return it->second;
    // Taken before the push, so the first sender gets 1 and sits at list_[0], as find() expects.
    // The push may move the list, so a pointer from find() holds only until the next new sender.
    const auto id = static_cast<uint32_t>(list_.size() + 1);
    list_.push_back(make());
    index_.emplace(key_, id);
    return id;
}

uint32_t SenderTable::add(const Sender& s) {
    makeKey(s.pc, s.deeper, s.frames.size(), [&](size_t i) -> const auto& { return s.frames[i]; });
    return lookUp([&] { return s; });
}

uint32_t SenderTable::add(uint32_t pc, const CallStack* calls) {
    // Without a call stack the key is just {pc, 0}, the same as for the Sender that capture()
    // returns then, so both overloads agree on the number.
    makeKey(pc, calls ? calls->deeper() : 0, calls ? calls->depth() : 0,
            [&](size_t i) -> const auto& { return calls->frame(static_cast<unsigned>(i)); });
    return lookUp([&] { return Sender::capture(pc, calls); });
}

std::string functionName(const ElfImage* image, uint32_t addr) {
    // Bit 0 of a Thumb code address marks the instruction set and is not part of the location:
    // 0x08000401 is looked up as 0x08000400.
    const auto sym = image ? image->symbolAt(addr & ~1U) : std::nullopt;
    if (!sym) return fmt::format("0x{:08X}", addr & ~1U);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(sym->name.c_str(), nullptr, nullptr, &status),
                                               std::free);
    if (status != 0 || !out) return sym->name;
    // "(anonymous namespace)::sendFramed(unsigned char, unsigned char)" -> "sendFramed"
    std::string name = out.get();
    int depth = 0;
    // Scanning back from the end finds the bracket that opens the parameter list, even with nested
    // ones: "f(void (*)(int)) const" becomes "f".
    for (size_t i = name.size(); i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) {
            name.resize(i);
            break;
        }
    }
    const std::string anon = "(anonymous namespace)::";
    for (size_t at; (at = name.find(anon)) != std::string::npos;) name.erase(at, anon.size());
    return name;
}

std::string describeSender(const Sender& s, const ElfImage* image) {
    const auto name = [image](uint32_t a) { return functionName(image, a); };
    std::string out = name(s.frames.empty() ? s.pc : s.frames.front().site);
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const Sender::Frame& f = s.frames[i];
        // Where this level was when it went deeper: the next frame's site, or the store.
        const bool last = i + 1 == s.frames.size();
        // With frames missing in between, where the last held frame went on is unknown; 0 leaves
        // out its "⇢" part.
        const uint32_t at = last ? (s.deeper ? 0 : s.pc) : s.frames[i + 1].site;
        const std::string entered = name(f.entry);
        out += f.exception ? fmt::format(" ↯ {} {}", f.exception, entered) : " → " + entered;
        if (at) {
            const std::string there = name(at);
            if (there != entered) out += " ⇢ " + there;
        }
    }
    if (s.deeper) out += fmt::format(" → …{} more… → {}", s.deeper, name(s.pc));
    return out;
}

}  // namespace vboard
