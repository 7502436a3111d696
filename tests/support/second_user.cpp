#include "tests/support/second_user.h"

#if !defined(_WIN32)

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "os/platform_side.h"
#include "scripted_platform/scripted_platform.h"
#include "text/unicode.h"

namespace qk::testing {
namespace {

// The command's exit status, or nothing when it could not start or outlived the hang bound.
std::optional<int> runToItsEnd(const std::string& program, const std::vector<std::u16string>& arguments) {
    const os::OwnedProcess process{os::startProcess(program, arguments).value};
    if (!process) return std::nullopt;
    const auto end = os::waitProcess(process.get(), os::Deadline::in(std::chrono::milliseconds{hangBoundMilliseconds}));
    if (!end || end->crashed) return std::nullopt;
    return end->exitStatus;
}

// useradd's statuses when another process holds the account files for a moment.
bool accountFilesBusy(int status) { return status == 1 || status == 10; }

}  // namespace

SecondUser::SecondUser() {
    if (geteuid() != 0) {
        whyNone_ =
            "only root can make a second user of the machine, and this test runs as uid " + std::to_string(geteuid());
        return;
    }
    // Named as the sweep of leftovers knows a test's own: qk-test-, then the process.
    name_ = "qk-test-u-" + narrowOf(uniqueArgument(u""));
    const std::vector<std::u16string> arguments = {
        u"--system", u"--no-create-home",  u"--home-dir",   u"/nonexistent",
        u"--shell",  u"/usr/sbin/nologin", u"--user-group", utf8ToUtf16Escaped(name_)};
    std::optional<int> status;
    for (int attempt = 0; attempt < 20; ++attempt) {
        status = runToItsEnd("useradd", arguments);
        if (!status || !accountFilesBusy(*status)) break;
        os::sleepMilliseconds(100);  // another process's useradd or userdel holds the files
    }
    if (status != 0) {
        whyNone_ = status ? "useradd refused the user " + name_ + " with status " + std::to_string(*status)
                          : "useradd could not be run";
        return;
    }
    made_ = true;
    std::array<char, 1024> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwnam_r(name_.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        whyNone_ = "the user " + name_ + " was made but cannot be found";
        made_ = false;
        runToItsEnd("userdel", {utf8ToUtf16Escaped(name_)});
        return;
    }
    uid_ = found->pw_uid;
    gid_ = found->pw_gid;
}

SecondUser::~SecondUser() {
    if (!made_) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::optional<int> status = runToItsEnd("userdel", {utf8ToUtf16Escaped(name_)});
        if (!status || !accountFilesBusy(*status)) break;
        os::sleepMilliseconds(100);
    }
}

std::optional<int> SecondUser::run(const std::string& command) const {
    if (!made_) return std::nullopt;
    return runToItsEnd("setpriv", {u"--reuid", utf8ToUtf16Escaped(std::to_string(uid_)), u"--regid",
                                   utf8ToUtf16Escaped(std::to_string(gid_)), u"--clear-groups", u"sh", u"-c",
                                   utf8ToUtf16Escaped(command)});
}

}  // namespace qk::testing

#endif
