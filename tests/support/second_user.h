// A second user of this machine, for what another local user would do beside
// the team's account: own a file, plant an object, run a program.
#pragma once

#if !defined(_WIN32)

#include <optional>
#include <string>

namespace qk::testing {

// Made for one test and removed after it (a user left by a test that was
// killed is removed by tests/sweep_leftovers.sh). Only root can make one;
// elsewhere, or where the system refuses, there is none, and whyNone() says
// why, for the test to skip with.
class SecondUser {
public:
    SecondUser();
    ~SecondUser();
    SecondUser(const SecondUser&) = delete;
    SecondUser& operator=(const SecondUser&) = delete;

    explicit operator bool() const { return made_; }
    const std::string& whyNone() const { return whyNone_; }
    const std::string& name() const { return name_; }
    unsigned uid() const { return uid_; }
    unsigned gid() const { return gid_; }
    // Runs the shell command line as this user, in the caller's folder and
    // environment: its exit status, or nothing when it outlived the hang
    // bound (it is killed then).
    std::optional<int> run(const std::string& command) const;

private:
    bool made_ = false;
    std::string whyNone_;
    std::string name_;
    unsigned uid_ = 0;
    unsigned gid_ = 0;
};

}  // namespace qk::testing

#endif
