// The board's SVD file: parsed by python3's XML reader as an IDE would read it, and held
// against the models' own register tables.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "Board.h"
#include "debug/Svd.h"

namespace vboard::debug {
namespace {

struct SvdRegister {
    std::string name;
    uint32_t offset, reset;
    std::string access;
};
struct SvdPeripheral {
    uint32_t base = 0, size = 0;
    std::vector<SvdRegister> registers;
};

// What python3's xml.etree finds in `svd`: the peripherals by name. Fails the test when
// the file does not parse.
std::map<std::string, SvdPeripheral> parse(const std::string& svd) {
    const auto path = std::filesystem::temp_directory_path() / fmt::format("vboard_svd_{}.svd", ::getpid());
    std::ofstream(path) << svd;
    const std::string script =
        "import sys, xml.etree.ElementTree as E\n"
        "for p in E.parse(sys.argv[1]).getroot().iter('peripheral'):\n"
        "    print('P', p.findtext('name'), int(p.findtext('baseAddress'), 0), int(p.findtext('addressBlock/size'), 0))\n"
        "    for r in p.iter('register'):\n"
        "        print('R', r.findtext('name'), int(r.findtext('addressOffset'), 0), int(r.findtext('resetValue'), 0),\n"
        "              r.findtext('access'))\n";
    const std::string cmd = fmt::format("python3 -c \"{}\" {} 2>&1", script, path.string());
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << out;
    }
    std::filesystem::remove(path);
    std::map<std::string, SvdPeripheral> found;
    std::istringstream lines(out);
    std::string kind, name, current, access;
    uint64_t a = 0, b = 0;
    while (lines >> kind >> name >> a >> b) {
        if (kind == "P") {
            current = name;
            found[name] = {static_cast<uint32_t>(a), static_cast<uint32_t>(b), {}};
        } else {
            lines >> access;
            found[current].registers.push_back({name, static_cast<uint32_t>(a), static_cast<uint32_t>(b), access});
        }
    }
    return found;
}

std::string svdOf(const std::vector<Peripheral*>& peripherals) {
    std::ostringstream out;
    writeSvd(peripherals, out);
    return out.str();
}

// Every model on the bus, core and chip, is there with its window and with each row of
// its table: the offset, the access, the reset value, the name (numbered where a bank's
// words share one), and each name once.
TEST(Svd, EveryModelWithTheRegistersOfItsTable) {
    Board board;
    const std::vector<Peripheral*>& models = board.machine().bus().peripherals();
    const std::map<std::string, SvdPeripheral> svd = parse(svdOf(models));
    ASSERT_EQ(svd.size(), models.size());
    const std::regex identifier("[A-Za-z_][A-Za-z0-9_]*");
    for (const Peripheral* p : models) {
        ASSERT_NE(p->registerTable(), nullptr) << p->name() << " has no register table";
        const std::string name = std::regex_replace(p->name(), std::regex("[^A-Za-z0-9_]"), "_");
        ASSERT_TRUE(svd.count(name)) << name;
        const SvdPeripheral& s = svd.at(name);
        EXPECT_EQ(s.base, p->base()) << name;
        EXPECT_EQ(s.size, p->size()) << name;
        const std::vector<RegisterInfo>& rows = p->registerTable()->rows();
        ASSERT_EQ(s.registers.size(), rows.size()) << name;
        std::set<std::string> names;
        for (size_t i = 0; i < rows.size(); ++i) {
            const SvdRegister& r = s.registers[i];
            EXPECT_EQ(r.offset, rows[i].offset) << name << " " << rows[i].name;
            EXPECT_EQ(r.reset, rows[i].resetValue) << name << " " << rows[i].name;
            EXPECT_EQ(r.access, rows[i].access == Access::ReadOnly    ? "read-only"
                                : rows[i].access == Access::WriteOnly ? "write-only"
                                                                      : "read-write")
                << name << " " << rows[i].name;
            EXPECT_TRUE(r.name.starts_with(rows[i].name)) << r.name;
            EXPECT_TRUE(std::regex_match(r.name, identifier)) << r.name;
            EXPECT_TRUE(names.insert(r.name).second) << name << " " << r.name << " twice";
        }
    }
    // Spot checks against the chip's reference values.
    EXPECT_EQ(svd.at("GPIOA").base, 0x40010800U);
    EXPECT_EQ(svd.at("GPIOA").registers[0].reset, 0x44444444U);  // CRL: floating inputs
    EXPECT_EQ(svd.at("NVIC").registers[1].name, "ISER1");
    EXPECT_EQ(svd.at("SCB").registers[0].reset, 0x411FC231U);  // CPUID
}

// Names that are no identifiers, and text that XML would take for markup.
TEST(Svd, NamesAndTextWrittenSoThatTheyParse) {
    struct Odd : Peripheral {
        Odd() : Peripheral("Odd <&> \"unit\"", 0x40020000, 0x20) {}
        uint32_t readWord(uint32_t) override { return 0; }
        void writeWord(uint32_t, uint32_t, uint32_t) override {}
        void reset() override {}
        const RegisterTable* registerTable() const override { return &table; }
        RegisterTable table{"Odd", {{"A&B", 0, 1}, {"C<D", 4, 0xFFFFFFFF, Access::WriteOnly}}};
    } odd;
    struct Bare : Peripheral {
        Bare() : Peripheral("BARE", 0x40030000, 0x10) {}
        uint32_t readWord(uint32_t) override { return 0; }
        void writeWord(uint32_t, uint32_t, uint32_t) override {}
        void reset() override {}
    } bare;
    const std::string text = svdOf({&odd, &bare});
    const auto svd = parse(text);
    ASSERT_EQ(svd.size(), 1U) << text;  // a model without a table is left out
    const SvdPeripheral& p = svd.at("Odd______unit_");
    ASSERT_EQ(p.registers.size(), 2U);
    EXPECT_EQ(p.registers[0].name, "A_B");
    EXPECT_EQ(p.registers[1].name, "C_D");
    EXPECT_EQ(p.registers[1].reset, 0xFFFFFFFFU);
    EXPECT_EQ(p.registers[1].access, "write-only");
    EXPECT_NE(text.find("<description>Odd &lt;&amp;&gt; &quot;unit&quot;</description>"), std::string::npos) << text;
}

// The build writes it after linking vboard: what IDEs are pointed at is the board as built.
TEST(Svd, TheBuildWritesIt) {
    std::ifstream file(VBOARD_SVD);
    ASSERT_TRUE(file) << VBOARD_SVD;
    std::stringstream written;
    written << file.rdbuf();
    Board board;
    EXPECT_EQ(written.str(), svdOf(board.machine().bus().peripherals()));
}

}  // namespace
}  // namespace vboard::debug
