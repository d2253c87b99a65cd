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
    static inline uint32_t stuck_mask = 0;  // bits that keep stuck_value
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

// A word that reads wrong once: the `wrong_read`-th load of `word` since
// reset (counting from 1) returns the word with `flip` inverted; every other
// load and every store is the memory's own. A read-only pass must report
// what it saw even though the report's own read of the word then looks right.
struct FlickeringWords {
    static inline const uint8_t* word = nullptr;
    static inline int wrong_read = 0;
    static inline uint32_t flip = 0;
    static inline int loads = 0;

    static void reset(const uint8_t* new_word = nullptr, int new_wrong_read = 0, uint32_t new_flip = 0)
    {
        word = new_word;
        wrong_read = new_wrong_read;
        flip = new_flip;
        loads = 0;
    }
    static uint32_t load(const uint8_t* p)
    {
        uint32_t value = DramWords::load(p);
        if (p == word && ++loads == wrong_read)
            value ^= flip;
        return value;
    }
    static void store(uint8_t* p, uint32_t value) { DramWords::store(p, value); }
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
