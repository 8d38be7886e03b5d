#include "result.h"

namespace thumb {

const char* RefusalName(Refusal refusal) {
    switch (refusal) {
        case Refusal::NotADescriptor:
            return "not a resolved descriptor";
        case Refusal::NotARegularFile:
            return "not a regular file";
        case Refusal::FileTooLarge:
            return "file too large";
        case Refusal::UnknownType:
            return "type not served";
        case Refusal::WrongKind:
            return "image and video confused";
        case Refusal::ContentMismatch:
            return "content does not match the extension";
        case Refusal::TooManyPixels:
            return "too many pixels";
        case Refusal::Undecodable:
            return "undecodable";
        case Refusal::NoVideoStream:
            return "no decodable video stream";
        case Refusal::CodecNotAllowed:
            return "codec not allowed";
        case Refusal::DeadlineExceeded:
            return "decode deadline exceeded";
        case Refusal::Internal:
            break;
    }
    return "internal failure";
}

bool DependsOnlyOnContent(Refusal refusal) {
    switch (refusal) {
        case Refusal::ContentMismatch:
        case Refusal::TooManyPixels:
        case Refusal::Undecodable:
        case Refusal::NoVideoStream:
        case Refusal::CodecNotAllowed:
        case Refusal::DeadlineExceeded:
            return true;
        default:
            return false;
    }
}

}  // namespace thumb
