#include "reply_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

class ReplyStream final : public Stream {
public:
    ReplyStream(const char* text, AfterClose action) : left_(text), action_(action) {}

    size_t deliver(std::span<const uint8_t> data) override { return data.size(); }

    int produce(std::span<uint8_t> out) override
    {
        const size_t n = std::min(strlen(left_), out.size());
        if (n == 0)
            return -1;
        memcpy(out.data(), left_, n);
        left_ += n;
        return static_cast<int>(n);
    }

    size_t poll_fds(std::span<pollfd>, bool, bool) override { return 0; }

    AfterClose after_close() const override { return action_; }

private:
    const char* left_;
    AfterClose action_;
};

}  // namespace

std::unique_ptr<Stream> start_reply(const char* text, AfterClose action)
{
    return std::unique_ptr<Stream>(new (std::nothrow) ReplyStream(text, action));
}
