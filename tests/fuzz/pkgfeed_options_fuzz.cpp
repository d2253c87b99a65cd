// Arbitrary command lines (the input split at NUL bytes into arguments):
// the options read as a plain scan of the words reads them (-1 at the first
// letter other than w before "--", 1 when -w was given, 0 otherwise), and a
// whole run without -w returns that result after exactly one copy or, for a
// bad option, none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "pkgfeed_fixture.h"

namespace {

constexpr size_t MAX_ARGS = 64;
const char LIST[] = "com.example 10001 0 /data/data/com.example default none\n";

int reference_options(const std::vector<std::string>& words)
{
    // The option parser moves non-options aside and reads on, unless the
    // environment asks for POSIX order, where the first non-option ends it.
    bool posix_order = getenv("POSIXLY_CORRECT") != nullptr;
    int watch = 0;
    for (size_t i = 1; i < words.size(); i++) {
        const std::string& w = words[i];
        if (w == "--")
            break;
        if (w.size() < 2 || w[0] != '-') {
            if (posix_order)
                break;
            continue;
        }
        for (size_t c = 1; c < w.size(); c++) {
            if (w[c] != 'w')
                return -1;
            watch = 1;
        }
    }
    return watch;
}

// A fresh argv over copies of the words: the parser reorders it.
struct Argv {
    explicit Argv(const std::vector<std::string>& words) : copies(words)
    {
        for (std::string& w : copies)
            pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(copies.size()); }
    std::vector<std::string> copies;
    std::vector<char*> pointers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace pkgfeed_fixture;
    std::vector<std::string> words = {"pkgfeed"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < MAX_ARGS; i++) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    if (size != 0 && words.size() < MAX_ARGS)
        words.push_back(word);

    int expected = reference_options(words);
    opterr = 0;  // no parser messages on the fuzzer's output
    optind = 0;  // the parser starts over on a new command line
    Argv options(words);
    if (read_options(options.argc(), options.pointers.data()) != expected)
        __builtin_trap();
    if (expected == 1)
        return 0;  // the watch runs until an error

    static const bool listed = [] {
        tree().write(PACKAGES_LIST_PATH, LIST);
        return true;
    }();
    (void)listed;
    start_run();
    optind = 0;
    Argv run(words);
    if (pkgfeed_main(run.argc(), run.pointers.data()) != expected)
        __builtin_trap();
    if (sent() != (expected == 0 ? std::string(LIST) + "\n" : std::string()))
        __builtin_trap();
    return 0;
}
