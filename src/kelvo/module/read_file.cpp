/*
 * Loads a source file into memory with POSIX `open` and `read`, retrying either call when a signal
 * interrupts it, then rejects content that is not valid UTF-8. Every failure becomes one message
 * prefixed with the quoted path. Operating-system errors carry the generic description and the
 * numeric errno.
 */
#include "kelvo/module/read_file.hpp"

#include "kelvo/support/text.hpp"
#include "kelvo/transform/print.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace kelvo_module {

namespace {

// For ENOENT this is its description followed by " (os error 2)" on systems where ENOENT is 2.
std::string os_error(int error_number) {
    return std::generic_category().message(error_number) + " (os error " +
           std::to_string(error_number) + ")";
}

// Reads everything from `fd`; on failure returns the description of the error.
std::expected<std::string, std::string> read_all(int fd) {
    std::string content;
    // The 64 KiB buffer lives on the stack; chunks are appended until `read` returns 0 at end of
    // file.
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read is retried; any other error discards what was read so far.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

std::expected<std::string, std::string> read_source_file(std::string_view path) {
    const auto fail = [&](const std::string& description) {
        return std::unexpected("reading " + kelvo_transform::quoted(path) + ": " + description);
    };
    // `open` would stop at an embedded NUL and open a shorter path, so such names are rejected
    // first.
    if (path.find('\0') != std::string_view::npos) {
        return fail("file name contained an unexpected NUL byte");
    }
    const std::string c_path(path);
    int fd = -1;
    do {
        // O_CLOEXEC keeps the descriptor from being inherited by programs this process execs.
        fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail(os_error(errno));
    }
    // The descriptor is closed whatever `read_all` returned, before its result is examined.
    std::expected<std::string, std::string> content = read_all(fd);
    ::close(fd);
    if (!content) {
        return fail(content.error());
    }
    // The check runs only after the whole file has been read, so an invalid file is read in full
    // first.
    if (!kelvo::text::is_valid_utf8(*content)) {
        return fail("stream did not contain valid UTF-8");
    }
    return content;
}

} // namespace kelvo_module
