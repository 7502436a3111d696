// The operating-system layer's promises that the client and the platform's side stand on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/platform_side.h"
#include "protocol/channel_names.h"
#include "scripted_platform/scripted_platform.h"
#include "tests/support/scoped.h"
#include "text/unicode.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#if !defined(_WIN32)
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "os/posix/posix_channels.h"
#include "tests/support/second_user.h"
#else
#include "os/win32/win32_handles.h"
#endif

namespace qk::os {
namespace {

Deadline hangBound() { return Deadline::in(std::chrono::milliseconds{testing::hangBoundMilliseconds}); }

std::atomic<bool> keepRunning{true};
std::atomic<std::int64_t> progress{0};

void countUntilStopped(void*) {
    while (keepRunning.load(std::memory_order_relaxed)) progress.fetch_add(1, std::memory_order_relaxed);
}

void waitUntilFinished(ThreadHandle thread) {
    for (const Deadline bound = hangBound(); !threadFinished(thread) && !bound.passed();) sleepMilliseconds(1);
}

TEST(ThreadTest, SuspendStopsTheThreadAtOnceEvenRightAfterItStarts) {
    for (int round = 0; round < 50; ++round) {
        keepRunning = true;
        const ThreadHandle thread = startThread(countUntilStopped, nullptr).value;
        ASSERT_NE(thread, ThreadHandle::invalid);
        EXPECT_TRUE(suspendThread(thread, testing::hangBoundMilliseconds).ok());  // must return, however early
        const std::int64_t stoppedAt = progress.load();
        sleepMilliseconds(5);
        EXPECT_EQ(progress.load(), stoppedAt) << "round " << round;
        EXPECT_TRUE(resumeThread(thread).ok());
        for (const Deadline bound = hangBound(); progress.load() == stoppedAt && !bound.passed();) sleepMilliseconds(1);
        EXPECT_NE(progress.load(), stoppedAt) << "round " << round;
        keepRunning = false;
        waitUntilFinished(thread);
        EXPECT_TRUE(threadFinished(thread));
        closeThread(thread);
    }
}

TEST(ThreadTest, SuspendingAThreadThatHasFinishedReturns) {
    keepRunning = false;
    const ThreadHandle thread = startThread(countUntilStopped, nullptr).value;
    waitUntilFinished(thread);
    ASSERT_TRUE(threadFinished(thread));
    EXPECT_TRUE(suspendThread(thread, testing::hangBoundMilliseconds).ok())
        << "a thread that has finished is left alone";
    // Whether the system calls undoing no suspension an error is its own to
    // say; that the call returns is the test.
    (void)resumeThread(thread);
    closeThread(thread);
}

// The thread is handed its context, and a suspension taken while it waits in
// a system call holds it there until the resume.
TEST(ThreadTest, BodyGetsItsContextAndAParkedThreadResumesInsideItsCall) {
    struct Context {
        std::atomic<int> steps{0};
    } context;
    const auto body = [](void* argument) {
        auto& self = *static_cast<Context*>(argument);
        for (int step = 0; step < 40; ++step) {
            sleepMilliseconds(1);
            self.steps.fetch_add(1);
        }
    };
    const Result<ThreadHandle> thread = startThread(body, &context);
    ASSERT_TRUE(thread.ok()) << errorText(thread.error);
    for (const Deadline bound = hangBound(); context.steps.load() == 0 && !bound.passed();) sleepMilliseconds(1);
    EXPECT_TRUE(suspendThread(thread.value, testing::hangBoundMilliseconds).ok());
    const int stoppedAt = context.steps.load();
    sleepMilliseconds(20);
    EXPECT_EQ(context.steps.load(), stoppedAt);
    EXPECT_TRUE(resumeThread(thread.value).ok());
    waitUntilFinished(thread.value);
    EXPECT_EQ(context.steps.load(), 40);
    closeThread(thread.value);
}

TEST(BlockTest, BothSidesSeeOneBlockAndAnUnnamedBlockIsPrivate) {
    const std::string name = "qkblocktest" + std::to_string(processId());
    const Result<BlockHandle> platformSide = createFreshBlock(name);
    ASSERT_TRUE(platformSide.ok()) << errorText(platformSide.error);
    const Result<BlockHandle> clientSide = openBlock(name);
    ASSERT_TRUE(clientSide.ok()) << errorText(clientSide.error);
    auto* written = static_cast<volatile std::uint8_t*>(mapBlock(platformSide.value).value);
    auto* read = static_cast<volatile std::uint8_t*>(mapBlock(clientSide.value).value);
    ASSERT_TRUE(written != nullptr && read != nullptr);
    EXPECT_EQ(read[0], 0);
    EXPECT_EQ(read[blockBytes - 1], 0);
    written[0] = 'S';
    written[blockBytes - 1] = 'x';  // the whole page is shared
    EXPECT_EQ(read[0], 'S');
    EXPECT_EQ(read[blockBytes - 1], 'x');

    const BlockHandle unnamed = openBlock("").value;
    auto* privateView = static_cast<volatile std::uint8_t*>(mapBlock(unnamed).value);
    ASSERT_NE(privateView, nullptr);
    EXPECT_EQ(privateView[0], 0);

    for (volatile std::uint8_t* view : {written, read, privateView}) unmapBlock(const_cast<std::uint8_t*>(view));
    for (BlockHandle block : {clientSide.value, platformSide.value, unnamed}) closeBlock(block);
}

// A platform may shrink its block under the client's mapping, or make it anew
// under the same name. Reading a letter never faults, and says the block has
// gone once the byte is no longer there; checkBlockServes says so as soon as
// the block is less than whole or its name is another's.
TEST(BlockTest, AShrunkOrReplacedBlockIsSeenWithoutAFault) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps a mapped block whole, and its name its own, while a handle is open";
#else
    struct Case {
        const char* what;
        bool replaced;
        off_t newSize;
        bool letterStillRead;  // the byte at offset 1 is still in the object
    };
    for (const Case& change :
         {Case{"shrunk below the block", false, 16, true}, Case{"shrunk to nothing", false, 0, false},
          Case{"made anew under its name", true, off_t{blockBytes}, true}}) {
        SCOPED_TRACE(change.what);
        const std::string name = "qkshrinktest" + std::to_string(processId());
        const OwnedBlock platformSide{createFreshBlock(name).value};
        ASSERT_NE(platformSide.get(), BlockHandle::invalid);
        const Result<BlockHandle> clientSide = openBlock(name);
        ASSERT_TRUE(clientSide.ok()) << errorText(clientSide.error);
        const OwnedBlock ownedClientSide{clientSide.value};
        const OwnedView view{mapBlock(clientSide.value).value};
        ASSERT_TRUE(view);
        const std::string objectName = posix::sharedMemoryNameFor(name);
        const int descriptor = shm_open(objectName.c_str(), O_RDWR, 0);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(pwrite(descriptor, "xS", 2, 0), 2);
        EXPECT_EQ(readBlockByte(clientSide.value, view.get(), 1).value, 'S');
        EXPECT_TRUE(checkBlockServes(clientSide.value).ok());

        if (change.replaced) {
            ASSERT_EQ(shm_unlink(objectName.c_str()), 0);
            const int another = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(another, 0);
            EXPECT_EQ(ftruncate(another, change.newSize), 0);
            close(another);
        } else {
            EXPECT_EQ(ftruncate(descriptor, change.newSize), 0);
        }
        close(descriptor);
        EXPECT_EQ(checkBlockServes(clientSide.value).code, blockGoneCode);
        const Result<std::uint8_t> letter = readBlockByte(clientSide.value, view.get(), 1);
        if (change.letterStillRead) {
            EXPECT_EQ(letter.value, 'S');
        } else {
            EXPECT_EQ(letter.error.code, blockGoneCode);
        }
    }  // the platform's side removes the name, whichever object it names
#endif
}

// Each failure carries its own reason, whatever an earlier call left behind.
TEST(ErrorTest, AFailedCallReturnsItsOwnReason) {
    const Result<PipeHandle> nobody = openPipe(u"\\\\.\\pipe\\QK14nobody-serves-this\\");
    EXPECT_EQ(nobody.value, PipeHandle::invalid);
    EXPECT_FALSE(nobody.ok());
    EXPECT_EQ(openPipe(u"not a pipe name").value, PipeHandle::invalid);

    // A name far past what either system takes, after a call that failed for another reason.
    const Result<PipeServerHandle> tooLong = createPipeServer(pipeNameFor(1, std::u16string(1000, u'x')));
    EXPECT_EQ(tooLong.value, PipeServerHandle::invalid);
    ASSERT_FALSE(tooLong.ok());
#if !defined(_WIN32)
    EXPECT_EQ(errorText(tooLong.error), errorText(Error{ENAMETOOLONG}));
#endif
    EXPECT_FALSE(errorText(tooLong.error).empty());

    const Result<ProcessHandle> missing = startProcess("no-such-program-anywhere", {});
    EXPECT_EQ(missing.value, ProcessHandle::invalid);
    EXPECT_FALSE(missing.ok());
}

TEST(OwnerTest, ReleasesOnScopeExitAndMovesOwnership) {
    const std::string name = "qkownertest" + std::to_string(processId());
    {
        OwnedBlock first{createFreshBlock(name).value};
        ASSERT_TRUE(first);
        OwnedBlock second = std::move(first);
        EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the point of the test
        EXPECT_TRUE(second);
    }
    // Released once, by the last owner: the name is free for a fresh block.
    OwnedBlock again{createFreshBlock(name).value};
    EXPECT_TRUE(again);
}

// Only a real folder of this user's, closed to everyone else, may hold the
// sockets: anything else could let another user plant or reach an endpoint.
TEST(SocketDirectoryTest, OnlyAPrivateFolderOfThisUserIsTrusted) {
#if defined(_WIN32)
    GTEST_SKIP() << "named pipes need no folder on Windows";
#else
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("qk-dir-test-" + std::to_string(processId()));
    fs::create_directories(root);
    const auto make = [&](const char* name, mode_t mode) {
        const fs::path folder = root / name;
        fs::create_directory(folder);
        chmod(folder.c_str(), mode);
        return folder.string();
    };
    using posix::DirectoryState;
    EXPECT_EQ(posix::socketDirectoryState(make("private", 0700)), DirectoryState::secure);
    EXPECT_EQ(posix::socketDirectoryState(make("readable", 0755)), DirectoryState::insecure);
    EXPECT_EQ(posix::socketDirectoryState(make("group", 0770)), DirectoryState::insecure);
    EXPECT_EQ(posix::socketDirectoryState(make("others-enter", 0701)), DirectoryState::insecure);
    fs::create_directory_symlink(root / "private", root / "link");
    EXPECT_EQ(posix::socketDirectoryState((root / "link").string()), DirectoryState::insecure);
    std::ofstream{root / "file"} << "not a folder";
    chmod((root / "file").c_str(), 0600);
    EXPECT_EQ(posix::socketDirectoryState((root / "file").string()), DirectoryState::insecure);
    EXPECT_EQ(posix::socketDirectoryState((root / "missing").string()), DirectoryState::missing);
    fs::remove_all(root);
#endif
}

TEST(SocketDirectoryTest, PipeNamesMapToEncodedSocketPaths) {
#if defined(_WIN32)
    GTEST_SKIP() << "named pipes are used as they are on Windows";
#else
    const std::string folder = "/tmp/qk-" + std::to_string(getuid()) + "/";
    struct Case {
        std::u16string pipeName;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {u"\\\\.\\pipe\\QK147\\", folder + "QK147%5C", 0},
        {u"\\\\.\\pipe\\QK14", folder + "QK14", 0},
        {u"\\\\.\\pipe\\QK14a/../b c\u4E2D\\", folder + "QK14a%2F..%2Fb%20c%E4%B8%AD%5C", 0},
        // Too long to encode in a socket address: named by the digest of its bytes.
        {u"\\\\.\\pipe\\QK14" + std::u16string(200, u'x'),
         folder + "%sha256-" + posix::sha256Hex("QK14" + std::string(200, 'x')), 0},
        // The longest name Windows takes, and one unit more.
        {u"\\\\.\\pipe\\QK14" + std::u16string(243, u'x'),
         folder + "%sha256-" + posix::sha256Hex("QK14" + std::string(243, 'x')), 0},
        {u"\\\\.\\pipe\\QK14" + std::u16string(244, u'x'), "", ENAMETOOLONG},
        {u"\\\\.\\pipe\\QK14\xDC80", "", EILSEQ},  // no UTF-8 form
        {u"\\\\.\\other\\QK14", "", EINVAL},
    };
    for (const Case& c : cases) {
        const Result<std::string> path = posix::socketPathFor(c.pipeName);
        EXPECT_EQ(path.value, c.path);
        EXPECT_EQ(path.error.code, c.error) << c.path;
        EXPECT_LT(path.value.size(), sizeof(sockaddr_un::sun_path));
    }
    const std::string block = "/qk-" + std::to_string(getuid()) + "-";
    EXPECT_EQ(posix::sharedMemoryNameFor("12"), block + "12");
    EXPECT_EQ(posix::sharedMemoryNameFor("a/b"), block + "a%2Fb");
    const std::string chinese = *utf16ToUtf8Strict(std::u16string(30, u'\u4E2D'));
    EXPECT_EQ(posix::sharedMemoryNameFor(chinese), block + "%sha256-" + posix::sha256Hex(chinese));
#endif
}

// A name too long for the system in its encoded form is named by its
// SHA-256, which any program on the platform's side can compute with its
// own: the standard's examples, and lengths at the ends of a block's padding.
TEST(SocketDirectoryTest, TheDigestThatNamesALongChannelIsSha256) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows takes the names as they are";
#else
    const std::pair<std::string, std::string> digests[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& [bytes, digest] : digests) EXPECT_EQ(posix::sha256Hex(bytes), digest) << bytes.size() << " bytes";
#endif
}

