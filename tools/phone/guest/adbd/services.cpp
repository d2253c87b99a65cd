#include "services.h"

#include <cstring>

#include "privileges.h"
#include "reply_stream.h"
#include "subprocess_stream.h"
#include "sync_stream.h"

namespace {

// The text after `prefix` when `name` starts with it, else null.
const char* after(const char* name, const char* prefix)
{
    const size_t length = strlen(prefix);
    return strncmp(name, prefix, length) == 0 ? name + length : nullptr;
}

}  // namespace

std::unique_ptr<Stream> open_service(const char* name, const ServiceOptions& options)
{
    if (const char* command = after(name, "shell:"))
        return start_terminal_command(options.shell, command[0] != '\0' ? command : nullptr);
    if (const char* command = after(name, "exec:"))
        return start_pipe_command(options.shell, command);
    if (strcmp(name, "sync:") == 0)
        return start_sync();
    if (strcmp(name, "root:") == 0) {
        const RootAnswer answer = root_answer();
        return start_reply(answer.text, answer.restart ? AfterClose::RESTART_AS_ROOT : AfterClose::NOTHING);
    }
    if (after(name, "reboot:") != nullptr)
        return start_reply("", AfterClose::REBOOT);
    return nullptr;
}
