// How the producer's steps report a refusal: a reason that tests and the
// cache can reason about, and a detail for the log.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace thumb {

enum class Refusal {
    NotADescriptor,   // the file is not the text "/proc/self/fd/N" of an open descriptor
    NotARegularFile,
    FileTooLarge,
    UnknownType,      // the file's name has no extension that is served
    WrongKind,        // an image where a video was announced, or the reverse
    ContentMismatch,  // the first bytes are not those of the extension's format
    TooManyPixels,    // refused on the header, before any pixel was decoded
    Undecodable,      // the decoder refused the data (damaged, truncated, unsupported)
    NoVideoStream,
    CodecNotAllowed,
    DeadlineExceeded,
    Internal,         // a fault of ours or of the system, not of the file
};

const char* RefusalName(Refusal refusal);

// True when the refusal follows from the file's content alone, so that it
// holds for as long as the file keeps its identity and may be remembered.
bool DependsOnlyOnContent(Refusal refusal);

struct Failure {
    Refusal refusal;
    std::string detail;
};

template <typename T>
class Result {
public:
    Result(T value) : m_value(std::move(value)) {}  // NOLINT: implicit on purpose, as for std::optional
    Result(Failure failure) : m_failure(std::move(failure)) {}  // NOLINT

    bool Ok() const { return m_value.has_value(); }
    T& Value() { return *m_value; }
    const T& Value() const { return *m_value; }
    const Failure& Error() const { return m_failure; }

private:
    std::optional<T> m_value;
    Failure m_failure{Refusal::Internal, {}};
};

inline Failure Refuse(Refusal refusal, std::string detail = {}) {
    return Failure{refusal, std::move(detail)};
}

}  // namespace thumb
