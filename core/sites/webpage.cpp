#include "core/sites/webpage.hpp"

#include <shared_mutex>
#include <utility>

namespace webpage {

namespace {
std::shared_mutex SLOT_LOCK;
std::shared_ptr<Reader> SLOT;  // guarded by SLOT_LOCK
}  // namespace

std::shared_ptr<Reader> reader() {
    std::shared_lock lock(SLOT_LOCK);
    return SLOT;
}

void set_reader(std::shared_ptr<Reader> reader) {
    std::shared_ptr<Reader> old;
    std::unique_lock lock(SLOT_LOCK);
    old = std::exchange(SLOT, std::move(reader));
}

}  // namespace webpage
