#include "platform/property_area.h"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

// A writer marks a record dirty (serial bit 0) while it changes the value and
// keeps the value's length in the serial's top 8 bits.
constexpr uint32_t SERIAL_DIRTY = 1;
constexpr int SERIAL_RETRIES = 1000;
// Nodes a walk of the whole trie may hold waiting: about one per level of
// the deepest search it is in, over all the segments of a name.
constexpr size_t WALK_PENDING = 512;

struct TrieNode {
    std::string_view name;
    uint32_t prop;
    uint32_t left;
    uint32_t right;
    uint32_t children;
};

class AreaReader {
public:
    explicit AreaReader(std::span<const uint8_t> data) : data_(data) {}

    std::optional<uint32_t> u32(size_t offset) const
    {
        if (offset > data_.size() || data_.size() - offset < 4)
            return std::nullopt;
        uint32_t v;
        memcpy(&v, data_.data() + offset, 4);
        return v;
    }

    std::optional<TrieNode> node(uint32_t offset) const
    {
        if (offset > data_.size() || data_.size() - offset < PROP_TRIE_NODE_SIZE)
            return std::nullopt;
        const uint8_t* p = data_.data() + offset;
        size_t namelen = p[0];
        // The name and its NUL must lie inside the area.
        if (data_.size() - offset - PROP_TRIE_NODE_SIZE < namelen + 1 || p[PROP_TRIE_NODE_SIZE + namelen] != 0)
            return std::nullopt;
        TrieNode n;
        n.name = std::string_view(reinterpret_cast<const char*>(p + PROP_TRIE_NODE_SIZE), namelen);
        memcpy(&n.prop, p + 4, 4);
        memcpy(&n.left, p + 8, 4);
        memcpy(&n.right, p + 12, 4);
        memcpy(&n.children, p + 16, 4);
        return n;
    }

    const uint8_t* at(size_t offset) const { return data_.data() + offset; }
    size_t size() const { return data_.size(); }

private:
    std::span<const uint8_t> data_;
};

// Siblings form a binary search tree ordered by length first, then bytes.
int compare_segment(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return memcmp(a.data(), b.data(), a.size());
}

// Returns the offset of the record named `name`, or nothing.
std::optional<uint32_t> find_record(const AreaReader& area, std::string_view name)
{
    // A well-formed trie visits each node at most once per lookup; a bound on
    // the steps turns a cycle of offsets into a failed lookup.
    size_t steps_left = area.size() / PROP_TRIE_NODE_SIZE + 1;
    std::optional<TrieNode> current = area.node(0);
    while (current) {
        size_t dot = name.find('.');
        std::string_view segment = name.substr(0, dot);
        if (segment.empty() || current->children == 0)
            return std::nullopt;
        std::optional<TrieNode> sibling = area.node(current->children);
        while (sibling) {
            if (steps_left-- == 0)
                return std::nullopt;
            int c = compare_segment(segment, sibling->name);
            if (c == 0)
                break;
            uint32_t next = c < 0 ? sibling->left : sibling->right;
            if (next == 0)
                return std::nullopt;
            sibling = area.node(next);
        }
        if (!sibling)
            return std::nullopt;
        if (dot == std::string_view::npos)
            return sibling->prop != 0 ? std::optional<uint32_t>(sibling->prop) : std::nullopt;
        name.remove_prefix(dot + 1);
        current = sibling;
    }
    return std::nullopt;
}

// The data part of the whole area file, behind a header of the right magic
// and version; nothing when there is no such header.
std::optional<AreaReader> open_area(std::span<const uint8_t> area)
{
    if (area.size() < PROP_AREA_HEADER_SIZE)
        return std::nullopt;
    uint32_t magic, version;
    memcpy(&magic, area.data() + 8, 4);
    memcpy(&version, area.data() + 12, 4);
    if (magic != PROP_AREA_MAGIC || version != PROP_AREA_VERSION)
        return std::nullopt;
    return AreaReader(area.subspan(PROP_AREA_HEADER_SIZE));
}

// Copies the value of the record at `record`, NUL-terminated, into `value`;
// its length, or -1 when the record is out of bounds or never clean.
int read_value(const AreaReader& area, uint32_t record, std::span<char, PROP_VALUE_MAX> value)
{
    if (record % 4 != 0 || record > area.size() || area.size() - record < PROP_RECORD_SIZE)
        return -1;
    // The record may change under us while init sets the property: read the
    // value between two equal, clean serials.
    if (reinterpret_cast<uintptr_t>(area.at(record)) % alignof(uint32_t) != 0)
        return -1;
    const auto* serial_word = reinterpret_cast<const uint32_t*>(area.at(record));
    const char* stored = reinterpret_cast<const char*>(area.at(record + 4));
    for (int attempt = 0; attempt < SERIAL_RETRIES; attempt++) {
        uint32_t serial = __atomic_load_n(serial_word, __ATOMIC_ACQUIRE);
        if (serial & SERIAL_DIRTY)
            continue;
        size_t len = serial >> 24;
        if (len >= PROP_VALUE_MAX)
            return -1;
        memcpy(value.data(), stored, len);
        value[len] = '\0';
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(serial_word, __ATOMIC_RELAXED) == serial)
            return static_cast<int>(strlen(value.data()));
    }
    return -1;
}

// The record's name, which follows its value field; null when its NUL is
// not inside the area.
const char* record_name(const AreaReader& area, uint32_t record)
{
    size_t at = size_t{record} + PROP_RECORD_SIZE;
    if (at >= area.size() || memchr(area.at(at), '\0', area.size() - at) == nullptr)
        return nullptr;
    return reinterpret_cast<const char*>(area.at(at));
}

}  // namespace

int property_area_find(std::span<const uint8_t> area, const char* name, std::span<char, PROP_VALUE_MAX> value)
{
    std::optional<AreaReader> reader = open_area(area);
    if (!reader)
        return -1;
    std::optional<uint32_t> record = find_record(*reader, name);
    return record ? read_value(*reader, *record, value) : -1;
}

int property_area_for_each(std::span<const uint8_t> area, PropertyVisitor visit, void* context)
{
    std::optional<AreaReader> reader = open_area(area);
    std::optional<TrieNode> root = reader ? reader->node(0) : std::nullopt;
    if (!root)
        return -1;
    // Depth first with the nodes still to visit on a stack: a well-formed
    // trie holds it to a few entries per level of its deepest name; a cycle
    // of offsets ends at the bound on the steps, as in a lookup.
    std::array<uint32_t, WALK_PENDING> pending;
    size_t waiting = 0;
    if (root->children != 0)
        pending[waiting++] = root->children;
    size_t steps_left = reader->size() / PROP_TRIE_NODE_SIZE + 1;
    int visited = 0;
    while (waiting > 0) {
        std::optional<TrieNode> node = reader->node(pending[--waiting]);
        if (!node || steps_left-- == 0)
            return -1;
        std::array<char, PROP_VALUE_MAX> value;
        if (node->prop != 0 && read_value(*reader, node->prop, value) >= 0) {
            if (const char* name = record_name(*reader, node->prop)) {
                visit(name, value.data(), context);
                visited++;
            }
        }
        for (uint32_t next : {node->left, node->right, node->children}) {
            if (next == 0)
                continue;
            if (waiting == pending.size())
                return -1;
            pending[waiting++] = next;
        }
    }
    return visited;
}
