// Launch and registration: the first half of the main thread.
#include <array>

#include "client/client.h"
#include "client/team_settings.h"
#include "protocol/channel_names.h"

namespace qk {
namespace {

// "欢迎参加第十四届QK程序设计大赛！" and "请使用QK平台打开此程序！" in GBK, each
// with the CR LF that a text-mode stream turns its line end into.
constexpr std::array<unsigned char, 34> welcomeLine{
    0xBB, 0xB6, 0xD3, 0xAD, 0xB2, 0xCE, 0xBC, 0xD3, 0xB5, 0xDA, 0xCA, 0xAE, 0xCB, 0xC4, 0xBD, 0xEC, 0x51,
    0x4B, 0xB3, 0xCC, 0xD0, 0xF2, 0xC9, 0xE8, 0xBC, 0xC6, 0xB4, 0xF3, 0xC8, 0xFC, 0xA3, 0xA1, 0x0D, 0x0A};
constexpr std::array<unsigned char, 26> openThroughPlatformLine{0xC7, 0xEB, 0xCA, 0xB9, 0xD3, 0xC3, 0x51, 0x4B, 0xC6,
                                                                0xBD, 0xCC, 0xA8, 0xB4, 0xF2, 0xBF, 0xAA, 0xB4, 0xCB,
                                                                0xB3, 0xCC, 0xD0, 0xF2, 0xA3, 0xA1, 0x0D, 0x0A};

void printNotice() {
    os::writeStandardError(std::as_bytes(std::span{welcomeLine}));
    os::writeStandardError(std::as_bytes(std::span{openThroughPlatformLine}));
}

// What the setup came to, kept for the entry in variables that need no
// initialiser run: the setup may come before the program's initialisers.
enum class SetUp : std::uint8_t { notYet, ready };
constinit SetUp setUp = SetUp::notYet;
constinit RunControl* runControlMade = nullptr;

}  // namespace

TeamInfo makeTeamInfo() {
    TeamInfo info;
    // The texts come from the build's settings, which checked that each fits.
    fillTeamSlot(info.teamName, team::teamName);
    fillTeamSlot(info.heroName1, team::heroName1);
    fillTeamSlot(info.heroName2, team::heroName2);
    fillTeamSlot(info.heroName3, team::heroName3);
    fillTeamSlot(info.userName, team::userName);
    fillTeamSlot(info.passcode, team::passcode);
    return info;
}

// The platform sends nothing back and a failed write shows as a closed pipe
// at the first read, so the writes' results are left unexamined here.
void registerTeam(os::PipeHandle pipe) {
    (void)os::writePipe(pipe, helloMessage);
    const TeamInfo team = makeTeamInfo();
    (void)os::writePipe(pipe, bytesOf(team));
}

void setUpBeforeTheStrategy(const CommandLine& commandLine) {
    if (setUp != SetUp::notYet) return;
    const std::u16string pipeName = pipeNameFor(commandLine.argumentCount, commandLine.launchArgument);
    const os::PipeHandle pipe = os::openPipe(pipeName).value;
    // Without the platform, or without what obeys it, nothing is left to do:
    // the process ends here, before a static initialiser of the strategy's
    // that never returns could keep it alive with nobody to end it.
    if (pipe == os::PipeHandle::invalid) {
        printNotice();
        os::endProcess(0);
    }
    registerTeam(pipe);
    runControlMade = prepareRunControl(commandLine.launchArgument, pipe);
    if (runControlMade == nullptr) os::endProcess(1);
    setUp = SetUp::ready;
}

int runClient(const CommandLine& commandLine) {
    setUpBeforeTheStrategy(commandLine);
    return runControl(*runControlMade);
}

}  // namespace qk
