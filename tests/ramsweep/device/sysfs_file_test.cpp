/*
 * Checks the helpers that read and write single sysfs values, using one path under a fresh device
 * root. The reading tests separate three outcomes that are easy to mix up: a missing file, an
 * empty file and a file that opens but fails to read. The others cover cutting text at control
 * bytes and writing a number to a file that must already exist.
 */
#include "ramsweep/device/sysfs_file.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_root.h"
#include "output_capture.h"

namespace {

constexpr const char* VALUE = "/sys/class/test/value";

struct IntCase {
    const char* content;  // null: no file
    int expected;
};

TEST(ReadSysInt, ReadsByAtoiRulesAndDefaultsWhenUnreadable)
{
    // The default of -77 is a value none of the contents yields, so a result of 0 proves that the
    // file was read. "0x1F" gives 0 because reading stops at the x, and figures past the range of
    // int are held at its ends.
    const std::vector<IntCase> cases = {
        {"87\n", 87},
        {"  -42 mV\n", -42},
        {"+7", 7},
        {"0x1F", 0},
        {"", 0},  // empty reads 0, not the default
        {"garbage\n", 0},
        {"\n12", 12},  // leading line ends count as blanks
        {"12 34", 12},
        {"99999999999999999999\n", INT_MAX},
        {"-99999999999999999999\n", INT_MIN},
        {nullptr, -77},
    };
    for (const IntCase& c : cases) {
        DeviceRoot root;
        if (c.content != nullptr)
            root.write(VALUE, c.content);
        EXPECT_EQ(read_sys_int(VALUE, -77), c.expected) << "content: " << (c.content ? c.content : "(none)");
    }
}

TEST(ReadSysInt, LooksAtTheFirst31BytesOnly)
{
    DeviceRoot root;
    // With 30 blanks the 5 is byte 31 and is still seen. One blank more pushes it to byte 32, and
    // the blanks alone read as 0, not as the default, because the read itself succeeded.
    root.write(VALUE, std::string(30, ' ') + "5");
    EXPECT_EQ(read_sys_int(VALUE, -1), 5);
    root.write(VALUE, std::string(31, ' ') + "5");
    EXPECT_EQ(read_sys_int(VALUE, -1), 0);
    root.write(VALUE, std::string(100000, '7'));
    EXPECT_EQ(read_sys_int(VALUE, -1), INT_MAX);
}

TEST(ReadSysInt, FailedReadGivesTheDefault)
{
    DeviceRoot root;
    make_dirs(root.at(VALUE));  // a directory opens but does not read
    EXPECT_EQ(read_sys_int(VALUE, 999), 999);
}

TEST(ReadSysStr, ReadsAtMostSizeMinusOneBytes)
{
    DeviceRoot root;
    root.write(VALUE, "interactive\n");
    char buf[8];
    // Filled with non-zero bytes, so that the string comparison passes only if a NUL was really
    // written after the 7 characters.
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(read_sys_str(VALUE, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "interac");

    char big[64];
    EXPECT_EQ(read_sys_str(VALUE, big, sizeof big), 12);
    EXPECT_STREQ(big, "interactive\n");

    // A single byte has room for the NUL alone: nothing is read, yet the buffer still ends up as
    // an empty string.
    char one[1] = {'z'};
    EXPECT_EQ(read_sys_str(VALUE, one, sizeof one), 0);
    EXPECT_EQ(one[0], '\0');
}

TEST(ReadSysStr, MissingFileIsEmptyAndFailedReadIsMinusOne)
{
    DeviceRoot root;
    // The old text must go in both failing cases, so a caller that ignores the result finds an
    // empty string.
    char buf[16] = "old";
    EXPECT_EQ(read_sys_str(VALUE, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");

    make_dirs(root.at(VALUE));
    strcpy(buf, "old");
    EXPECT_EQ(read_sys_str(VALUE, buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
}

TEST(StripCtrl, EndsTheTextAtItsFirstControlByte)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // The "\x1f" literal is split from "abc" because a, b and c are hex digits and would be taken
    // into the escape.
    const std::vector<Case> cases = {
        {"Charging\n", "Charging"},
        {"0-3\n", "0-3"},
        {"a\tb", "a"},
        {"\x1f"
         "abc",
         ""},
        {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},  // bytes of 128 and above stay
        {"", ""},
    };
    for (const Case& c : cases) {
        // The tail behind the NUL shows whether strip_ctrl runs past the end of its text.
        std::string buf = c.text + std::string(1, '\0') + "tail";
        strip_ctrl(buf.data());
        EXPECT_EQ(std::string(buf.c_str()), c.expected);
        // Nothing beyond the terminating NUL is touched.
        EXPECT_EQ(buf.substr(c.text.size()), std::string(1, '\0') + "tail");
        // Every control byte up to it is cleared, not only the first.
        for (size_t i = 0; i < c.text.size(); i++) {
            if (static_cast<unsigned char>(c.text[i]) < 32) {
                EXPECT_EQ(buf[i], '\0');
            }
        }
    }
}

TEST(WriteSysInt, WritesTheDecimalValueWithoutNewline)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "0"}, {1, "1"}, {-5, "-5"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"},
    };
    for (const auto& [value, text] : cases) {
        DeviceRoot root;
        // The file has to be there first, since write_sys_int does not create one.
        root.write(VALUE, "");
        write_sys_int(VALUE, value);
        EXPECT_EQ(root.read(VALUE), text);
    }
}

TEST(WriteSysInt, MissingFileIsReportedAndNotCreated)
{
    DeviceRoot root;
    // With the directory in place, an open that created files would succeed, so the check below
    // that no file appeared means something.
    make_dirs(root.at("/sys/class/test"));
    EXPECT_EQ(capture_output([] { write_sys_int(VALUE, 1); }).err,
              "Fail to write sys file: No such file or directory\n");
    EXPECT_FALSE(file_exists(root.at(VALUE)));
}

}  // namespace
