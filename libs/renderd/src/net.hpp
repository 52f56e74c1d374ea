// Socket helpers shared by the renderer's network clients and server.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvrl_renderd::net {

// "<strerror> (os error N)".
std::string system_text(int errno_value);

// Unsigned 16-bit decimal, an optional leading "+"; none otherwise.
std::optional<std::uint16_t> parse_u16(std::string_view text);

void set_read_timeout(int fd, std::chrono::milliseconds timeout);

// One read: the byte count, 0 at the end of the stream, or -errno (a read
// time-out is -ETIMEDOUT).
ssize_t read_some(int fd, char* buffer, std::size_t size);

}  // namespace tvrl_renderd::net
