// Environment variables for the client a test starts.
#pragma once

#include <cstdlib>
#include <string>

namespace qk::testing {

inline void setEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

inline void clearEnvironment(const char* name) {
#if defined(_WIN32)
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// A variable set for the client a test starts, and cleared however the test
// ends, so that a failed assertion leaves the next test a clean environment.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) { setEnvironment(name, value); }
    ~ScopedVariable() { clearEnvironment(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
};

}  // namespace qk::testing