// A launch argument of up to 85 characters of any script names both its
// channels, each apart from every other argument's, within the system's limits.
TEST(SocketDirectoryTest, ALaunchArgumentOf85CharactersOfAnyScriptNamesItsChannels) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows takes the names as they are";
#else
    std::u16string owls;
    for (int i = 0; i < 85; ++i) owls += u"\U0001F989";  // two UTF-16 units each, four bytes in UTF-8
    const std::u16string arguments[] = {
        std::u16string(85, u'\u4E2D'), std::u16string(84, u'\u4E2D') + u"x", owls,
        std::u16string(85, u'\u0416'), std::u16string(85, u'\u05D0'),        std::u16string(85, u'x')};
    std::set<std::string> names;
    for (const std::u16string& argument : arguments) {
        const Result<std::string> path = posix::socketPathFor(pipeNameFor(1, argument));
        ASSERT_TRUE(path.ok()) << errorText(path.error);
        EXPECT_LT(path.value.size(), sizeof(sockaddr_un::sun_path));
        const std::string block = posix::sharedMemoryNameFor(*utf16ToUtf8Strict(argument));
        EXPECT_LE(block.size(), std::size_t{1} + NAME_MAX);
        EXPECT_EQ(block.find('/', 1), std::string::npos);
        names.insert(path.value);
        names.insert(block);
    }
    EXPECT_EQ(names.size(), 2 * std::size(arguments));
