#include "platform/property_area.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "property_area_writer.h"

namespace {

// A property area file image with helpers to look up and to damage it.
struct Area {
    Area() : bytes(PROPERTY_AREA_SIZE), writer(bytes) {}

    // The value found, or "<none>" when the lookup fails.
    std::string find(const char* name) const { return find_in(bytes, name); }

    static std::string find_in(const std::vector<uint8_t>& image, const char* name)
    {
        std::array<char, PROP_VALUE_MAX> value;
        value.fill('#');
        int len = property_area_find(image, name, value);
        if (len < 0)
            return "<none>";
        EXPECT_EQ(static_cast<size_t>(len), strlen(value.data()));
        return value.data();
    }

    // Every property a walk of the image visits, by name; the walk's result
    // in `count`.
    static std::map<std::string, std::string> all_in(const std::vector<uint8_t>& image, int& count)
    {
        std::map<std::string, std::string> found;
        count = property_area_for_each(
            image,
            [](const char* name, const char* value, void* context) {
                EXPECT_LT(strlen(value), PROP_VALUE_MAX);
                (*static_cast<std::map<std::string, std::string>*>(context))[name] = value;
            },
            &found);
        return found;
    }

    // File offset of the first node named `segment`.
    size_t node(const char* segment) const
    {
        size_t len = strlen(segment);
        for (size_t at = PROP_AREA_HEADER_SIZE; at + PROP_TRIE_NODE_SIZE + len < bytes.size(); at += 4) {
            if (bytes[at] == len && memcmp(&bytes[at + PROP_TRIE_NODE_SIZE], segment, len + 1) == 0)
                return at;
        }
        ADD_FAILURE() << "no node " << segment;
        return 0;
    }
    // File offset of the record of the node named `segment`.
    size_t record(const char* segment) const { return PROP_AREA_HEADER_SIZE + u32(node(segment) + 4); }

    uint32_t u32(size_t at) const
    {
        uint32_t v;
        memcpy(&v, &bytes[at], 4);
        return v;
    }
    void put_u32(size_t at, uint32_t value) { memcpy(&bytes[at], &value, 4); }

    std::vector<uint8_t> bytes;
    PropertyAreaWriter writer;
};

// Node fields, as offsets into a node.
constexpr size_t PROP = 4, LEFT = 8, RIGHT = 12, CHILDREN = 16;
constexpr uint32_t DATA_SIZE = PROPERTY_AREA_SIZE - PROP_AREA_HEADER_SIZE;

TEST(PropertyArea, FindsEveryPropertyOfAPopulatedTrie)
{
    // Names chosen so that siblings fill both sides of the search trees:
    // shorter and longer segments, and equal lengths in both orders.
    const std::vector<std::pair<std::string, std::string>> props = {
        {"sys.boot_completed", "1"},
        {"ro.boot.serialno", "0123456789ABCDEF"},
        {"ro.build.id", "M"},
        {"ro.board.platform", "msm8994"},
        {"ro.a", "short"},
        {"ro.zzzzzzzz", "long"},
        {"persist.sys.usb.config", "mtp,adb"},
        {"net.dns1", std::string(91, 'v')},
        {"x", "top-level leaf"},
        {"ro", "interior node with a value"},
    };
    Area area;
    for (const auto& [name, value] : props)
        ASSERT_TRUE(area.writer.set(name, value)) << name;
    for (const auto& [name, value] : props)
        EXPECT_EQ(area.find(name.c_str()), value) << name;
    int count;
    EXPECT_EQ(Area::all_in(area.bytes, count), (std::map<std::string, std::string>(props.begin(), props.end())));
    EXPECT_EQ(count, static_cast<int>(props.size()));
}

TEST(PropertyArea, WalksOfAreasWithoutProperties)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        int count;
    };
    Area fresh;
    std::vector<uint8_t> wrong_magic = fresh.bytes;
    wrong_magic[8] ^= 1;
    const Case cases[] = {
        {"a fresh area", fresh.bytes, 0},
        {"no file", {}, -1},
        {"a header alone", std::vector<uint8_t>(fresh.bytes.begin(), fresh.bytes.begin() + PROP_AREA_HEADER_SIZE), -1},
        {"the wrong magic", wrong_magic, -1},
    };
    for (const Case& c : cases) {
        int count;
        EXPECT_TRUE(Area::all_in(c.image, count).empty()) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
}

