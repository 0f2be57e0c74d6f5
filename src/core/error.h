// CoreError: the one error value that travels from any operation up to the
// module boundary, where it becomes a RuntimeError.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace mivora {

// Interrupted: the caller's Interrupt asked the work to stop; the boundary
// raises the caller's own pending exception, not a message.
enum class ErrorKind : std::uint8_t { Io, Store, Parse, PipelineBusy, Other, Interrupted };

struct CoreError {
    ErrorKind kind = ErrorKind::Other;
    std::string payload;  // empty for Interrupted; for PipelineBusy, the project another process builds (or empty)

    // The full text raised to Python: prefix plus payload.
    std::string message() const;

    static CoreError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
    static CoreError io_errno(int err);
    static CoreError store(std::string text) { return {ErrorKind::Store, std::move(text)}; }
    static CoreError parse(std::string text) { return {ErrorKind::Parse, std::move(text)}; }
    static CoreError busy() { return {ErrorKind::PipelineBusy, {}}; }
    static CoreError other(std::string text) { return {ErrorKind::Other, std::move(text)}; }
    static CoreError interrupted() { return {ErrorKind::Interrupted, {}}; }
};

template <class T>
using Result = std::expected<T, CoreError>;

// "{strerror text} (os error N)", the operating system's description of errno N.
std::string os_error_text(int err);

inline constexpr const char* kInvalidUtf8Stream = "stream did not contain valid UTF-8";

}  // namespace mivora
