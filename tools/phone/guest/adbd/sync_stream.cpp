#include "sync_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "descriptors/eintr.h"
#include "descriptors/unique_fd.h"
#include "little_endian.h"
#include "message.h"

namespace {

constexpr uint32_t sync_id(const char (&name)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[3])) << 24;
}

constexpr uint32_t ID_STAT = sync_id("STAT");
constexpr uint32_t ID_LIST = sync_id("LIST");
constexpr uint32_t ID_SEND = sync_id("SEND");
constexpr uint32_t ID_RECV = sync_id("RECV");
constexpr uint32_t ID_QUIT = sync_id("QUIT");
constexpr uint32_t ID_DENT = sync_id("DENT");
constexpr uint32_t ID_DATA = sync_id("DATA");
constexpr uint32_t ID_DONE = sync_id("DONE");
constexpr uint32_t ID_OKAY = sync_id("OKAY");
constexpr uint32_t ID_FAIL = sync_id("FAIL");

constexpr size_t REQUEST_HEADER = 8;  // id, length
constexpr size_t DENT_SIZE = 20;      // id, mode, size, mtime, name length
constexpr size_t REASON_MAX = 256;
// Room for any one answer but a directory entry or a file chunk, which are
// filled to what is left.
constexpr size_t ANSWER_ROOM = REQUEST_HEADER + REASON_MAX;
constexpr mode_t MADE_DIRECTORY_MODE = 0775;
constexpr const char TEMP_NAME[] = "/.phone-adbd-XXXXXX";

// What is expected next from the host.
enum class Input {
    REQUEST_HEADER,  // a request's id and length
    PATH,            // the path of STAT, LIST, SEND or RECV
    SEND_HEADER,     // DATA or DONE of a SEND
    SEND_DATA,       // the bytes of a DATA chunk
    NONE,            // the stream ends once what is queued is sent
};

// What fills the output while the host waits for it.
enum class Output {
    ANSWERS,  // answers queued by deliver()
    LISTING,  // the entries of a LIST
    FILE,     // the chunks of a RECV
};

// stat(), or lstat() for a link that leads nowhere.
bool stat_path(const char* path, struct stat& st) { return stat(path, &st) == 0 || lstat(path, &st) == 0; }

class SyncStream final : public Stream {
public:
    ~SyncStream() override
    {
        abandon_send();
        if (directory_ != nullptr)
            closedir(directory_);
    }

    size_t deliver(std::span<const uint8_t> data) override
    {
        size_t used = 0;
        while (used < data.size() && input_ != Input::NONE && output_ == Output::ANSWERS &&
               out_length_ + ANSWER_ROOM <= out_.size())
            used += take(data.subspan(used));
        // After the end, whatever else the host sends has no reader.
        return input_ == Input::NONE ? data.size() : used;
    }

    int produce(std::span<uint8_t> out) override
    {
        if (output_ == Output::LISTING)
            fill_listing();
        else if (output_ == Output::FILE)
            fill_file_chunk();
        if (out_length_ == 0)
            return input_ == Input::NONE ? -1 : 0;
        const size_t n = std::min(out_length_, out.size());
        memcpy(out.data(), out_.data(), n);
        memmove(out_.data(), out_.data() + n, out_length_ - n);
        out_length_ -= n;
        return static_cast<int>(n);
    }

    size_t poll_fds(std::span<pollfd>, bool, bool) override { return 0; }

private:
    // Takes bytes of the current input part; how many.
    size_t take(std::span<const uint8_t> data)
    {
        if (input_ == Input::SEND_DATA) {
            const size_t n = std::min(data.size(), data_left_);
            write_chunk(data.first(n));
            data_left_ -= n;
            if (data_left_ == 0)
                input_ = Input::SEND_HEADER;
            return n;
        }
        const size_t want = input_ == Input::PATH ? path_length_ : REQUEST_HEADER;
        uint8_t* into = input_ == Input::PATH ? reinterpret_cast<uint8_t*>(path_.data()) : header_.data();
        const size_t n = std::min(data.size(), want - have_);
        memcpy(into + have_, data.data(), n);
        have_ += n;
        if (have_ == want) {
            have_ = 0;
            if (input_ == Input::PATH)
                run_request();
            else
                read_header(load_le32(header_.data()), load_le32(header_.data() + 4));
        }
        return n;
    }

    void read_header(uint32_t id, uint32_t length)
    {
        if (input_ == Input::SEND_HEADER) {
            if (id == ID_DATA && length <= SYNC_DATA_MAX) {
                data_left_ = length;
                input_ = length > 0 ? Input::SEND_DATA : Input::SEND_HEADER;
            } else if (id == ID_DATA) {
                fail_and_end("data chunk of %u bytes is over the limit of %zu", length, SYNC_DATA_MAX);
            } else if (id == ID_DONE) {
                finish_send(length);
            } else {
                fail_and_end("expected DATA or DONE");
            }
            return;
        }
        if (id == ID_QUIT) {
            input_ = Input::NONE;
        } else if (id != ID_STAT && id != ID_LIST && id != ID_SEND && id != ID_RECV) {
            fail_and_end("unknown request");
        } else if (length > SYNC_PATH_MAX) {
            fail_and_end("path of %u bytes is over the limit of %zu", length, SYNC_PATH_MAX);
        } else {
            request_ = id;
            path_length_ = length;
            input_ = Input::PATH;
            if (length == 0)
                run_request();
        }
    }