TEST(PropertyArea, WalkLeavesOutRecordsItCannotRead)
{
    struct Case {
        const char* what;
        size_t field;  // from the record of "boot_completed"
        uint32_t value;
    };
    const Case cases[] = {
        {"a serial left dirty", 0, (1u << 24) | 1},
        {"a length past the value field", 0, 92u << 24},
    };
    for (const Case& c : cases) {
        Area area;
        area.writer.set("sys.boot_completed", "1");
        area.writer.set("sys.a", "2");
        area.put_u32(area.record("boot_completed") + c.field, c.value);
        int count;
        EXPECT_EQ(Area::all_in(area.bytes, count), (std::map<std::string, std::string>{{"sys.a", "2"}})) << c.what;
        EXPECT_EQ(count, 1) << c.what;
    }
    Area area;
    area.writer.set("sys.boot_completed", "1");
    area.put_u32(area.node("boot_completed") + PROP, DATA_SIZE - 8);  // a record overlapping the end
    int count;
    EXPECT_TRUE(Area::all_in(area.bytes, count).empty());
    EXPECT_EQ(count, 0);
    // A name without its NUL before the end of the area.
    Area unterminated;
    unterminated.writer.set("sys.boot_completed", "1");
    size_t name = unterminated.record("boot_completed") + PROP_RECORD_SIZE;
    std::vector<uint8_t> cut(unterminated.bytes.begin(), unterminated.bytes.begin() + static_cast<long>(name + 4));
    EXPECT_TRUE(Area::all_in(cut, count).empty());
    EXPECT_EQ(count, 0);
}

TEST(PropertyArea, WalksOfCorruptTriesEndWithoutLeavingTheArea)
{
    struct Case {
        const char* what;
        const char* segment;
        size_t field;
        uint32_t value;  // UINT32_MAX: the node's own offset
    };
    const Case cases[] = {
        {"children past the end", "sys", CHILDREN, 0x7FFFFFF0},
        {"children at the last byte", "sys", CHILDREN, DATA_SIZE - 1},
        {"a sibling link overlapping the end", "a", RIGHT, DATA_SIZE - 4},
        {"a right link to itself", "a", RIGHT, UINT32_MAX},
        // Each visit of the node asks for three more: the nodes waiting
        // outgrow the walk's stack before the steps run out.
        {"every link to itself", "a", 0, UINT32_MAX},
    };
    for (const Case& c : cases) {
        Area area;
        area.writer.set("sys.boot_completed", "1");
        area.writer.set("sys.a", "2");
        uint32_t node = static_cast<uint32_t>(area.node(c.segment));
        uint32_t value = c.value == UINT32_MAX ? node - static_cast<uint32_t>(PROP_AREA_HEADER_SIZE) : c.value;
        for (size_t field : c.field != 0 ? std::vector<size_t>{c.field} : std::vector<size_t>{LEFT, RIGHT, CHILDREN})
            area.put_u32(node + field, value);
        int count;
        Area::all_in(area.bytes, count);
        EXPECT_EQ(count, -1) << c.what;
    }
}

TEST(PropertyArea, LookupsThatFindNothing)
{
    Area area;
    area.writer.set("ro.boot.serialno", "ABC");
    area.writer.set("sys.boot_completed", "1");
    const char* misses[] = {
        "ro.boot",               // interior node without a record
        "ro.boot.serial",        // shorter sibling that does not exist
        "ro.boot.serialnumber",  // longer
        "ro.boot.serialnp",      // same length, other bytes
        "ro.boot.serialno.x",    // below a leaf
        "",
        "ro..serialno",
        ".ro",
        "ro.boot.serialno.",
        "sys",
    };
    for (const char* name : misses)
        EXPECT_EQ(area.find(name), "<none>") << "'" << name << "'";
}

TEST(PropertyArea, ChangedValueIsReadBack)
{
    Area area;
    area.writer.set("sys.boot_completed", "0");
    area.writer.set("sys.boot_completed", "1");
    EXPECT_EQ(area.find("sys.boot_completed"), "1");
    area.writer.set("sys.boot_completed", "");
    EXPECT_EQ(area.find("sys.boot_completed"), "");
}