#endif
}

// ---- Files written for the user -------------------------------------------------

#if !defined(_WIN32)
// Folders of the test's own: one that everybody may write, as /tmp is, and
// one that nobody else may.
struct OutputFolders {
    testing::ScopedFolder root{"qk-test-outputs-" + testing::narrowOf(testing::uniqueArgument(u""))};
    std::filesystem::path shared = root.path() / "shared";
    std::filesystem::path own = root.path() / "own";
    OutputFolders() {
        std::filesystem::create_directory(shared);
        std::filesystem::create_directory(own);
        chmod(shared.c_str(), 01777);
        chmod(own.c_str(), 0700);
    }
};

void put(const std::filesystem::path& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream{path, std::ios::binary} << text;
    chmod(path.c_str(), mode);
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}
#endif

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

std::u16string pathText(const std::filesystem::path& path) { return utf8ToUtf16Escaped(path.string()); }

enum class Way { appended, emptied, staged };
[[maybe_unused]] constexpr Way everyWay[] = {Way::appended, Way::emptied, Way::staged};
[[maybe_unused]] const char* nameOf(Way way) {
    return way == Way::appended ? "appended" : way == Way::emptied ? "emptied" : "staged";
}

// Opens the path the way asked, writes the text and, staged, puts it in
// place. Returns the error of the opening.
Error writeThrough(const std::filesystem::path& path, Way way, std::string_view text) {
    const auto bytes = std::as_bytes(std::span{text});
    if (way == Way::staged) {
        Result<StagedFile> staged = createStagedFile(pathText(path));
        if (!staged.ok()) return staged.error;
        EXPECT_TRUE(writeFile(staged.value.file, bytes).ok());
        EXPECT_TRUE(placeStagedFile(staged.value).ok());
        return {};
    }
    const Result<FileHandle> file =
        openFileForWriting(pathText(path), way == Way::appended ? FileStart::atItsEnd : FileStart::empty);
    if (!file.ok()) return file.error;
    EXPECT_TRUE(writeFile(file.value, bytes).ok());
    closeFile(file.value);
    return {};
}

