/*
 * Turns a list of peripheral models into one XML document in CMSIS-SVD form, written straight to a
 * stream. Models with a register table are picked out and put in address order; the device header
 * with its CPU facts comes next, then a block for each model with a register element for each row
 * of its table. Names reach the text through two helpers: one makes identifiers, the other escapes
 * free text.
 */
#include "debug/Svd.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "core/Exceptions.h"
#include "core/Scb.h"

namespace vboard::debug {

namespace {

// Each input character is looked at once, so the ampersand that a replacement brings in is not
// escaped again.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

// SVD names are C identifiers: "NVIC STIR" becomes NVIC_STIR.
std::string identifier(const std::string& name) {
    std::string out = name;
    // The cast matters: isalnum() is undefined for negative values other than EOF, and a plain
    // char above 127 can be negative.
    for (char& c : out)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return out;
}

}  // namespace

void writeSvd(const std::vector<Peripheral*>& peripherals, std::ostream& out) {
    std::vector<const Peripheral*> listed(peripherals.begin(), peripherals.end());
    // The loops below dereference registerTable() unchecked, so models that return null must go
    // here.
    std::erase_if(listed, [](const Peripheral* p) { return !p->registerTable(); });
    std::sort(listed.begin(), listed.end(), [](const Peripheral* a, const Peripheral* b) { return a->base() < b->base(); });

    // A Cortex-M3 r1p1 with the STM32F103's four priority bits.
    const int priorityBits = __builtin_popcount(exc::kImplementedBits);
    // The revision comes from two CPUID fields: bits 20 to 23 give the r number, bits 0 to 3 the p
    // number. The size and reset mask given here are device-wide defaults; the register elements
    // below state neither and so take them.
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
           "  <vendor>vboard</vendor>\n"
           "  <name>STM32F103C8_vboard</name>\n"
           "  <version>1.0</version>\n"
           "  <description>The virtual STM32F103C8T6 board: the peripherals it models, with the registers and "
           "reset values of each model</description>\n"
        << fmt::format(
               "  <cpu>\n    <name>CM3</name>\n    <revision>r{}p{}</revision>\n    <endian>little</endian>\n"
               "    <mpuPresent>false</mpuPresent>\n    <fpuPresent>false</fpuPresent>\n"
               "    <nvicPrioBits>{}</nvicPrioBits>\n    <vendorSystickConfig>false</vendorSystickConfig>\n  </cpu>\n",
               (scb::kCpuid >> 20) & 0xF, scb::kCpuid & 0xF, priorityBits)
        << "  <addressUnitBits>8</addressUnitBits>\n  <width>32</width>\n  <size>32</size>\n"
           "  <access>read-write</access>\n  <resetValue>0x00000000</resetValue>\n"
           "  <resetMask>0xFFFFFFFF</resetMask>\n  <peripherals>\n";
    for (const Peripheral* p : listed) {
        out << fmt::format(
            "    <peripheral>\n      <name>{0}</name>\n      <description>{1}</description>\n"
            "      <baseAddress>0x{2:08X}</baseAddress>\n"
            "      <addressBlock>\n        <offset>0x0</offset>\n        <size>0x{3:X}</size>\n"
            "        <usage>registers</usage>\n      </addressBlock>\n      <registers>\n",
            identifier(p->name()), escaped(p->name()), p->base(), p->size());
        // Rows that share a name (the words of a bank, such as NVIC's ISER) are numbered.
        std::map<std::string, int> uses, seen;
        // Counting needs a pass of its own, so that the first row of a repeated name already gets
        // a number: three rows named ISER come out as ISER0, ISER1 and ISER2, while a name used
        // once stays bare.
        for (const RegisterInfo& r : p->registerTable()->rows()) ++uses[r.name];
        for (const RegisterInfo& r : p->registerTable()->rows()) {
            std::string name = identifier(r.name);
            if (uses[r.name] > 1) name += std::to_string(seen[r.name]++);
            const char* access = r.access == Access::ReadOnly    ? "read-only"
                                 : r.access == Access::WriteOnly ? "write-only"
                                                                 : "read-write";
            out << fmt::format(
                "        <register>\n          <name>{}</name>\n          <addressOffset>0x{:X}</addressOffset>\n"
                "          <access>{}</access>\n          <resetValue>0x{:08X}</resetValue>\n        </register>\n",
                name, r.offset, access, r.resetValue);
        }
        out << "      </registers>\n    </peripheral>\n";
    }
    out << "  </peripherals>\n</device>\n";
}

}  // namespace vboard::debug
