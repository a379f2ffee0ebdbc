// The groups of the stress suite. Each runs its cases, reports every check that fails to
// FINDINGS and hands back its figures; a group that cannot calibrate gives up without figures.
#pragma once

#include "report.h"
#include "suite.h"

#include <optional>

namespace stress {

// Runs at once and in sequence, all in one temp folder, with each kind of main.
std::vector<LoadFigures> group_load(const Settings &settings, const Apps &apps, Findings &findings);
// Console events at chosen moments of a run of the large application.
std::optional<EventFigures> group_events(const Settings &settings, const Apps &apps,
                                         Findings &findings);
// Damaged copies of the small application.
DamageFigures group_damage(const Settings &settings, const Apps &apps, Findings &findings);
// Temp folders and handshake values a run should not meet.
HostileFigures group_hostile(const Settings &settings, const Apps &apps, Findings &findings);
// Peak memory and handles of the parent and the child.
MemoryFigures group_memory(const Settings &settings, const Apps &apps, Findings &findings);
// The extract-once cache under concurrent first starts, kills and damaged entries.
CacheFigures group_cache(const Settings &settings, const Apps &apps, Findings &findings);
// Parents ended with TerminateProcess during a run, then normal runs that sweep, with each kind
// of main; a kind that cannot calibrate has no figures.
std::vector<KillFigures> group_hard_kills(const Settings &settings, const Apps &apps,
                                          Findings &findings);

} // namespace stress