// Another user can plant a link in a folder they may write, or change one
// there between a look and a write: such a link is refused, on the way or at
// the end, every way a file is written. In a folder nobody else may write, a
// link is the user's own and is written through, the link left in place.
TEST(OutputFileTest, ALinkIsFollowedOnlyInAFolderNobodyElseMayWrite) {
#if defined(_WIN32)
    GTEST_SKIP() << "a link takes a privilege on Windows that other users lack";
#else
    namespace fs = std::filesystem;
    for (const Way way : everyWay) {
        SCOPED_TRACE(nameOf(way));
        const OutputFolders folders;
        const fs::path victim = folders.root.path() / "victim";
        put(victim, "earlier\n");
        fs::create_symlink(fs::absolute(victim), folders.shared / "out");
        fs::create_directory_symlink(fs::absolute(folders.own), folders.shared / "on-the-way");
        fs::create_symlink("../victim", folders.own / "out");
        EXPECT_EQ(writeThrough(folders.shared / "out", way, "new\n").code, linkInSharedFolderCode);
        EXPECT_EQ(writeThrough(folders.shared / "on-the-way" / "file", way, "new\n").code, linkInSharedFolderCode);
        EXPECT_EQ(contentOf(victim), "earlier\n");
        EXPECT_FALSE(fs::exists(folders.own / "file"));
        EXPECT_EQ(modeOf(victim), 0600u);

        EXPECT_TRUE(writeThrough(folders.own / "out", way, "new\n").ok());
        EXPECT_EQ(contentOf(victim), way == Way::appended ? "earlier\nnew\n" : "new\n");
        EXPECT_TRUE(fs::is_symlink(folders.own / "out"));
        EXPECT_EQ(modeOf(victim), 0600u);
        // Staged beside the file the link leads to, and nothing of it left there.
        for (const auto& entry : fs::recursive_directory_iterator{folders.root.path()}) {
            EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
        }
    }
#endif
}

// In a folder that others may write, only a file of this user's alone is
// written: one under a second name (a hard link another user made to a file
// of ours they cannot reach otherwise) is refused. In a folder of the user's
// own, any file of theirs is written; and a file made anew is its owner's alone.
TEST(OutputFileTest, InAFolderOthersMayWriteOnlyAFileOfThisUsersAloneIsWritten) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX owners and modes";
#else
    namespace fs = std::filesystem;
    for (const Way way : everyWay) {
        SCOPED_TRACE(nameOf(way));
        const OutputFolders folders;
        const fs::path victim = folders.root.path() / "victim";
        put(victim, "earlier\n");
        fs::create_hard_link(victim, folders.shared / "second-name");
        EXPECT_EQ(writeThrough(folders.shared / "second-name", way, "new\n").code, notThisUsersFileCode);
        EXPECT_EQ(contentOf(victim), "earlier\n");
        fs::remove(folders.shared / "second-name");

        fs::create_hard_link(victim, folders.own / "second-name");
        EXPECT_TRUE(writeThrough(folders.own / "second-name", way, "own\n").ok());
        EXPECT_EQ(contentOf(folders.own / "second-name"), way == Way::appended ? "earlier\nown\n" : "own\n");

        put(folders.shared / "ours", "ours\n");
        EXPECT_TRUE(writeThrough(folders.shared / "ours", way, "new\n").ok());
        EXPECT_EQ(contentOf(folders.shared / "ours"), way == Way::appended ? "ours\nnew\n" : "new\n");

        EXPECT_TRUE(writeThrough(folders.shared / "made", way, "made\n").ok());
        EXPECT_EQ(contentOf(folders.shared / "made"), "made\n");
        EXPECT_EQ(modeOf(folders.shared / "made"), 0600u);
    }
#endif
}

