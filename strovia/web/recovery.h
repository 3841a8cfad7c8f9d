// Handler aborts: the error a route raises when it cannot go on, carrying
// the stack where it was raised so the recovery layer can log it.
#pragma once

#include <stdexcept>
#include <string>

namespace strovia {

class HandlerAbort : public std::runtime_error {
public:
    explicit HandlerAbort(const std::string& why);
    const std::string& stack() const { return stack_; }

private:
    std::string stack_;
};

// The calling thread's stack, one frame a line.
std::string current_stack();

[[noreturn]] inline void abort_handler(const std::string& why) { throw HandlerAbort(why); }

}  // namespace strovia
