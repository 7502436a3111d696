// --replay FOLDER --report PAGE: one page for a folder's replays, a table of
// figures for each recording and the commands that show it whole.
#include <algorithm>
#include <cinttypes>
#include <filesystem>

#include "match/figures/figures.h"
#include "match/outputs/html_page.h"
#include "match/outputs/outputs.h"

namespace qk {
namespace {

// A recording's page beside the folder, never in it, where the next replay
// of the folder would take it for a recording: "recs/a.qk" gives
// "recs-a.qk.html".
std::string pageBeside(const std::string& folder, const std::string& recording) {
    // Normalising works on the text alone and never touches the disk; it turns "x/../recs" into
    // "recs", so the name is taken from the folder meant.
    const std::filesystem::path folderPath = std::filesystem::path{folder}.lexically_normal();
    std::string name = folderPath.filename().string();
    if (name.empty()) name = folderPath.parent_path().filename().string();  // "recs/" names "recs"
    // These forms carry no folder name to build on, so "." with "a.qk" gives the file name
    // "replays-a.qk.html".
    if (name.empty() || name == "." || name == "..") name = "replays";
    // Only the recording's last path component goes into the name, as its directories would
    // otherwise add folders to the page's path.
    const std::string file = name + "-" + std::filesystem::path{recording}.filename().string() + ".html";
    std::filesystem::path beside = folderPath;
    while (!beside.empty() && !beside.has_filename()) beside = beside.parent_path();
    return (beside.parent_path() / file).string();
}

// Returns bare table rows, which replayIndexPage wraps in a table. Rows whose figure would be zero
// or missing are left out, so two recordings may show different sets of rows.
std::string replayFigures(const std::string& folder, const ReplayReport& report) {
    std::string rows = figureRow("what the replay said", "index-line", replayLine(report));
    rows += figureRow("exit status", "index-status", std::to_string(replayExitStatus(report)));
    // A failed or passed-over file stops at the sentence and the exit status, as it has no replay
    // figures worth a row.
    if (!report.failure.empty() || report.passedOver) return rows;
    rows += figureRow("states replayed", "index-states", std::to_string(report.statesReplayed));
    rows += figureRow("commands matching", "index-matching",
                      std::to_string(report.commandsMatching) + " of " + std::to_string(report.commandsCompared));
    if (report.commandsClose > 0) {
        rows += figureRow("commands differing only in a real's last bits", "index-close",
                          std::to_string(report.commandsClose));
    }
    if (!report.differingStates.empty()) {
        // front() needs the non-empty test above, and is the first difference only as long as
        // differingStates is kept in replay order.
        const StateNumber first = report.differingStates.front();
        rows += figureRow("the first difference, whole", "index-see-state", stateCommand(report.recording, first));
    }
    if (report.atRecordedPace) {
        rows += figureRow("at the recorded pace: late commands, states never seen", "index-late-never-seen",
                          std::to_string(report.late.count) + ", " + std::to_string(report.statesNeverSeen));
    }
    // The figures are held in nanoseconds and shown in microseconds, the divisor going in as the
    // last argument: a median of 1500 shows as 1.5. With no interval to be had, the row is
    // dropped.
    if (const auto median =
            quantileInterval(columnOf(report.thinks, &ReplayedThink::nanoseconds), 0.5, nanosecondsInAMicrosecond)) {
        rows += figureRow("think time median, us (95% interval)", "index-think-median-us",
                          formatted("%.1f (%.1f to %.1f)", median->value, median->low, median->high));
    }
    // The command is meant to be pasted into a shell, so both paths are quoted, and the pace
    // option is repeated when this replay used it; without that the page would come from a replay
    // run at another pace.
    rows += figureRow("its page, with the recording beside the replay", "index-page",
                      "qk-match --replay " + shellQuoted(report.recording) +
                          (report.atRecordedPace ? " --pace recorded" : "") + " --report " +
                          shellQuoted(pageBeside(folder, report.recording)));
    return rows;
}

}  // namespace

// The reports are walked twice: first for the totals, because the verdict and the summary table
// stand above the sections, then for one section each in the order given.
std::string replayIndexPage(const std::string& folder, const std::vector<ReplayReport>& reports) {
    std::string page = pageStart("replays of " + folder);
    page += "<h1>Replays of " + htmlEscaped(folder) + "</h1>";
    std::int64_t matching = 0, compared = 0;
    int worst = 0;
    for (const ReplayReport& report : reports) {
        matching += report.commandsMatching;
        compared += report.commandsCompared;
        // One bad replay is enough to colour the whole page: statuses 0, 1 and 0 give a worst of
        // 1.
        worst = std::max(worst, replayExitStatus(report));
    }
    const auto passedOver = std::ranges::count_if(reports, &ReplayReport::passedOver);
    // Files passed over are taken out of the count in the sentence and named at its end: 5 reports
    // with 2 passed over read "3 recordings" and "; 2 other files passed over".
    const auto replayed = static_cast<std::int64_t>(reports.size()) - passedOver;
    std::string words = std::to_string(replayed) + (replayed == 1 ? " recording" : " recordings") +
                        (worst == 0 ? " replayed, every command matching: " : " replayed, not all as recorded: ") +
                        std::to_string(matching) + " of " + std::to_string(compared) + " commands match";
    if (passedOver > 0) words += "; " + std::to_string(passedOver) + " other files passed over";
    // Status 0 is the clean verdict and 1 the differing one; whatever else comes out as the worst
    // is shown as not replayed.
    page += verdict(worst == 0 ? "clean" : worst == 1 ? "differs" : "not-replayed", words);
    page += "<table>" + figureRow("recordings", "index-recordings", std::to_string(reports.size())) +
            figureRow("commands matching", "index-total-matching",
                      std::to_string(matching) + " of " + std::to_string(compared)) +
            figureRow("the worst exit status", "index-worst-status", std::to_string(worst)) + "</table>";
    for (const ReplayReport& report : reports) {
        // The recording's name is file-system text, so it is escaped before it goes into the
        // heading, where a "<" or "&" would otherwise be read as markup.
        page += "<h2>" + htmlEscaped(report.recording) + "</h2><table>" + replayFigures(folder, report) + "</table>";
    }
    return page + "</body></html>\n";
}

}  // namespace qk
