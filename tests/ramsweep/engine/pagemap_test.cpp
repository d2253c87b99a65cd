#include "ramsweep/engine/pagemap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "device_root.h"
#include "engine_support.h"

namespace {

// A fixture tree whose page map is a file written by the test.
class SyntheticPageMap : public ::testing::Test {
protected:
    void SetUp() override { close_pagemap(); }
    void TearDown() override { close_pagemap(); }
    std::string path() const { return root_.at("/proc/" + std::to_string(getpid()) + "/pagemap"); }
    // A page map with `entry` for the page of `virt` and nothing after it.
    void write_entry(uintptr_t virt, uint64_t entry)
    {
        std::string bytes((virt >> 12) * 8, '\0');
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<char>(entry >> (8 * i)));
        write_file(path(), bytes);
    }
    DeviceRoot root_;
};

struct EntryCase {
    const char* what;
    uint64_t entry;
    uintptr_t virt;
    uintptr_t phys;
};

TEST_F(SyntheticPageMap, PhysicalAddressIsFrameTimesPageSizePlusOffsetInItsLow32Bits)
{
    const EntryCase cases[] = {
        {"frame bits above bit 19 are dropped", (uint64_t{1} << 20) + 5, 0x00ABC003, 5 * 4096 + 3},
        {"plain frame, last byte of the page", 0x12345, 0x00001FFF, 0x12345FFF},
        {"flag bits 55 to 63 are not part of the frame", (uint64_t{0x1FF} << 55) | 0x777, 0x00042010, 0x00777010},
        {"frame 0", 0, 0x00042ABC, 0xABC},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_entry(c.virt, c.entry);
        close_pagemap();
        open_pagemap();
        ASSERT_GE(pagemap_fd(), 0);
        EXPECT_EQ(virt_to_phys(reinterpret_cast<const void*>(c.virt)), c.phys);
    }
}

TEST_F(SyntheticPageMap, EntryPastTheEndOfTheFileGivesZeroAndAReadMessage)
{
    write_entry(0x1000, 0x55);
    open_pagemap();
    Captured got = capture_output([] { EXPECT_EQ(virt_to_phys(reinterpret_cast<const void*>(0x00800000)), 0u); });
    EXPECT_EQ(got.err, "32bit:fail to read pagemap: Input/output error\n");
}

TEST_F(SyntheticPageMap, SecondOpenSaysSoAndKeepsTheDescriptor)
{
    write_entry(0x1000, 1);
    open_pagemap();
    const int fd = pagemap_fd();
    ASSERT_GE(fd, 0);
    Captured got = capture_output([] { open_pagemap(); });
    EXPECT_EQ(got.out, "pagemap already open\n");
    EXPECT_EQ(pagemap_fd(), fd);
}

TEST_F(SyntheticPageMap, FailedOpenLeavesItClosedAndTheNextOpenTriesAgain)
{
    Captured got = capture_output([] { open_pagemap(); });
    EXPECT_LT(pagemap_fd(), 0);
    EXPECT_EQ(got.err, "Failed to open pagemap file: No such file or directory\n");
    write_entry(0x1000, 1);
    open_pagemap();
    EXPECT_GE(pagemap_fd(), 0);
}

TEST_F(SyntheticPageMap, LookupWhileClosedGivesZeroAndOneSeekMessage)
{
    int word = 0;
    Captured got = capture_output([&] { EXPECT_EQ(virt_to_phys(&word), 0u); });
    EXPECT_EQ(got.err, "32bit:fail to seek pagemap: Bad file descriptor\n");
}

TEST_F(SyntheticPageMap, CloseMarksItClosed)
{
    write_entry(0x1000, 1);
    open_pagemap();
    close_pagemap();
    EXPECT_EQ(pagemap_fd(), -1);
}

TEST(RealPageMap, AddressesInOnePageDifferAsTheirVirtualAddressesDo)
{
    EngineEnv env;
    AliasedArea area(1);
    const uintptr_t first = virt_to_phys(area.base() + 0x10);
    const uintptr_t second = virt_to_phys(area.base() + 0xFF3);
    EXPECT_EQ(second - first, 0xFF3u - 0x10u);
    EXPECT_EQ(first, expected_phys(area.base() + 0x10));
}

TEST(RealPageMap, AliasesOfOnePageShareItsFrame)
{
    if (!page_map_is_own())
        GTEST_SKIP() << "the page map is the emulator's";
    EngineEnv env;
    AliasedArea area(3, {{0, 2}});
    const uintptr_t alias = virt_to_phys(area.page(0) + 0x124);
    EXPECT_NE(alias & ~uintptr_t{0xFFF}, 0u);
    EXPECT_EQ(alias, virt_to_phys(area.page(2) + 0x124));
    EXPECT_NE(virt_to_phys(area.page(1) + 0x124), alias);
}

}  // namespace
