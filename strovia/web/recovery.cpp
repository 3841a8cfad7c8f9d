/*
 * Captures the calling thread's stack as text and stores it in the handler exception.
 */
#include "web/recovery.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace strovia {

std::string current_stack() {
    void* frames[64];
    int n = backtrace(frames, 64);
    // A single malloc block holds all names; null gives an empty stack.
    std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
    std::string out;
    for (int i = 0; names && i < n; ++i) out.append(names.get()[i]).append("\n");
    return out;
}

HandlerAbort::HandlerAbort(const std::string& why) : std::runtime_error(why), stack_(current_stack()) {}

}  // namespace strovia
