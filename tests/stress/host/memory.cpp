// 5: memory and handles. The peaks of the parent and the child over a whole run, polled by the
// watcher, for the medium application and, in the full run, the large one.

#include "groups.h"

namespace stress {

MemoryFigures group_memory(const Settings &settings, const Apps &apps, Findings &findings) {
    say("== 5. memory and handles");
    std::vector<std::pair<std::string, fs::path>> payloads = {
        {mib(apps.medium_bytes), apps.medium_exe}};
    // The short run compares nothing this big.
    if (!apps.large_exe.empty() && !settings.short_run) {
        payloads.push_back({mib(apps.large_bytes), apps.large_exe});
    }
    MemoryFigures figures;
    for (const auto &[label, exe] : payloads) {
        WatchRequest request;
        request.command = quoted(exe) + " @sleep=500 @exit=0";
        request.sample = true;
        request.environment = temp_environment(fresh(settings.work / "memory" / "temp"));
        WatchResult result = run_watch(request);
        if (!result.parent_peak || !result.child_peak || result.parent_exit != 0u) {
            findings.fail("memory: no figures for " + label + ": " + result.report.substr(0, 300));
            continue;
        }
        const Peak &p = *result.parent_peak;
        const Peak &c = *result.child_peak;
        say("  " + label + ": parent " + mib(p.working_set) + " working set, " +
            mib(p.private_bytes) + " private, " + std::to_string(p.handles) + " handles; child " +
            mib(c.working_set) + " working set, " + mib(c.private_bytes) + " private, " +
            std::to_string(c.handles) + " handles");
        figures.rows.push_back({label, p, c});
    }
    return figures;
}

} // namespace stress
