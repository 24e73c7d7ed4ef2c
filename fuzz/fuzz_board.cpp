// The whole board on any image: an ELF file as it is, anything else as the contents of
// flash (vector table first). Each runs a bounded slice of device time and must stop with
// an outcome, or be refused with a LoadError.
#include <cstring>
#include <vector>

#include "Board.h"
#include "MemFile.h"

namespace {

// A minimal ELF executable with one segment holding `code` at the start of flash.
std::vector<uint8_t> flashImage(const uint8_t* code, size_t size) {
    constexpr uint32_t kHeader = 52, kPhdr = 32;
    std::vector<uint8_t> f(kHeader + kPhdr);
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); };
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(f.data(), ident, sizeof ident);
    put16(16, 2);     // ET_EXEC
    put16(18, 40);    // EM_ARM
    put32(20, 1);     // EV_CURRENT
    put32(24, 0x08000001);
    put32(28, kHeader);
    put32(40, 0x05000000);  // EABI 5
    put16(40 + 4, kHeader);
    put16(42, kPhdr);
    put16(44, 1);
    put16(46, 40);
    const size_t n = std::min<size_t>(size, vboard::memmap::kFlashSize);
    const size_t ph = kHeader;
    put32(ph + 0, 1);  // PT_LOAD
    put32(ph + 4, kHeader + kPhdr);
    put32(ph + 8, vboard::memmap::kFlashBase);
    put32(ph + 12, vboard::memmap::kFlashBase);
    put32(ph + 16, static_cast<uint32_t>(n));
    put32(ph + 20, static_cast<uint32_t>(n == 0 ? 1 : n));
    put32(ph + 24, 5);  // R+X
    put32(ph + 28, 4);
    f.insert(f.end(), code, code + n);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // no image at all
    const bool elf = size >= 4 && std::memcmp(data, "\x7F" "ELF", 4) == 0;
    const std::vector<uint8_t> bytes = elf ? std::vector<uint8_t>(data, data + size) : flashImage(data, size);
    const MemFile file(bytes.data(), bytes.size());
    vboard::Board board;
    try {
        board.load(file.path());
    } catch (const vboard::LoadError&) {
        return 0;
    }
    vboard::RunOptions run;
    run.guard = 2 * vboard::kPicosPerMillisecond;
    (void)board.run(run);
    (void)board.screen();
    return 0;
}
