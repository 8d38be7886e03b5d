/*
 * Keeps one process-wide slot through which a producer hands over a body's descriptor while a
 * scope is open; with none open, OfferReplyBodyFile ignores the offer and its by-value fd closes
 * on return.
 */
#include "reply_body_file.h"

#include <utility>

namespace common {
namespace {

struct Slot {
    bool accepted = false;
    std::optional<BodyFileRange> offered;
};

Slot& TheSlot() {
    static Slot slot;
    return slot;
}

}  // namespace

BodyFileScope::BodyFileScope() {
    TheSlot().accepted = true;
    TheSlot().offered.reset();
}

BodyFileScope::~BodyFileScope() {
    TheSlot().accepted = false;
    TheSlot().offered.reset();
}

std::optional<BodyFileRange> BodyFileScope::Take() {
    // Taking empties the slot, so a second Take gives nothing.
    return std::exchange(TheSlot().offered, std::nullopt);
}

bool BodyFilesAccepted() {
    return TheSlot().accepted;
}

void OfferReplyBodyFile(UniqueFd fd, uint64_t offset, uint64_t length) {
    if (TheSlot().accepted) {
        TheSlot().offered = BodyFileRange{std::move(fd), offset, length};
    }
}

}  // namespace common
