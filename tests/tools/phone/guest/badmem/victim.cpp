// The process whose memory phone-badmem's tests hold a bit of: it names
// itself "victimPID", maps PAGES locked pages of ones and prints their
// address; then for each command on standard input it moves the pages to
// another address (m: mremap keeps their frames), unmaps them (u) or exits
// (q), filling what it has with ones again and printing the address (0
// once unmapped). It is built without the sanitizers: their shadow maps
// terabytes, which a search of every page would take hours over.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main()
{
    constexpr size_t PAGE = 4096, PAGES = 4;
    char name[16];
    snprintf(name, sizeof name, "victim%d", static_cast<int>(getpid() % 10000000));
    prctl(PR_SET_NAME, name);
    void* pages = mmap(nullptr, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Where the pages move to: an address kept free for them.
    void* elsewhere = mmap(nullptr, PAGES * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED || elsewhere == MAP_FAILED || mlock(pages, PAGES * PAGE) != 0) {
        perror("victim");
        return 1;
    }
    for (int command = 'f'; command != 'q' && command != EOF; command = getchar()) {
        if (command == 'm') {
            pages = mremap(pages, PAGES * PAGE, PAGES * PAGE, MREMAP_MAYMOVE | MREMAP_FIXED, elsewhere);
            if (pages == MAP_FAILED) {
                perror("victim: mremap");
                return 1;
            }
        } else if (command == 'u') {
            munmap(pages, PAGES * PAGE);
            pages = nullptr;
        }
        if (pages != nullptr)
            memset(pages, 0xFF, PAGES * PAGE);
        printf("%ju\n", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(pages)));
        fflush(stdout);
    }
    return 0;
}
