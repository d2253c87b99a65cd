#include "stacker/property_table.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "stacker/regular_file.h"

namespace {

PropertyTables tables;

// The white space of property files: exactly these six, whatever the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_ro_key(const char* key) { return strncmp(key, "ro.", 3) == 0; }

int insert_property(PropertyTable& table, const char* key, const char* value)
{
    PropertyNode** place = &table.root;
    while (*place != nullptr) {
        PropertyNode* node = *place;
        int order = strcmp(key, node->key);
        if (order < 0) {
            place = &node->left;
        } else if (order > 0) {
            place = &node->right;
        } else {
            // Read-only properties are set once: the first definition holds.
            if (is_ro_key(node->key))
                return 0;
            char* copy = strdup(value);
            if (copy == nullptr)
                return -1;
            free(node->value);
            node->value = copy;
            return 0;
        }
    }
    auto* node = static_cast<PropertyNode*>(malloc(sizeof(PropertyNode)));
    char* key_copy = strdup(key);
    char* value_copy = strdup(value);
    if (node == nullptr || key_copy == nullptr || value_copy == nullptr) {
        free(node);
        free(key_copy);
        free(value_copy);
        return -1;
    }
    *node = PropertyNode{nullptr, nullptr, key_copy, value_copy};
    *place = node;
    return 0;
}

// One line, as text: a NUL byte ends it early. Comments, lines without a key
// and lines without a value store nothing.
int store_line(PropertyTable& table, char* line)
{
    char* key = line;
    while (is_space(*key))
        ++key;
    if (*key == '#')
        return 0;
    char* equals = strchr(key, '=');
    if (equals == nullptr || equals == key)
        return 0;
    char* key_end = equals;
    while (key_end > key && is_space(key_end[-1]))
        --key_end;
    char* value = equals + 1;
    while (is_space(*value))
        ++value;
    if (*value == '\0')
        return 0;
    char* value_end = value + strlen(value);
    while (value_end > value && is_space(value_end[-1]))
        --value_end;
    *key_end = '\0';
    *value_end = '\0';
    return insert_property(table, key, value);
}

void free_table(PropertyTable& table)
{
    // Rotating left children up frees a degenerate tree without recursion.
    PropertyNode* node = table.root;
    while (node != nullptr) {
        if (node->left != nullptr) {
            PropertyNode* left = node->left;
            node->left = left->right;
            left->right = node;
            node = left;
        } else {
            PropertyNode* right = node->right;
            free(node->key);
            free(node->value);
            free(node);
            node = right;
        }
    }
    table.root = nullptr;
}

enum class LineEnd { LINE, END_OF_FILE, NO_LINE_END, TOO_LONG, TOO_MUCH, READ_ERROR };

// Reads one line, its line end included, into `line` (NUL-terminated, so
// that a NUL inside the line ends its text). `total` counts the file's bytes
// across calls.
LineEnd read_line(FILE* file, std::array<char, MAX_LINE_BYTES + 1>& line, size_t& total)
{
    size_t length = 0;
    for (;;) {
        int c = getc_unlocked(file);
        if (c == EOF) {
            line[length] = '\0';
            if (ferror(file))
                return LineEnd::READ_ERROR;
            return length == 0 ? LineEnd::END_OF_FILE : LineEnd::NO_LINE_END;
        }
        if (++total > MAX_FILE_BYTES)
            return LineEnd::TOO_MUCH;
        if (length == MAX_LINE_BYTES)
            return LineEnd::TOO_LONG;
        line[length++] = static_cast<char>(c);
        if (c == '\n') {
            line[length] = '\0';
            return LineEnd::LINE;
        }
    }
}

}  // namespace

PropertyTables& property_tables() { return tables; }

int load_properties(int dir, const char* name)
{
    // The property files sit in directories others may write: anything but
    // a regular file there is taken for one that cannot be read.
    int fd = open_regular_file(dir, name);
    if (fd < 0)
        return -1;
    struct stat st;
    FILE* file = nullptr;
    if (fstat(fd, &st) == 0)
        file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return -1;
    }
    // A file past a cap is not a property file; none of it is kept, so that
    // it reads as a file that cannot be read. Its size is only a first
    // look: the count while reading holds for a file that grows.
    if (st.st_size > static_cast<off_t>(MAX_FILE_BYTES)) {
        fclose(file);
        free_table(tables.loading);
        return -1;
    }
    std::array<char, MAX_LINE_BYTES + 1> line;
    size_t total = 0;
    size_t lines = 0;
    int result = 0;
    for (;;) {
        LineEnd end = read_line(file, line, total);
        if (end == LineEnd::LINE) {
            if (++lines > MAX_PROPERTY_LINES) {
                free_table(tables.loading);
                result = -1;
                break;
            }
            if (store_line(tables.loading, line.data()) != 0) {
                result = -1;
                break;
            }
            continue;
        }
        if (end == LineEnd::TOO_LONG || end == LineEnd::TOO_MUCH)
            free_table(tables.loading);
        result = end == LineEnd::END_OF_FILE ? 0 : -1;
        break;
    }
    fclose(file);
    return result;
}

const char* find_property(const char* key, const PropertyTable& table)
{
    const PropertyNode* node = table.root;
    while (node != nullptr) {
        int order = strcmp(key, node->key);
        if (order == 0)
            return node->value;
        node = order < 0 ? node->left : node->right;
    }
    return nullptr;
}

void free_property_tables()
{
    free_table(tables.loading);
    free_table(tables.base);
    free_table(tables.overlay);
}
