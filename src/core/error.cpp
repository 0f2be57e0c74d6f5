// CoreError messages, the OS error texts among them.
#include "core/error.h"

#include <cstring>

namespace mivora {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    std::string out = text ? text : "Unknown error";
    out += " (os error ";
    out += std::to_string(err);
    out += ")";
    return out;
}

CoreError CoreError::io_errno(int err) { return io(os_error_text(err)); }

std::string CoreError::message() const {
    switch (kind) {
        case ErrorKind::Io: return "IO error: " + payload;
        case ErrorKind::Store: return "Store error: " + payload;
        case ErrorKind::Parse: return "Parse error: " + payload;
        case ErrorKind::PipelineBusy:
            // Another run of this process (no payload), or a run of another
            // process building this project (the payload names it).
            if (payload.empty()) return "Pipeline busy \xE2\x80\x94 another index is running";
            return "Pipeline busy \xE2\x80\x94 another index of project '" + payload + "' is running";
        case ErrorKind::Other: return payload;
        case ErrorKind::Interrupted: return "interrupted";
    }
    return payload;
}

}  // namespace mivora
