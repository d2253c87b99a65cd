// Faults that aliased pages cannot show, modelled over real memory for the
// pattern walks: a word whose bits are stuck, and a short that only works
// one way (a store to one word also lands on another, not back).
// Also a memory that only records which words a walk touches.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ramsweep/engine/word_access.h"

struct FaultyWords {
    static inline uint8_t* stuck_word = nullptr;
    static inline uint32_t stuck_mask = 0;   // bits that keep stuck_value
    static inline uint32_t stuck_value = 0;
    static inline uint8_t* short_from = nullptr;  // a store here also lands on short_to
    static inline uint8_t* short_to = nullptr;

    static void reset() { stuck_word = short_from = short_to = nullptr; }
    static uint32_t load(const uint8_t* word) { return DramWords::load(word); }
    static void store(uint8_t* word, uint32_t value)
    {
        if (word == stuck_word)
            value = (value & ~stuck_mask) | (stuck_value & stuck_mask);
        DramWords::store(word, value);
        if (word == short_from)
            DramWords::store(short_to, value);
    }
};

// Words kept in a map, so that a walk over a large area needs no memory;
// every access is recorded as a byte offset from `base`.
struct RecordingWords {
    static inline const uint8_t* base = nullptr;
    static inline std::map<const uint8_t*, uint32_t> words;
    static inline std::vector<uintptr_t> touched;

    static void reset(const uint8_t* new_base)
    {
        base = new_base;
        words.clear();
        touched.clear();
    }
    static uint32_t load(const uint8_t* word)
    {
        touched.push_back(static_cast<uintptr_t>(word - base));
        const auto it = words.find(word);
        return it == words.end() ? 0 : it->second;
    }
    static void store(uint8_t* word, uint32_t value)
    {
        touched.push_back(static_cast<uintptr_t>(word - base));
        words[word] = value;
    }
};