// Another user's file in a folder both may write, and a link they planted
// there, are never written, whichever way, and stay as they were.
TEST(OutputFileTest, AnotherUsersFileOrLinkInAFolderOthersMayWriteIsNeverWritten) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX owners and modes";
#else
    namespace fs = std::filesystem;
    const testing::SecondUser other;
    if (!other) GTEST_SKIP() << other.whyNone();
    for (const Way way : everyWay) {
        SCOPED_TRACE(nameOf(way));
        const OutputFolders folders;
        const fs::path theirs = folders.shared / "theirs";
        put(theirs, "theirs\n", 0666);
        ASSERT_EQ(chown(theirs.c_str(), other.uid(), other.gid()), 0);
        EXPECT_EQ(writeThrough(theirs, way, "new\n").code, notThisUsersFileCode);
        EXPECT_EQ(contentOf(theirs), "theirs\n");

        const fs::path victim = folders.root.path() / "victim";
        put(victim, "earlier\n");
        fs::create_symlink(fs::absolute(victim), folders.shared / "planted");
        ASSERT_EQ(lchown((folders.shared / "planted").c_str(), other.uid(), other.gid()), 0);
        EXPECT_EQ(writeThrough(folders.shared / "planted", way, "new\n").code, linkInSharedFolderCode);
        EXPECT_EQ(contentOf(victim), "earlier\n");
    }
#endif
}

// A staged file is made new, in the folder of its place, under a name nobody
// can guess and so make first (the place's name, 16 random hex digits,
// ".partial"), readable by its owner alone; once put in place it takes the
// permissions of the file of this user's that it replaces. A file at the name
// staging took before (the process id's) is never touched.
TEST(OutputFileTest, AStagedFileIsNewAndNamedSoThatNobodyCanMakeItFirst) {
    namespace fs = std::filesystem;
    const testing::ScopedFolder folder{"qk-test-staged-" + testing::narrowOf(testing::uniqueArgument(u""))};
    const fs::path target = folder.path() / "page.html";
    std::ofstream{target, std::ios::binary} << "earlier\n";
    const fs::path former = folder.path() / ("page.html." + std::to_string(processId()) + ".partial");
    std::ofstream{former, std::ios::binary} << "planted\n";
#if !defined(_WIN32)
    chmod(target.c_str(), 0640);
#endif
    Result<StagedFile> first = createStagedFile(pathText(target));
    Result<StagedFile> second = createStagedFile(pathText(target));
    ASSERT_TRUE(first.ok()) << errorText(first.error);
    ASSERT_TRUE(second.ok()) << errorText(second.error);
    EXPECT_NE(first.value.staging, second.value.staging);
    for (const StagedFile* staged : {&first.value, &second.value}) {
        const fs::path staging = staged->staging;
        EXPECT_EQ(fs::absolute(staging).parent_path(), fs::absolute(target).parent_path());
        const std::string name = staging.filename().string();
        ASSERT_TRUE(name.starts_with("page.html.") && name.ends_with(".partial")) << name;
        const std::string random = name.substr(10, name.size() - 10 - 8);
        EXPECT_EQ(random.size(), 16u) << name;
        EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_EQ(fs::file_size(staging), 0u);
#if !defined(_WIN32)
        EXPECT_EQ(modeOf(staging), 0600u);
#endif
    }
    const std::string whole = "whole\n";
    EXPECT_TRUE(writeFile(first.value.file, std::as_bytes(std::span{whole})).ok());
    EXPECT_TRUE(placeStagedFile(first.value).ok());
    EXPECT_EQ(contentOf(target), whole);
    const std::string secondStaging = second.value.staging;
    discardStagedFile(second.value);
    EXPECT_FALSE(fs::exists(secondStaging));
    EXPECT_EQ(contentOf(target), whole);
    EXPECT_EQ(contentOf(former), "planted\n");
    const fs::path made = folder.path() / "new.html";
    EXPECT_TRUE(writeThrough(made, Way::staged, whole).ok());
    EXPECT_EQ(contentOf(made), whole);
#if !defined(_WIN32)
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(modeOf(made), 0600u);
#endif
}

// A thread that ends while suspensions come in a tight loop: none may park
// it once its body has returned, which would hang every later suspension
// and the handle's close.
TEST(ThreadTest, SuspensionsRacingTheEndOfAThreadNeverHang) {
#if defined(_WIN32)
    GTEST_SKIP() << "a POSIX suspension is a signal the ending thread could be parked by; under Wine, "
                    "suspensions in a tight loop against threads that end can hang the next thread's start";
#endif
    for (int run = 0; run < 300; ++run) {
        const Result<ThreadHandle> thread = startThread([](void*) {}, nullptr);
        ASSERT_TRUE(thread.ok());
        while (!threadFinished(thread.value)) {
            EXPECT_TRUE(suspendThread(thread.value, testing::hangBoundMilliseconds).ok());
            EXPECT_TRUE(resumeThread(thread.value).ok());
        }
        EXPECT_TRUE(suspendThread(thread.value, testing::hangBoundMilliseconds).ok());
        closeThread(thread.value);
    }
}

#if !defined(_WIN32)
// Whether the thread sleeps in a read, as a suspension parks it, as the
// system tells it.
bool sleepsParked(long thread) {
    const std::string folder = "/proc/self/task/" + std::to_string(thread);
    std::ifstream statFile(folder + "/stat");
    std::ifstream syscallFile(folder + "/syscall");
    std::string stat;
    std::getline(statFile, stat);
    long call = -1;
    syscallFile >> call;
    const std::size_t nameEnd = stat.rfind(')');
    return call == SYS_read && nameEnd != std::string::npos && stat.size() > nameEnd + 2 && stat[nameEnd + 2] == 'S';
}

