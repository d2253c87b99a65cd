// Fixtures of the engine's tests: faulty memory made of one memfd page
// mapped at two places, a test log in a fixture tree and the expected report
// lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device_root.h"
#include "output_capture.h"

inline constexpr uint32_t PAGE = 4096;
// What the tests fill memory with before a test, to see which bytes it wrote.
inline constexpr uint8_t SENTINEL = 0xEE;

// `pages` pages of locked memory, starting on a 64 KiB boundary. Each pair
// (a, b) of `aliases` maps one memfd page at pages a and b, so that a write
// to either shows in both: a short between two address lines.
class AliasedArea {
public:
    explicit AliasedArea(uint32_t pages, const std::vector<std::pair<uint32_t, uint32_t>>& aliases = {});
    ~AliasedArea();
    AliasedArea(const AliasedArea&) = delete;
    AliasedArea& operator=(const AliasedArea&) = delete;

    uint8_t* base() const { return base_; }
    uint8_t* page(uint32_t n) const { return base_ + size_t{n} * PAGE; }
    uint32_t bytes() const { return pages_ * PAGE; }

private:
    uint8_t* reservation_ = nullptr;
    size_t reservation_bytes_ = 0;
    uint8_t* base_ = nullptr;
    uint32_t pages_ = 0;
    std::vector<int> memfds_;
};

// A fixture device tree with the test log open in it, and the process's real
// page map open (as the controller opens it at run start).
class EngineEnv {
public:
    EngineEnv();
    ~EngineEnv();
    EngineEnv(const EngineEnv&) = delete;
    EngineEnv& operator=(const EngineEnv&) = delete;

    // What the test log holds so far.
    std::string log() const;

private:
    // The process's own page map, opened before the fixture root stands
    // for /proc.
    struct RealPageMap {
        RealPageMap();
        ~RealPageMap();
    };
    RealPageMap pagemap_;
    DeviceRoot root_;
};

// The physical address of `address` as this test reads the page map itself;
// 0 for a page without a frame (not present, or frames hidden).
uint64_t expected_phys(const void* address);
// The text of that address in a report or slot line, after its "0x".
std::string expected_phys_text(const void* address);
// Why /proc/self/pagemap cannot show this process's own frames, or null
// when it can: under a user-mode emulator the page map is the emulator's and
// does not follow the guest's addresses; natively the kernel hides the frame
// numbers from a process without CAP_SYS_ADMIN.
const char* real_page_map_refusal();

// Report lines, formatted here from the documented formats.
enum class Line { STUCK_HIGH, STUCK_LOW, STUCK_SHORT, FILL, INVERT_FILL };
std::string report_line(Line kind, const char* test, const void* word, uint32_t found, uint32_t expected);
std::string table_fill_line(const void* copy_word, unsigned table, uint32_t byte_offset, uint32_t found,
                            uint32_t expected);
std::string checksum_line(uint32_t crc, uint32_t expected);

// Lines of `text` (each with its line break).
std::vector<std::string> lines_of(const std::string& text);
// How many times `needle` occurs in `text`.
size_t count_of(const std::string& text, const std::string& needle);

// Little-endian word at any address, read without the engine.
uint32_t peek(const uint8_t* p);
void poke(uint8_t* p, uint32_t value);
