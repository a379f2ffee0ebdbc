# The report of scripts/bench: reads the per-round samples of the paired series and the medians
# of every series, writes docs/benchmarks.md on standard output and the chart's rows to the file
# named by the variable chart. One function per section, in the order they appear.

# Every sample of the run series, round by round, for the paired figures.
FILENAME ~ /(run|rounds|sweep|quick|first|first_tiny)[.]tsv$/ { k = $1 "." $2; each[k, ++samples[k]] = $3; next }
{ m[$1 "." $2] = $3; count[$1 "." $2] = $4 }
# The smallest and largest ratio of two cases in the same round, as "a to b".
function ratio_range(a, b,    i, r, low, high) {
  for (i = 1; i <= samples[a] && i <= samples[b]; i++) {
    r = each[a, i] / each[b, i]
    if (i == 1 || r < low) low = r
    if (i == 1 || r > high) high = r
  }
  return sprintf("%.2f to %.2f", low, high)
}
# The middle half of the ratios of two cases in the same round, from the first quartile to
# the third, as "a to b".
function ratio_middle_half(a, b,    i, v, n) {
  for (i = 1; i <= samples[a] && i <= samples[b]; i++) v[i] = each[a, i] / each[b, i]
  n = i - 1
  sort_values(v, n)
  return sprintf("%.3f to %.3f", v[int((n + 3) / 4)], v[int((3 * n + 3) / 4)])
}
# The middle half of the differences of two cases in the same round, in ms, as "a to b".
function difference_middle_half(a, b,    i, v, n) {
  for (i = 1; i <= samples[a] && i <= samples[b]; i++) v[i] = each[a, i] - each[b, i]
  n = i - 1
  sort_values(v, n)
  return sprintf("%+.1f ms to %+.1f ms", v[int((n + 3) / 4)] * 1000, v[int((3 * n + 3) / 4)] * 1000)
}
# Sorts v[1..n] in place.
function sort_values(v, n,    i, j, t) {
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
}
function median_of(v, n) {
  sort_values(v, n)
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
# Round by round, a first start split at the times its tree's first and last file were
# written: the writing, what came after it, and the time to run_code without it.
function split_first_start(c,    i) {
  for (i = 1; i <= samples[c ".run_code"]; i++) {
    each[c ".writing", i] = each[c ".tree_last", i] - each[c ".tree_first", i]
    each[c ".after_tree", i] = each[c ".run_code", i] - each[c ".tree_last", i]
    each[c ".own_work", i] = each[c ".run_code", i] - each[c ".writing", i]
  }
  samples[c ".writing"] = samples[c ".after_tree"] = samples[c ".own_work"] = i - 1
}
# The median and the range of metric k over the rounds.
function round_median(k,    i, v) {
  for (i = 1; i <= samples[k]; i++) v[i] = each[k, i]
  return median_of(v, samples[k])
}
function round_range(k) { return sprintf("%s to %s", s(fastest(k)), s(slowest(k))) }
function faster_rounds(a, b,    i, n) {
  for (i = 1; i <= samples[a] && i <= samples[b]; i++) if (each[a, i] < each[b, i]) n++
  return sprintf("%d of %d", n, i - 1)
}
# The middle half of metric k over its samples, from the first quartile to the third.
function middle_half(k,    i, v, n) {
  n = samples[k]
  for (i = 1; i <= n; i++) v[i] = each[k, i]
  sort_values(v, n)
  return sprintf("%s to %s", ms(v[int((n + 3) / 4)]), ms(v[int((3 * n + 3) / 4)]))
}
function slowest(k,    i, high) {
  for (i = 1; i <= samples[k]; i++) if (i == 1 || each[k, i] > high) high = each[k, i]
  return high
}
function fastest(k,    i, low) {
  for (i = 1; i <= samples[k]; i++) if (i == 1 || each[k, i] < low) low = each[k, i]
  return low
}
function s(x) { return sprintf("%.3f s", x) }
function ms(x) { return sprintf("%.1f ms", x * 1000) }
function mib(x) { return sprintf("%.1f MiB", x / 1048576) }
function verdict(ok) { return ok ? "met" : "**missed**" }
# A row of a two-column table.
function pair(what, value) { printf "| %s | %s |\n", what, value }
function row(what, measured, against, ratio, target, ok) {
  printf "| %s | %s | %s | %s | %s | %s |\n", what, measured, against, ratio, target, verdict(ok)
}

# The figures several sections share.
function figures() {
  window_bytes = window + 0
  whole = m["launcher.wall"]; sfx = m["sfx.wall"]; nsis = m["nsis.wall"]
  entered = m["launcher.run_code"]
  alone = m["rounds_library.run_code"]; with_window = m["rounds_window.run_code"]
  cleanup = m["launcher_delete.launcher_delete"]; by_file = m["delete_files.delete_files"]
  decoding = m["zstd_win_nul.wall"]; writing = m["write_files.write_files"]
  floor = decoding + writing
  child = m["child_start.child_start"]; minimal = m["child_start.minimal_start"]
  first = m["cache_first.run_code"]; later = m["cache_later.run_code"]; cached = m["child_start.cache_start"]
  installed = m["child_start.installed_start"]
  program_entered = m["rounds_program.run_code"]
  program_cached = m["child_start.program_cache_start"]; program_installed = m["child_start.program_installed_start"]
  split_first_start("first_cached"); split_first_start("first_per_run")
  own_cached = round_median("first_cached.own_work"); own_per_run = round_median("first_per_run.own_work")
  # What no growth allows: see the last paragraph of the Sweep section.
  no_growth = 1.10
  empty = m["sweep_none.run_code"]; busy = m["sweep_busy.run_code"]; backlog = m["sweep_backlog.run_code"]
  child_idle = m["sweep_none.child_start"]; child_busy = m["sweep_busy.child_start"]
  base = m["memory.bench_minimal.e#1_private"]
  parent = m["memory.app.exe#1_private"]; kid = m["memory.app.exe#2_private"]
  tiny = m["memory_tiny.tiny.exe#2_private"]
}

# What was measured, and where.
function section_intro() {
  printf "# Benchmarks\n\n"
  printf "Written by `scripts/bench` (scale %s: %d files, %.1f MB of payload stream; medians of %d runs after a warm-up, commands alternating). Absolute times drift on shared machines; the ratios, measured side by side in one run, are what to compare.\n\n", scale, files, stream_bytes / 1e6, runs
  printf "Machine: %s, %d cores, %s memory; %s; zstd %s and 7-Zip %s from Debian sources, built with mingw-w64; NSIS %s from Debian's package.\n\n", cpu, cores, memory, wine_version, zstd_version, sevenzip_version, nsis_version
}

# Every target with its measured figure and what it is measured against.
function section_targets() {
  printf "## Against the targets\n\n"
  printf "| What | Measured | Against | Ratio | Target | |\n|---|---|---|---|---|---|\n"
  row("Whole run (unpack, child, `run_code`, clean-up)", s(whole), "7-Zip setup module " s(sfx), sprintf("%.2f", whole / sfx), "≤ 0.30", whole / sfx <= 0.3)
  row("Whole run", s(whole), "NSIS package " s(nsis), sprintf("%.2f", whole / nsis), "ahead of NSIS (< 1.00)", whole < nsis)
  row("Time to the application (to `run_code`)", s(entered), "NSIS package " s(m["nsis.run_code"]), sprintf("%.2f", entered / m["nsis.run_code"]), "ahead of NSIS (< 1.00)", entered < m["nsis.run_code"])
  row("Clean-up: the launcher's deletion routine on the tree", s(cleanup), "deleting file by file " s(by_file), sprintf("%.2f", cleanup / by_file), "≤ 1.20", cleanup / by_file <= 1.2)
  row("Unpack plus child start (to `run_code`)", s(entered), sprintf("its floors: zstd.exe to NUL %s + writing the files %s", s(decoding), s(writing)), sprintf("%.2f", entered / floor), "≤ 0.75", entered / floor <= 0.75)
  row("Child-role start", ms(child), "minimal program " ms(minimal), sprintf("%+.1f ms", (child - minimal) * 1000), "≤ +30 ms", child - minimal <= 0.030)
  row(sprintf("Per-run start with the start-up window (to `run_code`; medians of %d alternating rounds, the ratios of a round %s in the middle half)", samples["rounds_library.run_code"], ratio_middle_half("rounds_window.run_code", "rounds_library.run_code")), s(with_window), "without it " s(alone), sprintf("%.3f", with_window / alone), "≤ 1.05", with_window / alone <= 1.05)
  row("Cached start, entry in place (to `run_code`)", ms(later), "cached first start " s(first), sprintf("%.1f ×", first / later), "≥ 10 × faster", first / later >= 10)
  row(sprintf("Cached start, entry in place (inside Wine, to the end; medians of %d alternating rounds)", count["child_start.cache_start"]), ms(cached), "the installed program " ms(installed), sprintf("%+.1f ms", (cached - installed) * 1000), "≤ +10 ms", cached - installed <= 0.010)
  row("Cached first start, to `run_code` less writing the tree", ms(own_cached), "per-run mode " ms(own_per_run), sprintf("%.2f", own_cached / own_per_run), "≤ 1.00", own_cached <= own_per_run)
  row(sprintf("Per-run start with a program main (to its entry; medians of %d alternating rounds, the differences of a round %s in the middle half)", samples["rounds_library.run_code"], difference_middle_half("rounds_program.run_code", "rounds_library.run_code")), s(program_entered), sprintf("library main %s + one process start %s", s(alone), ms(minimal)), sprintf("%+.1f ms", (program_entered - alone) * 1000), "≤ one process start more", program_entered - alone <= minimal)
  row("Cached start with a program main, entry in place (inside Wine, to the end)", ms(program_cached), sprintf("library main %s + one process start %s", ms(cached), ms(minimal)), sprintf("%+.1f ms", (program_cached - cached) * 1000), "≤ one process start more", program_cached - cached <= minimal)
  row(sprintf("Cached start with a program main, entry in place (inside Wine, to the end; medians of %d alternating rounds)", count["child_start.program_cache_start"]), ms(program_cached), "the program started from an ordinary folder " ms(program_installed), sprintf("%+.1f ms", (program_cached - program_installed) * 1000), "≤ +10 ms", program_cached - program_installed <= 0.010)
  row("Unpack plus child start, two abandoned trees in the temp folder for the sweep (to `run_code`)", s(busy), "temp folder empty " s(empty), sprintf("%.2f", busy / empty), sprintf("no growth (≤ %.2f)", no_growth), busy / empty <= no_growth)
  row("Unpack plus child start, 10,000 entries and 50 abandoned directories in the temp folder (to `run_code`)", s(backlog), "temp folder empty " s(empty), sprintf("%.2f", backlog / empty), sprintf("no growth (≤ %.2f)", no_growth), backlog / empty <= no_growth)
  row("Parent peak private memory", mib(parent), "minimal program " mib(base) " + ring " mib(ring), sprintf("%+.1f MiB", (parent - base - ring) / 1048576), "≤ +8 MiB", parent - base - ring <= 8 * 1048576)
  row("Child peak private memory", mib(kid), "minimal program " mib(base) " + ring " mib(ring), sprintf("%+.1f MiB", (kid - base - ring) / 1048576), "≤ +8 MiB", kid - base - ring <= 8 * 1048576)
  row("The ring of decompressed buffers", mib(ring), "", "", "≤ 16 MiB", ring <= 16 * 1048576)
  row("Child memory, tiny payload", mib(tiny), "child with the full payload " mib(kid), sprintf("%+.1f MiB", (kid - tiny) / 1048576), "independent of the payload", (kid - tiny) <= window_bytes + 1048576)
  row("Packing: output size", sprintf("%.0f bytes", frame_bytes), sprintf("zstd -3 -T%d: %.0f bytes", threads, zstd_bytes), sprintf("%.4f", frame_bytes / zstd_bytes), "≤ 1.01", frame_bytes / zstd_bytes <= 1.01)
  row(sprintf("Packing: time (medians of %d alternating rounds)", count["pack.wall"]), s(m["pack.wall"]), "zstd -3 -T" threads " " s(m["zstd_cli.wall"]), sprintf("%.2f", m["pack.wall"] / m["zstd_cli.wall"]), "≤ 1.10", m["pack.wall"] / m["zstd_cli.wall"] <= 1.1)
}

# What the machine allows for each part of a run.
function section_floors() {
  printf "\n## Floors\n\n"
  printf "What this machine allows for each part of a run, each measured alone in the same series as the launcher.\n\n"
  printf "| Floor | Median |\n|---|---|\n"
  pair("Decompression alone: zstd.exe under Wine, the launcher's frame to NUL", s(decoding))
  pair("Writing the files alone, from memory (inside a program)", s(writing))
  pair("Deleting them alone, file by file (inside a program)", s(by_file))
  pair("A process start: the minimal program, started inside Wine", ms(minimal))
  pair("A process start: the minimal program, started from Linux", s(m["minimal.wall"]))
  pair("The installed program (the application started from an ordinary folder by a small program that loads its main library and calls `run_code`), inside Wine, to the end", ms(installed))
  pair("The installed program, started from Linux, to `run_code`", ms(m["installed.run_code"]))
  pair("The program main started from an ordinary folder, inside Wine, to the end", ms(program_installed))
  pair("The program main started from an ordinary folder, from Linux, to its entry", ms(m["program_installed.run_code"]))
  printf "\nThe starts timed inside Wine alternate, %d rounds of each; the middle half of them: the minimal program %s, the installed program %s, the cached start %s, the program main from its folder %s, the cached start with the program main %s.\n", samples["child_start.minimal_start"], middle_half("child_start.minimal_start"), middle_half("child_start.installed_start"), middle_half("child_start.cache_start"), middle_half("child_start.program_installed_start"), middle_half("child_start.program_cache_start")
  printf "\nUnpacking plus the child's start came to %.2f of decompression and writing added up (%s against %s); the whole run to %.2f of writing and deleting added up, the two floors a single thread pays (%s against %s).\n", entered / floor, s(entered), s(floor), whole / (writing + by_file), s(whole), s(writing + by_file)
}

# The packages a user might pick instead.
function section_peers() {
  printf "\n## Peers\n\n"
  printf "The same fixture as a self-extracting package of each kind, each running the same starter once its files are out: the installed program above, which loads the main library beside it and calls `run_code`. 7-Zip's small setup module from Debian's 7zip sources, its archive made by `7zz` at its default level (LZMA2); NSIS %s from Debian's package, `Target amd64-unicode`, `SilentInstall silent`, solid LZMA, the files to `$PLUGINSDIR`, `ExecWait` of the starter and the files removed after it (`bench/nsis/peer.nsi`).\n\n", nsis_version
  printf "| What | onefile | 7-Zip setup module | NSIS |\n|---|---|---|---|\n"
  printf "| Size of the executable | %.1f MB | %.1f MB | %.1f MB |\n", app_bytes / 1e6, sfx_bytes / 1e6, nsis_bytes / 1e6
  printf "| Time to the application (to `run_code`) | %s | %s | %s |\n", s(entered), s(m["sfx.run_code"]), s(m["nsis.run_code"])
  printf "| Whole run | %s | %s | %s |\n", s(whole), s(sfx), s(nsis)
  printf "| Whole run against onefile's | 1.00 | %.2f | %.2f |\n", sfx / whole, nsis / whole
}

# The same fixture with a program main.
function section_program_main() {
  printf "\n## Program main\n\n"
  printf "The fixture with an ordinary program as its main in place of the main library: the same code (`bench/windows/program_main.cpp` around the library's `run_code`), so that it reports its entry and returns as the library main does. A library main runs in a child instance of the launcher (per-run) or in the launcher's own process (cached); a program main runs in a process of its own in both modes, one process start more in the cached mode. The per-run rows come from a series of their own, the two executables and the one with the start-up window alternating over %d rounds, as they differ by about one process start, less than this machine drifts over the many cases of the main series.\n\n", samples["rounds_library.run_code"]
  printf "| What | Library main | Program main | Program − library |\n|---|---|---|---|\n"
  printf "| Per-run start, from Linux to the entry | %s | %s | %+.1f ms |\n", s(alone), s(program_entered), (program_entered - alone) * 1000
  printf "| Per-run whole run | %s | %s | %+.1f ms |\n", s(m["rounds_library.wall"]), s(m["rounds_program.wall"]), (m["rounds_program.wall"] - m["rounds_library.wall"]) * 1000
  printf "| Cached start, entry in place, from Linux to the entry | %s | %s | %+.1f ms |\n", ms(later), ms(m["program_cache_later.run_code"]), (m["program_cache_later.run_code"] - later) * 1000
  printf "| Cached start, entry in place, inside Wine, to the end | %s | %s | %+.1f ms |\n", ms(cached), ms(program_cached), (program_cached - cached) * 1000
  printf "| Started from an ordinary folder, inside Wine, to the end | %s | %s | %+.1f ms |\n", ms(installed), ms(program_installed), (program_installed - installed) * 1000
  printf "| One process start (the minimal program, inside Wine) | %s | | |\n", ms(minimal)
}

# What a pack costs against zstd alone.
function section_packing() {
  printf "\n## Packing\n\n"
  printf "| Phase | Median |\n|---|---|\n"
  pair("Whole pack: scan, compress with the blob written straight into the executable, the prebuilt launcher image written around the blob", s(m["pack.wall"]))
  printf "| zstd -3 -T%d on the same stream, to a file (the floor) | %s |\n", threads, s(m["zstd_cli.wall"])
  pair("Scan and checks (a pack refused right after them, for an output inside the application folder)", s(m["pack_scan.wall"]))
  pair("The launcher image alone (read, its values, resources and headers written around the blob): packing the main library only", s(m["pack_link.wall"]))
  printf "| Other programs a pack starts | none: no compiler, linker or resource compiler, no copy of the blob |\n"
  printf "| Whole pack less the floor | %+.3f s |\n", m["pack.wall"] - m["zstd_cli.wall"]
  printf "\nThe image is read and checked before compression starts, so the compressed bytes go to their place in the output at once.\n"
}

# The two kinds of executable side by side.
function section_console() {
  printf "\n## Console and windowed\n\n"
  printf "The same application packed both ways (`--console` for the second column), measured side by side.\n\n"
  printf "| What | Windowed | Console | Console − windowed |\n|---|---|---|---|\n"
  printf "| Unpack plus child start (to `run_code`) | %s | %s | %+.1f ms |\n", s(entered), s(m["launcher_console.run_code"]), (m["launcher_console.run_code"] - entered) * 1000
  printf "| Child-role start | %s | %s | %+.1f ms |\n", ms(child), ms(m["child_start_console.child_start"]), (m["child_start_console.child_start"] - child) * 1000
  printf "| Minimal program started beside it | %s | %s | %+.1f ms |\n", ms(minimal), ms(m["child_start_console.minimal_start"]), (m["child_start_console.minimal_start"] - minimal) * 1000
  printf "| Whole run | %s | %s | %+.1f ms |\n", s(whole), s(m["launcher_console.wall"]), (m["launcher_console.wall"] - whole) * 1000
}

# Deleting the tree.
function section_cleanup() {
  printf "\n## Clean-up\n\n"
  printf "| What | Median |\n|---|---|\n"
  pair("Launcher, from `run_code` entered to the parent's end (child exit, deletion, parent exit)", s(m["launcher.run_code_to_end"]))
  pair("The launcher's deletion routine on the tree (inside a minimal program)", s(cleanup))
  pair("Minimal program deleting the tree file by file (inside the program)", s(by_file))
}

# Starts whose sweep of abandoned directories has work.
function section_sweep() {
  printf "\n## Sweep\n\n"
  printf "Starts of the same executable in a series of their own, each through a small program that sets TEMP and TMP to a folder of its own (so each time to `run_code` includes that program's start: compare these with each other). Only what the folder holds differs: nothing; two abandoned unpack directories, each a whole copy of the application, named with process IDs that no Wine process has, so that the sweep, which begins once the child has reached `run_code`, is busy with the first while the application runs; or 10,000 entries the sweep must leave (9,000 files and 1,000 directories named `onefile_NNNNN_kept`) beside %d abandoned directories that together hold the application's files. Inside `run_code` the start with nothing to sweep and one of the two with the abandoned trees time child-role starts and the minimal program, alternating, 10 of each, while their sweep is busy or idle; two more, with nothing to sweep and with the abandoned trees, return at once, so that the second's parent ends while its sweep is in the middle of a tree; the start with the backlog waits until the %d are gone.\n\n", backlog_directories, backlog_directories
  printf "| What | Median |\n|---|---|\n"
  pair("Temp folder empty: to `run_code`", s(empty))
  pair("Two abandoned trees: to `run_code`", s(busy))
  pair("The two against the empty folder, round by round", ratio_range("sweep_busy.run_code", "sweep_none.run_code"))
  pair("Child-role start, nothing to sweep", ms(child_idle))
  pair("Child-role start, the sweep deleting an abandoned tree", ms(child_busy))
  printf "| Slowest child-role start, nothing to sweep / the sweep deleting an abandoned tree | %s / %s |\n", ms(slowest("sweep_none.child_start")), ms(slowest("sweep_busy.child_start"))
  pair("Minimal program beside them, nothing to sweep", ms(m["sweep_none.minimal_start"]))
  pair("Minimal program beside them, the sweep deleting an abandoned tree", ms(m["sweep_busy.minimal_start"]))
  printf "| %d abandoned directories among 10,000 entries: to `run_code` | %s |\n", backlog_directories, s(backlog)
  pair("The same against the empty folder, round by round", ratio_range("sweep_backlog.run_code", "sweep_none.run_code"))
  printf "| %d abandoned directories among 10,000 entries: all gone, from the start | %s |\n", backlog_directories, s(m["sweep_backlog.swept"])
  pair("Parent's end, from `run_code`, nothing to sweep", s(m["sweep_none_end.run_code_to_end"]))
  pair("Parent's end, from `run_code`, the sweep in the middle of an abandoned tree (its clean-up waits until the sweep lets go)", s(m["sweep_busy_end.run_code_to_end"]))
  pair("Quick run (the main library alone, returning at once), whole run, nothing to sweep", s(m["quick_none.wall"]))
  printf "| Quick run, an abandoned copy of the application to sweep (the sweep's bounded time after the run) | %s (%+.1f ms, %s round by round) |\n", s(m["quick_busy.wall"]), (m["quick_busy.wall"] - m["quick_none.wall"]) * 1000, ratio_range("quick_busy.wall", "quick_none.wall")
  printf "| Files of that copy left after one quick run; quick runs until it is gone | %d of %d; %d |\n", quick_first_left, quick_planted, quick_runs
  same = m["sweep_none_end.run_code"] / empty
  printf "\nNo growth allows %d%% on the time to `run_code`, what this machine's spread allows telling apart: the two starts with nothing to sweep are the same start up to `run_code` (they differ only in what runs after it), and their medians came out %.0f%% apart in this run. The child's own start is inside the time to `run_code`, and the sweep waits for it; the child-role starts timed inside `run_code` are what the application's own process starts pay while the sweep deletes beside them, Wine's server answering one request at a time (%+.1f ms in this run). The slowest starts show what the medians smooth over.\n", (no_growth - 1) * 100 + 0.5, (same > 1 ? same - 1 : 1 - same) * 100, (child_busy - child_idle) * 1000
  printf "\nThe quick runs are a series of their own, of the main library alone packed as an executable of its own, whose `run_code` returns at once, as a `--version` or `--help` run does: the application leaves its sweep no time beside it, so the launcher gives a sweep that has not yet looked at every directory up to 500 ms more after the run's own deletion, and what remains waits for the next start. The user waits for that time only while the temp folder holds something abandoned.\n"
}

# The cached first start beside the per-run start.
function section_first_start() {
  printf "\n## Cached first start\n\n"
  printf "The cached first start and the per-run start of the series described below, each timed from Linux to `run_code` and split at the last-write times of the application's first and last file, which the fixture's `run_code` reads from the tree it runs from (the cache's completion record left out). Both write the same files with the same code. Around that the cached start looks for its entry and prepares its sibling before the first file, and after the last writes the record, renames the sibling into place and loads the main library in its own process; the per-run start creates the child, which loads it. Between two starts of the same executable the writing varies by more than that work takes, so the target is judged on the rest: each round's time to `run_code` less its writing.\n\n"
  printf "| What | Cached first start | Per-run start |\n|---|---|---|\n"
  printf "| To `run_code` | %s | %s |\n", s(m["first_cached.run_code"]), s(m["first_per_run.run_code"])
  printf "| From the start to the first file written | %s | %s |\n", ms(m["first_cached.tree_first"]), ms(m["first_per_run.tree_first"])
  printf "| Writing the tree, the first file to the last | %s | %s |\n", s(round_median("first_cached.writing")), s(round_median("first_per_run.writing"))
  printf "| From the last file written to `run_code` | %s | %s |\n", ms(round_median("first_cached.after_tree")), ms(round_median("first_per_run.after_tree"))
  printf "| To `run_code` less writing the tree | %s | %s |\n", ms(own_cached), ms(own_per_run)
  printf "\nThe cached first start reached `run_code` sooner in %s rounds; the two times of one round, cached to per-run, %s. Writing the tree took %s in the cached starts and %s in the per-run starts; the two of one round, cached to per-run, %s, the cached shorter in %s rounds. Less the writing, the cached start was sooner in %s rounds.\n", faster_rounds("first_cached.run_code", "first_per_run.run_code"), ratio_range("first_cached.run_code", "first_per_run.run_code"), round_range("first_cached.writing"), round_range("first_per_run.writing"), ratio_range("first_cached.writing", "first_per_run.writing"), faster_rounds("first_cached.writing", "first_per_run.writing"), faster_rounds("first_cached.own_work", "first_per_run.own_work")
  printf "\nThe same two modes with the main library alone (%d rounds of their own, alternating, the cache folder removed before each pair): to `run_code` %s cached and %s per-run (%.2f), the cached start sooner in %s rounds.\n", samples["first_tiny_cached.run_code"], ms(m["first_tiny_cached.run_code"]), ms(m["first_tiny_per_run.run_code"]), m["first_tiny_cached.run_code"] / m["first_tiny_per_run.run_code"], faster_rounds("first_tiny_cached.run_code", "first_tiny_per_run.run_code")
}

# Every median the other sections do not show, and how each was taken.
function section_medians() {
  printf "\n## All medians\n\n"
  printf "| Command | Median |\n|---|---|\n"
  pair("Launcher whole run", s(m["launcher.wall"]))
  pair("7-Zip setup module whole run (`7zz` archive at its default level, LZMA2)", s(m["sfx.wall"]))
  pair("zstd.exe under Wine, frame to NUL", s(m["zstd_win_nul.wall"]))
  pair("zstd.exe under Wine, frame to one file", s(m["zstd_win_file.wall"]))
  pair("Writing the files from memory (inside the program)", s(m["write_files.write_files"]))
  pair("Writing the same bytes as one file (inside the program)", s(m["write_one_file.write_one_file"]))
  pair("Native zstd, frame to /dev/null", s(m["zstd_native.wall"]))
  pair("Native `tar --zstd -x` of the tree at level 3", s(m["tar_zstd.wall"]))
  pair("Minimal Windows program, started from Linux", s(m["minimal.wall"]))
  pair("Minimal program importing SHELL32, started like the child (what a static import of the shell costs a start)", ms(m["child_start.minimal_shell32_start"]))
  pair("Parent mapped (file-backed) peak", mib(m["memory.app.exe#1_mapped"]))
  pair("Child mapped (file-backed) peak", mib(m["memory.app.exe#2_mapped"]))
  pair("Frame window", mib(window_bytes))
  printf "| The ring of decompressed buffers between decoding and writing | %s (%s) |\n", mib(ring), ring_note
  pair("Cached first start, whole run (unpack into the cache, `run_code`, sweep)", s(m["cache_first.wall"]))
  pair("Cached start with the entry in place, whole run, started from Linux", s(m["cache_later.wall"]))
  printf "\nMemory is read from /proc of the Wine processes (peak RssAnon as private, RssFile as mapped, sampled every 0.5 ms): Wine reports a process's private bytes from the same counters but keeps no peak, and the sampler sees parent and child apart. Child-role start is timed inside Wine with QueryPerformanceCounter, from CreateProcessW to the end of the process, by a program the fixture's `run_code` starts while the parent lives, alternating with the minimal program; the cached starts with their entry in place (library and program main), the installed program and the program main started from an ordinary folder are timed the same way in the same series, %d rounds of each. The cached first start begins with its cache folder removed; it and the start after it are timed from Linux, to the `run_code` time stamp. The cached first start beside the per-run start is a series of its own, %d rounds, each start beginning once the machine has written back what the one before wrote or deleted (`sync`, untimed): both write the whole tree, and otherwise one start's writeback lands on the next. Each begins after the other's tree was deleted: the per-run start deletes its own at its end, the cached entry of the round before is removed just before the per-run start (on a volume mounted with online discard a deletion keeps the disk busy after it).\n\n![Ratios against the targets](benchmarks.png)\n", count["child_start.cache_start"], 2 * runs + 1
}

# Each target as the measured share of what it allows, one row of the chart each.
function chart_rows() {
  printf "\"Whole run\\nvs 7-Zip\" %.4f\n", (whole / sfx) / 0.3 >chart
  printf "\"Whole run\\nvs NSIS\" %.4f\n", whole / nsis >chart
  printf "\"To run_code\\nvs NSIS\" %.4f\n", entered / m["nsis.run_code"] >chart
  printf "\"Clean-up\\nvs file by file\" %.4f\n", (cleanup / by_file) / 1.2 >chart
  printf "\"Unpack+start\\nvs floors\" %.4f\n", (entered / floor) / 0.75 >chart
  printf "\"Child start\\nvs minimal\" %.4f\n", (child - minimal) / 0.030 >chart
  printf "\"Start-up window\\nto run_code\" %.4f\n", (with_window / alone - 1) / 0.05 >chart
  printf "\"Cached start\\nvs first\" %.4f\n", 10 * later / first >chart
  printf "\"Cached start\\nvs installed\" %.4f\n", (cached - installed) / 0.010 >chart
  printf "\"Program main\\nper-run\" %.4f\n", (program_entered - alone) / minimal >chart
  printf "\"Program main\\ncached\" %.4f\n", (program_cached - cached) / minimal >chart
  printf "\"Cached program\\nvs own folder\" %.4f\n", (program_cached - program_installed) / 0.010 >chart
  printf "\"Cached first\\nvs per-run\" %.4f\n", own_cached / own_per_run >chart
  printf "\"Parent\\nmemory\" %.4f\n", (parent - base - ring) / (8 * 1048576) >chart
  printf "\"Child\\nmemory\" %.4f\n", (kid - base - ring) / (8 * 1048576) >chart
  printf "\"Ring\" %.4f\n", ring / (16 * 1048576) >chart
  printf "\"Pack size\\nvs zstd\" %.4f\n", (frame_bytes / zstd_bytes - 1) / 0.01 >chart
  printf "\"Pack time\\nvs zstd\" %.4f\n", (m["pack.wall"] / m["zstd_cli.wall"]) / 1.1 >chart
  printf "\"Start, trees\\nto sweep\" %.4f\n", busy / empty / no_growth >chart
  printf "\"Start, sweep\\nbacklog\" %.4f\n", backlog / empty / no_growth >chart
}

END {
  figures()
  section_intro()
  section_targets()
  section_floors()
  section_peers()
  section_program_main()
  section_packing()
  section_console()
  section_cleanup()
  section_sweep()
  section_first_start()
  section_medians()
  chart_rows()
}