bool awaitParked(long thread) {
    for (const Deadline bound = hangBound(); !sleepsParked(thread);) {
        if (bound.passed()) return false;
        sleepMilliseconds(1);
    }
    return true;
}

// A thread that blocks every signal, as a strategy may, then counts until
// told to let suspensions in, then counts on.
struct MaskedThread {
    std::atomic<long> id{0};
    std::atomic<bool> blocked{false};
    std::atomic<bool> letIn{false};
    std::atomic<bool> wentOn{false};  // past letSuspensionsIn
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> steps{0};
};

void countMasked(void* argument) {
    auto& self = *static_cast<MaskedThread*>(argument);
    self.id.store(static_cast<long>(syscall(SYS_gettid)));
    sigset_t every;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, nullptr);
    self.blocked.store(true);
    while (!self.letIn.load()) self.steps.fetch_add(1);
    letSuspensionsIn();
    self.wentOn.store(true);
    while (!self.stop.load()) self.steps.fetch_add(1);
}
#endif

// A suspension of a thread that holds its signal blocked is said held off,
// asked again the same, and takes hold as soon as the thread lets it in;
// one withdrawn before then stops nothing when its signal comes. Either
// way the suspensions after it stop the thread and let it go as before:
// no byte is left for a later park to take.
TEST(ThreadTest, ASuspensionHeldOffTakesHoldWhenLetInUnlessWithdrawn) {
#if defined(_WIN32)
    GTEST_SKIP() << "nothing holds a suspension off on Windows";
#else
    for (const bool withdrawn : {false, true}) {
        SCOPED_TRACE(withdrawn ? "withdrawn" : "left asked");
        MaskedThread masked;
        const Result<ThreadHandle> thread = startThread(countMasked, &masked);
        ASSERT_TRUE(thread.ok()) << errorText(thread.error);
        for (const Deadline bound = hangBound(); !masked.blocked.load() && !bound.passed();) sleepMilliseconds(1);
        ASSERT_TRUE(masked.blocked.load());
        EXPECT_EQ(suspendThread(thread.value, 5).code, suspensionHeldOffCode);
        EXPECT_EQ(suspendThread(thread.value, 5).code, suspensionHeldOffCode) << "asked again";
        if (withdrawn) {
            EXPECT_TRUE(resumeThread(thread.value).ok());
        }
        masked.letIn.store(true);
        if (!withdrawn) {
            EXPECT_TRUE(suspendThread(thread.value, testing::hangBoundMilliseconds).ok());
            EXPECT_TRUE(awaitParked(masked.id.load())) << "said suspended, and not parked";
            EXPECT_FALSE(masked.wentOn.load()) << "it went on past letting the suspension in";
            EXPECT_TRUE(resumeThread(thread.value).ok());
        }
        for (const Deadline bound = hangBound(); !masked.wentOn.load() && !bound.passed();) sleepMilliseconds(1);
        EXPECT_TRUE(masked.wentOn.load()) << "it was stopped as it let suspensions in";
        for (int round = 0; round < 3; ++round) {
            const std::int64_t before = masked.steps.load();
            for (const Deadline bound = hangBound(); masked.steps.load() == before && !bound.passed();) {
                sleepMilliseconds(1);
            }
            EXPECT_NE(masked.steps.load(), before) << "round " << round << ": it does not run";
            EXPECT_TRUE(suspendThread(thread.value, testing::hangBoundMilliseconds).ok()) << "round " << round;
            EXPECT_TRUE(awaitParked(masked.id.load())) << "round " << round << ": said suspended, and not parked";
            EXPECT_TRUE(resumeThread(thread.value).ok()) << "round " << round;
        }
        masked.stop.store(true);
        waitUntilFinished(thread.value);
        closeThread(thread.value);
    }
#endif
}

// Every answer ReadFile can give on the pipe: only a cancelled call is worth
// another try, so an unexpected error cannot make the turn thread spin.
TEST(PipeTest, AReadErrorOtherThanACancelEndsThePipe) {
#if defined(_WIN32)
    EXPECT_EQ(win32::readResultOf(true, 5, 0).status, ReadStatus::data);
    EXPECT_EQ(win32::readResultOf(true, 0, 0).status, ReadStatus::interrupted);
    EXPECT_EQ(win32::readResultOf(false, 3, ERROR_MORE_DATA).status, ReadStatus::data);
    EXPECT_EQ(win32::readResultOf(false, 0, ERROR_OPERATION_ABORTED).status, ReadStatus::interrupted);
    for (const DWORD error : {ERROR_BROKEN_PIPE, ERROR_PIPE_NOT_CONNECTED, ERROR_NO_DATA, ERROR_INVALID_HANDLE,
                              ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER, ERROR_IO_DEVICE}) {
        const ReadResult result = win32::readResultOf(false, 0, error);
        EXPECT_EQ(result.status, ReadStatus::closed) << error;
        EXPECT_EQ(result.error.code, static_cast<std::int32_t>(error));
    }
#else
    GTEST_SKIP() << "what Windows' own calls answer";
#endif
}

