// The ELF loader on any bytes: it loads them or refuses them with a LoadError of one line.
#include <cstdlib>

#include "MemFile.h"
#include "core/ElfImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const MemFile file(data, size);
    try {
        const vboard::ElfImage img = vboard::ElfImage::load(file.path());
        // What a loaded image promises: segments inside flash or RAM, bytes within the memory size.
        for (const auto& s : img.segments())
            if (s.bytes.size() > s.memorySize) std::abort();
        if (img.flashUsed() > vboard::memmap::kFlashSize || img.ramUsed() > vboard::memmap::kRamSize) std::abort();
        for (const auto& s : img.symbols()) (void)img.symbolAt(s.address);
    } catch (const vboard::LoadError& e) {
        for (const char* p = e.what(); *p; ++p)
            if (*p == '\n') std::abort();
    }
    return 0;
}