    void run_request()
    {
        path_[path_length_] = '\0';
        input_ = Input::REQUEST_HEADER;
        if (strlen(path_.data()) != path_length_) {
            fail_and_end("path holds a NUL byte");
        } else if (request_ == ID_STAT) {
            struct stat st {};
            if (!stat_path(path_.data(), st))
                st = {};
            answer_stat(ID_STAT, st, 0);
        } else if (request_ == ID_LIST) {
            start_listing();
        } else if (request_ == ID_RECV) {
            start_file();
        } else {
            start_send();
        }
    }

    // STAT and DENT share their fields; a DENT's name follows them.
    void answer_stat(uint32_t id, const struct stat& st, uint32_t name_length)
    {
        const uint32_t words[] = {id, static_cast<uint32_t>(st.st_mode), static_cast<uint32_t>(st.st_size),
                                  static_cast<uint32_t>(st.st_mtime), name_length};
        append_words(words, id == ID_DENT ? 5 : 4);
    }

    void start_listing()
    {
        directory_ = opendir(path_.data());
        if (directory_ == nullptr) {
            answer_done_listing();
            return;
        }
        output_ = Output::LISTING;
    }

    void fill_listing()
    {
        while (out_length_ + DENT_SIZE + NAME_MAX <= out_.size()) {
            errno = 0;
            dirent* entry = readdir(directory_);
            if (entry == nullptr) {
                closedir(directory_);
                directory_ = nullptr;
                output_ = Output::ANSWERS;
                answer_done_listing();
                return;
            }
            const size_t name_length = strlen(entry->d_name);
            char path[SYNC_PATH_MAX + 1 + NAME_MAX + 1];
            snprintf(path, sizeof path, "%s/%s", path_.data(), entry->d_name);
            struct stat st {};
            if (lstat(path, &st) != 0)
                continue;
            answer_stat(ID_DENT, st, static_cast<uint32_t>(name_length));
            append(entry->d_name, name_length);
        }
    }

    void answer_done_listing()
    {
        const uint32_t words[] = {ID_DONE, 0, 0, 0, 0};
        append_words(words, 5);
    }

