// What the AI tool tests share.
#pragma once

#include <exception>
#include <string>

namespace agent_test {

// The text of the error `work` throws; empty when it does not throw.
template <class Work>
std::string error_of(Work&& work) {
    try {
        (void)work();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace agent_test
