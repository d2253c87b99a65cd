/* Counts the guest instructions a program executes under qemu's user-mode
 * emulator, and prints the total at exit (seen with -d plugin):
 *
 *     qemu-arm -plugin libinsn_count.so[,low=ADDR,high=ADDR] -d plugin PROGRAM
 *
 * With low and high only translation blocks that start in [low, high) are
 * counted. A block ends at the first branch, so a block that starts inside a
 * function stays inside it. Each block adds its instruction count to one
 * counter when it runs, as code inlined into the translated block: no
 * callback per block. The counter is shared by all guest threads without
 * atomics, so count single-threaded programs only. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qemu_plugin_api.h"

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

static uint64_t executed;
static uint64_t low;
static uint64_t high = UINT64_MAX;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    const uint64_t start = qemu_plugin_tb_vaddr(tb);
    if (start < low || start >= high)
        return;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, qemu_plugin_tb_n_insns(tb));
}

static void on_program_exit(qemu_plugin_id_t id, void *userdata)
{
    (void)id;
    (void)userdata;
    char line[64];
    snprintf(line, sizeof line, "insns: %" PRIu64 "\n", executed);
    qemu_plugin_outs(line);
}

/* "low=0x10000" style arguments; 0 when the argument is not `name`. */
static int parse_address(const char *arg, const char *name, uint64_t *value)
{
    const size_t n = strlen(name);
    if (strncmp(arg, name, n) != 0 || arg[n] != '=')
        return 0;
    char *end = NULL;
    *value = strtoull(arg + n + 1, &end, 0);
    return end != arg + n + 1 && *end == '\0';
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv)
{
    (void)info;
    for (int i = 0; i < argc; ++i) {
        if (!parse_address(argv[i], "low", &low) && !parse_address(argv[i], "high", &high)) {
            fprintf(stderr, "insn_count: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_program_exit, NULL);
    return 0;
}