    void start_file()
    {
        // Regular files and block devices end; a FIFO, a socket or a
        // character device could keep this one thread waiting, or never end.
        struct stat st {};
        if (stat(path_.data(), &st) != 0) {
            answer_fail("open failed: %s", strerror(errno));
            return;
        }
        if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
            answer_fail("not a regular file");
            return;
        }
        // Checked again on what was opened: the path may lead elsewhere by now.
        file_.reset(open(path_.data(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file_.valid()) {
            answer_fail("open failed: %s", strerror(errno));
            return;
        }
        if (fstat(file_.get(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))) {
            answer_fail("not a regular file");
            file_.reset();
            return;
        }
        output_ = Output::FILE;
    }

    void fill_file_chunk()
    {
        if (out_length_ + REQUEST_HEADER >= out_.size())
            return;
        uint8_t* data = out_.data() + out_length_ + REQUEST_HEADER;
        const size_t room = out_.size() - out_length_ - REQUEST_HEADER;
        const ssize_t n = retry_eintr([&] { return read(file_.get(), data, room); });
        if (n > 0) {
            const uint32_t words[] = {ID_DATA, static_cast<uint32_t>(n)};
            append_words(words, 2);
            out_length_ += static_cast<size_t>(n);
            return;
        }
        file_.reset();
        output_ = Output::ANSWERS;
        if (n < 0) {
            answer_fail("read failed: %s", strerror(errno));
        } else {
            const uint32_t words[] = {ID_DONE, 0};
            append_words(words, 2);
        }
    }

    // SEND "PATH,MODE": the data goes to a new file beside PATH that takes
    // PATH's name only once all of it is written, so that a failed or
    // abandoned transfer leaves no part of a file, and a file that was
    // there stays whole until then.
    void start_send()
    {
        input_ = Input::SEND_HEADER;
        send_error_[0] = '\0';
        send_mode_ = 0644;
        if (char* comma = strrchr(path_.data(), ','); comma != nullptr) {
            char* end = nullptr;
            const unsigned long mode = strtoul(comma + 1, &end, 10);
            if (end != comma + 1 && *end == '\0')
                send_mode_ = static_cast<mode_t>(mode);
            *comma = '\0';
        }
        if (S_ISLNK(send_mode_)) {
            set_send_error("couldn't create file: symbolic links are not supported");
            return;
        }
        if (path_[0] == '\0') {
            set_send_error("couldn't create file: %s", strerror(ENOENT));
            return;
        }
        char* slash = strrchr(path_.data(), '/');
        const size_t directory_length = slash == nullptr ? 0 : static_cast<size_t>(slash - path_.data());
        if (slash == path_.data()) {
            snprintf(temp_path_.data(), temp_path_.size(), "%s", TEMP_NAME);
        } else if (slash == nullptr) {
            snprintf(temp_path_.data(), temp_path_.size(), ".%s", TEMP_NAME);
        } else {
            snprintf(temp_path_.data(), temp_path_.size(), "%.*s%s", static_cast<int>(directory_length), path_.data(),
                     TEMP_NAME);
            make_directories(directory_length);
        }
        file_.reset(mkostemp(temp_path_.data(), O_CLOEXEC));
        if (!file_.valid()) {
            set_send_error("couldn't create file: %s", strerror(errno));
            temp_path_[0] = '\0';
        }
    }

    // Makes every missing directory of the first `length` bytes of the path.
    void make_directories(size_t length)
    {
        char directory[SYNC_PATH_MAX + 1];
        for (size_t at = 1; at <= length; at++) {
            if (at < length && path_[at] != '/')
                continue;
            memcpy(directory, path_.data(), at);
            directory[at] = '\0';
            if (mkdir(directory, MADE_DIRECTORY_MODE) != 0 && errno != EEXIST)
                return;  // mkostemp says why
        }
    }

    void write_chunk(std::span<const uint8_t> data)
    {
        if (!file_.valid() || send_error_[0] != '\0')
            return;
        errno = 0;
        if (!write_all(file_.get(), data.data(), data.size()))
            set_send_error("write failed: %s", errno != 0 ? strerror(errno) : "nothing written");
    }

    void finish_send(uint32_t mtime)
    {
        input_ = Input::REQUEST_HEADER;
        if (send_error_[0] == '\0') {
            const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
            fchmod(file_.get(), send_mode_ & 0777);
            futimens(file_.get(), times);
            if (close(file_.release()) != 0)
                set_send_error("write failed: %s", strerror(errno));
            else if (rename(temp_path_.data(), path_.data()) != 0)
                set_send_error("couldn't create file: %s", strerror(errno));
            else
                temp_path_[0] = '\0';
        }
        abandon_send();
        if (send_error_[0] != '\0') {
            answer_fail("%s", send_error_.data());
        } else {
            const uint32_t words[] = {ID_OKAY, 0};
            append_words(words, 2);
        }
    }

    // The first error of a SEND is its answer, given at its DONE.
    [[gnu::format(printf, 2, 3)]] void set_send_error(const char* format, ...)
    {
        if (send_error_[0] != '\0')
            return;
        va_list args;
        va_start(args, format);
        vsnprintf(send_error_.data(), send_error_.size(), format, args);
        va_end(args);
    }

    void abandon_send()
    {
        file_.reset();
        if (temp_path_[0] != '\0')
            unlink(temp_path_.data());
        temp_path_[0] = '\0';
    }

    [[gnu::format(printf, 2, 3)]] void answer_fail(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        answer_fail_list(format, args);
        va_end(args);
    }

    // A request no answer can follow: the reason, then the end of the stream.
    [[gnu::format(printf, 2, 3)]] void fail_and_end(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        answer_fail_list(format, args);
        va_end(args);
        abandon_send();
        input_ = Input::NONE;
    }

    [[gnu::format(printf, 2, 0)]] void answer_fail_list(const char* format, va_list args)
    {
        char reason[REASON_MAX];
        const int length = vsnprintf(reason, sizeof reason, format, args);
        const size_t size = std::min(static_cast<size_t>(std::max(length, 0)), sizeof reason - 1);
        const uint32_t words[] = {ID_FAIL, static_cast<uint32_t>(size)};
        append_words(words, 2);
        append(reason, size);
    }

    void append_words(const uint32_t* words, size_t count)
    {
        for (size_t i = 0; i < count; i++, out_length_ += 4)
            store_le32(out_.data() + out_length_, words[i]);
    }

    void append(const void* data, size_t size)
    {
        memcpy(out_.data() + out_length_, data, size);
        out_length_ += size;
    }

    Input input_ = Input::REQUEST_HEADER;
    Output output_ = Output::ANSWERS;
    std::array<uint8_t, REQUEST_HEADER> header_{};
    size_t have_ = 0;  // of the header or the path
    uint32_t request_ = 0;
    size_t path_length_ = 0;
    std::array<char, SYNC_PATH_MAX + 1> path_{};
    size_t data_left_ = 0;  // of the DATA chunk being written

    UniqueFd file_;  // the file being sent or received
    DIR* directory_ = nullptr;
    std::array<char, SYNC_PATH_MAX + sizeof TEMP_NAME> temp_path_{};
    std::array<char, REASON_MAX> send_error_{};
    mode_t send_mode_ = 0644;

    std::array<uint8_t, MAX_PAYLOAD> out_{};
    size_t out_length_ = 0;
};

}  // namespace

std::unique_ptr<Stream> start_sync() { return std::unique_ptr<Stream>(new (std::nothrow) SyncStream); }