// A write the system says succeeded but that took no byte is no progress:
// an error, so that writing the rest cannot loop for ever.
TEST(PipeTest, AWriteThatTakesNothingIsAnError) {
#if defined(_WIN32)
    EXPECT_TRUE(win32::writeResultOf(true, 128, 128, 0).ok());
    EXPECT_TRUE(win32::writeResultOf(true, 0, 0, 0).ok());
    EXPECT_FALSE(win32::writeResultOf(true, 0, 128, 0).ok());
    EXPECT_EQ(win32::writeResultOf(false, 0, 128, ERROR_BROKEN_PIPE).code, ERROR_BROKEN_PIPE);
#else
    GTEST_SKIP() << "what Windows' own calls answer";
#endif
}

// The client opens its pipe for identification only: a server that took
// the pipe's name first may learn who the client is, but never act with
// its rights.
TEST(PipeTest, AServerMayIdentifyTheClientButNeverActAsIt) {
#if defined(_WIN32)
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine gives a pipe's server the client's token at SecurityImpersonation whatever level the "
                        "client asked (anonymous, identification and delegation alike); Windows keeps to the level";
    }
    const std::string suffix = "qksqostest" + std::to_string(processId());
    const std::u16string name = pipeNameFor(1, std::u16string(suffix.begin(), suffix.end()));
    const Result<PipeServerHandle> server = createPipeServer(name);
    ASSERT_TRUE(server.ok()) << errorText(server.error);
    const OwnedPipeServer serverOwner{server.value};
    const Result<PipeHandle> client = openPipe(name);
    ASSERT_TRUE(client.ok()) << errorText(client.error);
    const Result<PipeConnection> connection =
        acceptPipe(server.value, Deadline::in(std::chrono::milliseconds{testing::hangBoundMilliseconds}));
    ASSERT_TRUE(connection.ok()) << errorText(connection.error);
    const OwnedConnection connectionOwner{connection.value};
    // A server impersonates once it has read from the client.
    const std::byte hello[1] = {std::byte{1}};
    ASSERT_TRUE(writePipe(client.value, hello).ok());
    std::byte received[1] = {};
    ASSERT_EQ(readConnection(connection.value, received, hangBound()).status, ReadStatus::data);
    ASSERT_TRUE(ImpersonateNamedPipeClient(win32::osHandle(connection.value))) << GetLastError();
    HANDLE token = nullptr;
    const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    const DWORD openError = GetLastError();
    SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
    DWORD size = 0;
    const bool told = opened && GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
    RevertToSelf();
    if (token != nullptr) CloseHandle(token);
    CloseHandle(win32::osHandle(client.value));
    ASSERT_TRUE(opened) << openError;
    ASSERT_TRUE(told);
    EXPECT_EQ(level, SecurityIdentification);
#else
    GTEST_SKIP() << "Windows' own impersonation: a socket's peer learns only the client's ids";
#endif
}

// The far end's close is seen without a read; on Windows through the
// serving process too, which the client's end names (here this process).
TEST(PipeTest, APeerThatClosesIsSeenGoneWithoutARead) {
    const std::string suffix = "qkpeertest" + std::to_string(processId());
    const std::u16string name = pipeNameFor(1, std::u16string(suffix.begin(), suffix.end()));
    const Result<PipeServerHandle> server = createPipeServer(name);
    ASSERT_TRUE(server.ok()) << errorText(server.error);
    const OwnedPipeServer serverOwner{server.value};
    const Result<PipeHandle> client = openPipe(name);
    ASSERT_TRUE(client.ok()) << errorText(client.error);
    const Result<PipeConnection> connection =
        acceptPipe(server.value, Deadline::in(std::chrono::milliseconds{testing::hangBoundMilliseconds}));
    ASSERT_TRUE(connection.ok()) << errorText(connection.error);
    const Result<PeerHandle> peer = watchPeer(client.value);
    ASSERT_TRUE(peer.ok()) << errorText(peer.error);
#if defined(_WIN32)
    EXPECT_NE(peer.value, PeerHandle::invalid);
#endif
    EXPECT_FALSE(peerHasGone(client.value, peer.value));
    closeConnection(connection.value);
    EXPECT_TRUE(peerHasGone(client.value, peer.value));
}

// ---- Calls safe while the turn thread is frozen --------------------------------

#if !defined(_WIN32)
// The functions a header says are safe while another thread is frozen, in
// the one form os/os.h gives: a comment line "Frozen: safe" ended by '.',
// ':' or ',', in the comment just above the declaration.
std::vector<std::string> markedIn(const std::filesystem::path& header) {
    static const std::string form = "Frozen: safe";
    std::vector<std::string> marked;
    std::ifstream file{header};
    bool markSeen = false;
    for (std::string line; std::getline(file, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos) {
            markSeen = false;
            continue;
        }
        const std::string_view text = std::string_view{line}.substr(start);
        if (text.starts_with("//")) {
            const std::string_view words = text.substr(text.starts_with("// ") ? 3 : 2);
            if (words.starts_with(form) && words.size() > form.size() &&
                std::string_view{".:,"}.find(words[form.size()]) != std::string_view::npos) {
                markSeen = true;
            }
            continue;
        }
        if (markSeen) {
            const std::size_t open = line.find('(');
            std::size_t end = open;
            while (end > 0 && line[end - 1] == ' ') --end;
            std::size_t begin = end;
            while (begin > 0 && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_')) {
                --begin;
            }
            EXPECT_NE(open, std::string::npos) << header << ": a mark above no function: " << line;
            if (open != std::string::npos) marked.push_back(line.substr(begin, end - begin));
        }
        markSeen = false;
    }
    return marked;
}
#endif

