#include "auth_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "descriptors/eintr.h"
#include "descriptors/unique_fd.h"

bool make_auth_token(AuthToken& token)
{
    // Early in boot getrandom() would wait for the pool; the urandom device
    // answers at once, as adbd must.
    const ssize_t got = retry_eintr([&] { return getrandom(token.data(), token.size(), GRND_NONBLOCK); });
    if (got == static_cast<ssize_t>(token.size()))
        return true;
    UniqueFd urandom(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!urandom.valid())
        return false;
    size_t have = 0;
    while (have < token.size()) {
        const ssize_t n = retry_eintr([&] { return read(urandom.get(), token.data() + have, token.size() - have); });
        if (n <= 0)
            return false;
        have += static_cast<size_t>(n);
    }
    return true;
}
