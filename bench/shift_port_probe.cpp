// How many rotates and compare-and-branches an x86 core issues a cycle, beside
// adds: what bounds the random value test's loops, which rotate a window once
// per word in every pass where the arithmetic test adds.
//
//     shift_port_probe
//
// Each body is repeated 16 times in a loop of independent iterations, so
// that only the core's throughput counts, not the latency of a chain; the
// bodies' compares never branch. Prints nanoseconds per body (the clock's
// rate cancels in the ratios) and each body's time over that of the same
// body with an add in place of the rotate.
#if !defined(__x86_64__)
#error "x86-64 assembly"
#endif

#include <time.h>

#include <cstdio>

namespace {

double now_seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr long ITERATIONS = 20'000'000;
constexpr int BODIES = 16;

#define SIXTEEN(body) body body body body body body body body body body body body body body body body
// The registers start at 0 in every iteration: no chain runs from one
// iteration into the next, and r8 == r9 keeps every compare equal.
#define ZERO "xor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\txor %%r10d, %%r10d\n\txor %%r11d, %%r11d\n\t"
#define PROBE(body)                                                                                                    \
    [] {                                                                                                               \
        const double start = now_seconds();                                                                            \
        for (long i = 0; i < ITERATIONS; ++i)                                                                          \
            asm volatile(ZERO SIXTEEN(body) "1:\n\t" ::: "r8", "r9", "r10", "r11", "cc");                              \
        return (now_seconds() - start) / ITERATIONS / BODIES * 1e9;                                                    \
    }()

void print(const char* name, double ns, double base) { printf("  %-26s %6.3f ns   x%.2f\n", name, ns, ns / base); }

}  // namespace

int main()
{
    // Once untimed, so that the clock has risen.
    (void)PROBE("add $2, %%r10\n\t");
    const double add = PROBE("add $2, %%r10\n\tadd $2, %%r11\n\tadd $2, %%r10\n\tadd $2, %%r11\n\t");
    const double ror = PROBE("ror $2, %%r10\n\tror $2, %%r11\n\tror $2, %%r10\n\tror $2, %%r11\n\t");
    const double add_branch = PROBE("add $2, %%r10\n\tcmp %%r8d, %%r9d\n\tjne 1f\n\t");
    const double ror_branch = PROBE("ror $2, %%r10\n\tcmp %%r8d, %%r9d\n\tjne 1f\n\t");
    printf("nanoseconds per body (x: over the same body with adds)\n");
    print("4 adds", add, add);
    print("4 rotates", ror, add);
    print("add, compare, branch", add_branch, add_branch);
    print("rotate, compare, branch", ror_branch, add_branch);
}