// What a program printed into the file it was given, once it has ended.
struct HelperRun {
    std::optional<ProcessEnd> end;
    std::string said;
};
HelperRun runFrozenCalls(const std::vector<std::u16string>& arguments, const std::string& base) {
    const std::string output = base + ".out";
    const Result<ProcessHandle> started = startProcess(programPath("qk-frozen-calls"), arguments, output);
    EXPECT_TRUE(started.ok()) << errorText(started.error);
    if (!started.ok()) return {};
    const OwnedProcess process{started.value};
    // Each call it makes has half the hang bound: room for a few held ones.
    HelperRun run{
        waitProcess(process.get(), Deadline::in(std::chrono::milliseconds{4 * testing::hangBoundMilliseconds})), {}};
    if (!run.end) killProcess(process.get());
    std::ifstream file{output, std::ios::binary};
    run.said.assign(std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{});
    file.close();
    std::remove(output.c_str());
    return run;
}

// A table: each way a thread can hold a lock a marked call must not take,
// the thread frozen through the layer while it holds it, and each marked
// call made meanwhile on a thread of its own (tests/support/frozen_calls.cpp)
// must return; then each of the two ends ends the process, as it says. The
// table's calls are those the headers say are safe, neither more nor fewer.
#if defined(_WIN32)
// Wine's ntdll says its version; the system's own has no such export.
bool runsUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

TEST(FrozenTest, EveryCallMarkedSafeReturnsWhileAFrozenThreadHoldsALock) {
    const std::string base = "qk-test-frozen-" + std::to_string(processId());
    const HelperRun listed = runFrozenCalls({u"--list"}, base);
    ASSERT_TRUE(listed.end.has_value());
    std::vector<std::string> calls;
    std::istringstream lines{listed.said};
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) calls.push_back(line);
    }
#if !defined(_WIN32)
    {
        namespace fs = std::filesystem;
        const fs::path source = QK_SOURCE_DIR;
        std::vector<fs::path> headers{source / "os/os.h", source / "os/cxx_crash.h"};
        for (const auto& entry : fs::directory_iterator{source / "client"}) {
            if (entry.path().extension() == ".h") headers.push_back(entry.path());
        }
        std::multiset<std::string> marked;
        for (const fs::path& header : headers) {
            for (const std::string& name : markedIn(header)) marked.insert(name);
        }
        EXPECT_EQ(marked, std::multiset<std::string>(calls.begin(), calls.end()))
            << "the table of tests/support/frozen_calls.cpp follows the headers' marks";
    }
#endif
    struct Holder {
        const char* name;
        bool windowsOnly;
    };
    const Holder holders[] = {{"allocator", false}, {"process-heap", true}, {"initialiser", false}, {"stream", false}};
    for (const Holder& holder : holders) {
#if !defined(_WIN32)
        if (holder.windowsOnly) continue;
#else
        // Wine's closing of a handle can wait on the process heap's lock,
        // which the system's own does not take (seen on a busy machine:
        // closeFile, and after it finishWriters, held). The row stands for
        // Windows itself; under Wine it is left out, and said.
        if (std::string_view{holder.name} == "process-heap" && runsUnderWine()) {
            std::printf("the row process-heap is left out here: Wine's closing of a handle may take that lock\n");
            continue;
        }
#endif
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's own end of the process flushes the C runtime's
        // streams, and so waits for ever on the frozen thread's locks; and
        // its watch of an initialiser's guard takes a lock of its own, which
        // a thread frozen inside it holds (seen on a busy machine: the helper
        // never got as far as freezing it).
        if (std::string_view{holder.name} == "stream" || std::string_view{holder.name} == "initialiser") continue;
#endif
        for (const char* ender : {"end", "crash"}) {
            SCOPED_TRACE(std::string{holder.name} + ", " + ender);
            const testing::ScopedFile scratch{base + ".scratch"};
            const testing::ScopedFile recording{base + ".qk"};
            const testing::ScopedVariable recordTo{"QK_RECORD", recording.path()};
            const HelperRun run = runFrozenCalls(
                {utf8ToUtf16Escaped(holder.name), utf8ToUtf16Escaped(ender), utf8ToUtf16Escaped(scratch.path())}, base);
            ASSERT_TRUE(run.end.has_value()) << "it did not end: " << run.said;
            if (!run.end->crashed && run.end->exitStatus == 77) {
                std::printf("the row %s is left out here: %s", holder.name, run.said.c_str());
                continue;
            }
            ASSERT_NE(run.said.find("frozen\n"), std::string::npos) << run.said;
            for (const std::string& call : calls) {
                if (call == "endProcess" || call == "endProcessByCrash") continue;
                EXPECT_NE(run.said.find("\n" + call + " returned\n"), std::string::npos) << call << "\n" << run.said;
            }
            if (std::string_view{ender} == "end") {
                EXPECT_FALSE(run.end->crashed) << run.said;
                EXPECT_EQ(run.end->exitStatus, 42) << run.said;
            } else {
                EXPECT_TRUE(run.end->crashed) << run.end->exitStatus << "\n" << run.said;
#if defined(_WIN32)
                EXPECT_EQ(run.end->crashCode, 0xC0000005u);
#else
                EXPECT_EQ(run.end->crashCode, static_cast<std::uint32_t>(SIGSEGV));
#endif
            }
        }
    }
}

}  // namespace
}  // namespace qk::os