TEST(PropertyArea, TruncatedAreasReadAsMissing)
{
    Area area;
    area.writer.set("sys.boot_completed", "1");
    // Cut inside the header, the root node, the leaf node and the record.
    for (size_t size : {size_t{0}, size_t{16}, PROP_AREA_HEADER_SIZE, PROP_AREA_HEADER_SIZE + 10,
                        area.node("boot_completed") + 8, area.record("boot_completed") + 50}) {
        std::vector<uint8_t> cut(area.bytes.begin(), area.bytes.begin() + static_cast<long>(size));
        EXPECT_EQ(Area::find_in(cut, "sys.boot_completed"), "<none>") << size;
    }
}

TEST(PropertyArea, WrongMagicOrVersionReadsAsMissing)
{
    Area area;
    area.writer.set("sys.boot_completed", "1");
    area.put_u32(8, 0x12345678);
    EXPECT_EQ(area.find("sys.boot_completed"), "<none>");
    area.put_u32(8, PROP_AREA_MAGIC);
    area.put_u32(12, PROP_AREA_VERSION + 1);
    EXPECT_EQ(area.find("sys.boot_completed"), "<none>");
}

TEST(PropertyArea, CorruptLinksNeverLeaveTheArea)
{
    struct Case {
        const char* what;
        const char* segment;
        size_t field;
        uint32_t value;
    };
    const Case cases[] = {
        {"children past the end", "sys", CHILDREN, 0x7FFFFFF0},
        {"children at the last byte", "sys", CHILDREN, DATA_SIZE - 1},
        {"record past the end", "boot_completed", PROP, 0xFFFFFFFC},
        {"record overlapping the end", "boot_completed", PROP, DATA_SIZE - 8},
        {"misaligned record", "boot_completed", PROP, 2},
        {"sibling link past the end", "a", RIGHT, 0x80000000},
        {"sibling link overlapping the end", "a", RIGHT, DATA_SIZE - 4},
    };
    for (const Case& c : cases) {
        Area area;
        area.writer.set("sys.boot_completed", "1");
        area.writer.set("sys.a", "2");  // shorter, so the left sibling of boot_completed's search
        area.put_u32(area.node(c.segment) + c.field, c.value);
        EXPECT_EQ(area.find("sys.boot_completed"), c.field == RIGHT ? "1" : "<none>") << c.what;
        EXPECT_EQ(area.find("sys.b"), "<none>") << c.what;  // walks a's right link
    }
}

TEST(PropertyArea, CyclesOfOffsetsEndTheLookup)
{
    // "b" is the left sibling of "boot_completed"; "sys.c" walks left to "b",
    // then right. A right link back to itself or to its parent forms a cycle:
    // either ends in a failed lookup, not a hang.
    for (const char* target : {"b", "boot_completed"}) {
        Area area;
        area.writer.set("sys.boot_completed", "1");
        area.writer.set("sys.b", "2");
        area.put_u32(area.node("b") + RIGHT, static_cast<uint32_t>(area.node(target) - PROP_AREA_HEADER_SIZE));
        EXPECT_EQ(area.find("sys.c"), "<none>") << target;
        EXPECT_EQ(area.find("sys.b"), "2") << target;
    }
}

TEST(PropertyArea, NameWithoutTerminatorIsMalformed)
{
    Area area;
    area.writer.set("sys.boot_completed", "1");
    area.bytes[area.node("boot_completed")] = 200;  // the name runs past its NUL
    EXPECT_EQ(area.find("sys.boot_completed"), "<none>");
}

TEST(PropertyArea, RecordSerialsTheReaderRefuses)
{
    Area area;
    area.writer.set("sys.boot_completed", "1");
    size_t serial = area.record("boot_completed");

    area.put_u32(serial, 92u << 24);  // longer than the value field
    EXPECT_EQ(area.find("sys.boot_completed"), "<none>");
    area.put_u32(serial, (1u << 24) | 1);  // left dirty by a writer that never finished
    EXPECT_EQ(area.find("sys.boot_completed"), "<none>");

    // A length that reaches past a NUL in the value gives the text before the NUL.
    area.put_u32(serial, 5u << 24);
    EXPECT_EQ(area.find("sys.boot_completed"), "1");
}

}  // namespace
