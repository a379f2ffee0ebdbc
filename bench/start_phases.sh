# Where a start's time goes: the launcher's measuring build (the onefile_launcher_phase_times
# images, which stamp each phase of a start) in one alternating series beside the outside
# timing of the same starts and their floors. Sourced by scripts/bench once it has set up the
# prefix, the fixture and the names used here (wine, winpath, build, win, data, programs, pack,
# pack_program, run, report, results, runs, cache_unix, program_cache_unix); it calls the three
# functions in turn.

phase_variable=QUELVO_ONEFILE_PHASE_TIMES
# The starts timed inside a run_code, each this many times a round.
phase_inner_starts=10
# The program main's starts in each of a cached start's ways, each this many times a round.
program_start_rounds=4
# The ways bench_program_start knows, in the order of the section's table.
program_start_ways="plain plain_later handles job environment held shell shell_later launcher"

start_phases_prepare() {
  cmake --build "$build/windows" --target onefile_launcher_phase_times_images >/dev/null
  local timed=(--launcher-image "$build/lib/onefile/phase-times/launcher-windowed.exe")
  phase_data="$data/phases"
  rm -rf "$phase_data"
  mkdir -p "$phase_data"
  # The same builds as the fixture's shipped ones, whose cached entries they share.
  "${pack[@]}" "${timed[@]}" --output "$phase_data/per_run.exe" "$data/app"
  "${pack[@]}" "${timed[@]}" --cache --output "$phase_data/cached.exe" "$data/app"
  "${pack_program[@]}" "${timed[@]}" --cache --output "$phase_data/program_cached.exe" \
    "$data/app_program"
}

start_phases_measure() {
  local starts inner inner_child
  starts="$(winpath "$programs/bench_starts.exe") $phase_inner_starts"
  # Child-role starts need their parent alive: inside the per-run launcher's run_code.
  inner_child="$starts child $(winpath "$phase_data/per_run.exe")"
  inner_child+=" minimal_beside_child $(winpath "$programs/bench_minimal.exe")"
  # The cached starts as a user makes them, with no launcher's run in their environment:
  # inside the installed program's run_code, beside the shipped builds and the floors.
  inner="$starts minimal $(winpath "$programs/bench_minimal.exe")"
  inner+=" cached $(winpath "$phase_data/cached.exe")"
  inner+=" cached_shipped $(winpath "$data/cached.exe")"
  inner+=" installed $(winpath "$data/installed/bench_installed.exe")"
  inner+=" program_cached $(winpath "$phase_data/program_cached.exe")"
  inner+=" program_cached_shipped $(winpath "$data/program_cached.exe")"
  inner+=" program_installed $(winpath "$data/app_program/tarvolinde.exe")"
  local stamps="$phase_variable='$(winpath "$report")'"
  # The cached entries are unpacked by the first, untimed starts inside the first round.
  "$run" --runs $((3 * runs)) --warmup 1 --report "$report" --out "$results/phases.tsv" \
    --case phase_per_run "" "env $stamps $wine $phase_data/per_run.exe" \
    --case phase_inner_child "" "env $stamps ONEFILE_BENCH_WHILE_RUNNING='$inner_child' $wine $phase_data/per_run.exe" \
    --case phase_inner "" "env $stamps ONEFILE_BENCH_WHILE_RUNNING='$inner' $wine $data/installed/bench_installed.exe" \
    --case phase_shell_alone "" "$wine $programs/bench_library_load.exe shell_alone shell32.dll" \
    --case phase_shell_chain "" "$wine $programs/bench_library_load.exe shell_chain gdi32.dll user32.dll shell32.dll" \
    --case phase_program_start "" "$wine $programs/bench_program_start.exe $program_start_rounds '$(winpath "$data/app_program/tarvolinde.exe")' $program_start_ways" \
    >"$results/phases.txt"
  rm -rf "$cache_unix" "$program_cache_unix"
}

# The section for docs/benchmarks.md, on standard output.
start_phases_section() {
  awk -F'\t' -v rounds=$((3 * runs)) -v inner=$phase_inner_starts \
    -v program_rounds=$program_start_rounds -v ways="$program_start_ways" \
    -v check_threads="$(sed -n 's/^constexpr size_t check_thread_count = \(.*\);$/\1/p' "$root/src/cache/record.cpp")" '
  function median_of(v, n,    i, j, t) {
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function add(key, value) { values[key, ++count[key]] = value }
  function row(label, key) {
    if (key in count) printf "| %s | %.1f | %s |\n", label, 1000 * med(key), spread(key)
  }
  function med(key,    i, v) {
    if (!(key in count)) return -1
    for (i = 1; i <= count[key]; i++) v[i] = values[key, i]
    return median_of(v, count[key])
  }
  # The spread: the middle half of the values, as "low to high" in ms.
  function spread(key,    i, v, n) {
    n = count[key]
    for (i = 1; i <= n; i++) v[i] = values[key, i]
    median_of(v, n)
    return sprintf("%.1f to %.1f", 1000 * v[int(n / 4) + 1], 1000 * v[int(3 * n / 4) > 0 ? int(3 * n / 4) : 1])
  }
  # One process'"'"'s stamps end where the next process'"'"'s "created" begins; its phases are
  # the gaps between the stamps it has, in the order below.
  function close_block(    i, role, previous) {
    if (block_role == "") return
    role = block_role
    if (role == "cached" && ("child_created" in stamp)) role = "program_cached"
    # The inner starts run inside the per-run launcher: its own phases are the other case'"'"'s.
    if (role == "parent" && block_case != "phase_per_run") role = ""
    if (role == "child" && block_case == "phase_per_run") child_run_code = stamp["run_code"]
    if (role == "parent") {
      add("parent" SUBSEP "host" SUBSEP "created", stamp["created"])
      if (child_run_code != "") add("parent" SUBSEP "created" SUBSEP "child run_code", child_run_code - stamp["created"])
      child_run_code = ""
    }
    if (role != "") {
      previous = ""
      for (i = 1; i <= n_order; i++) {
        if (!(order[i] in stamp)) continue
        if (previous != "") add(role SUBSEP previous SUBSEP order[i], stamp[order[i]] - stamp[previous])
        if (i > 1 && ("created" in stamp)) add(role SUBSEP "created" SUBSEP order[i] "_total", stamp[order[i]] - stamp["created"])
        previous = order[i]
      }
    }
    delete stamp; block_role = ""
  }
  BEGIN {
    n_order = split("created entry role_selected shell_loaded cache_located cache_checked unpacked library_loading run_code child_created child_ended cleaned_up", order, " ")
  }
  {
    metric = $2
    if (metric ~ /_to_end$/) next
    if (metric == "wall") { add($1 SUBSEP "wall", $3); next }
    if (split(metric, part, ".") == 2 && (part[1] == "parent" || part[1] == "child" || part[1] == "cached")) {
      if (part[2] == "created" || part[1] != block_role || $1 != block_case) close_block()
      block_role = part[1]; block_case = $1; stamp[part[2]] = $3
      next
    }
    close_block()
    add("outside" SUBSEP metric, $3)
  }
  END {
    close_block()
    printf "\n## Where a start'"'"'s time goes\n\n"
    printf "The launcher'"'"'s measuring build (the `onefile_launcher_phase_times` images, never shipped) stamps each phase of a start with the system'"'"'s precise time; the shipped images compile the stamps out. One alternating series of %d rounds: a per-run start of the fixture timed from the host; inside the `run_code` of another, %d child-role starts and as many of the minimal program; inside the `run_code` of the installed program, with no launcher'"'"'s run in the environment, %d starts of each of the other programs below; every series alternating, timed from `CreateProcessW` to the process'"'"'s end (\"outside\"). A cached build in the shipped image runs beside the measuring one. Medians in ms, the middle half of the values beside them; the machine was shared.\n\n", rounds, inner, inner
    printf "| Start | Outside | Middle half | To `run_code` (or the program'"'"'s creation), stamped |\n|---|---|---|---|\n"
    split("child minimal_beside_child cached cached_shipped installed minimal program_cached program_cached_shipped program_installed", shown, " ")
    for (i = 1; i in shown; i++) {
      k = "outside" SUBSEP shown[i]
      if (!(k in count)) continue
      role = shown[i]
      t = med(role SUBSEP "created" SUBSEP "run_code_total")
      if (t < 0) t = med(role SUBSEP "created" SUBSEP "child_created_total")
      printf "| %s | %.1f | %s | %s |\n", shown[i], 1000 * med(k), spread(k), t < 0 ? "" : sprintf("%.1f", 1000 * t)
    }
    printf "\nThe phases, each from the stamp before it (the process'"'"'s creation as the system records it, `wWinMain` entered, role selected, the shell'"'"'s library loaded, the cache entry located, the entry checked, the tree written, the main library being loaded, `run_code` called, the child or program created, ended, the directory deleted):\n\n"
    printf "| Start | Phase | Median ms | Middle half |\n|---|---|---|---|\n"
    split("child cached program_cached parent", roles, " ")
    for (r = 1; r in roles; r++)
      for (i = 1; i <= n_order; i++)
        for (j = i + 1; j <= n_order; j++) {
          k = roles[r] SUBSEP order[i] SUBSEP order[j]
          if (k in count) printf "| %s | %s → %s | %.2f | %s |\n", roles[r], order[i], order[j], 1000 * med(k), spread(k)
        }
    k = "parent" SUBSEP "host" SUBSEP "created"
    if (k in count) printf "| parent | the host'"'"'s start of Wine → created | %.2f | %s |\n", 1000 * med(k), spread(k)
    k = "parent" SUBSEP "created" SUBSEP "child run_code"
    if (k in count) printf "| parent | created → the child'"'"'s `run_code` | %.2f | %s |\n", 1000 * med(k), spread(k)
    k = "phase_per_run" SUBSEP "wall"
    printf "\nThe per-run start from the host: %.1f ms to its end (middle half %s); its stamps above are from the same runs.\n", 1000 * med(k), spread(k)

    printf "\n### The shell'"'"'s library\n\n"
    printf "A cached start loads shell32 for `SHGetFolderPathW`, which names the cache folder (`{CACHE_DIR}`); shell32 pulls in user32 and gdi32. Each loaded in turn from the system directory by a program of its own (`bench/windows/library_load.cpp`), started from the host in the same series, once a round:\n\n"
    printf "| Loaded | Median ms | Middle half |\n|---|---|---|\n"
    row("shell32 alone", "outside" SUBSEP "shell_alone.shell32.dll")
    row("gdi32 alone", "outside" SUBSEP "shell_chain.gdi32.dll")
    row("user32, after gdi32", "outside" SUBSEP "shell_chain.user32.dll")
    row("shell32, after gdi32 and user32", "outside" SUBSEP "shell_chain.shell32.dll")
    row("`SHGetFolderPathW` for the local application-data folder, once shell32 is loaded", "outside" SUBSEP "shell_alone.folder")
    row("A cached start, stamped: role selected → shell32 loaded", "cached" SUBSEP "role_selected" SUBSEP "shell_loaded")

    printf "\n### A program main'"'"'s start, way by way\n\n"
    printf "A cached start with a program main, once it has loaded the shell and checked the entry, holds the entry, sets the application'"'"'s variables, joins a kill-on-close job and creates the program with its standard handles inherited. Each of these alone, from a fresh starter process (`bench/windows/program_start.cpp`) that then creates the fixture'"'"'s program from its ordinary folder, timed from `CreateProcessW` to the program'"'"'s end, %d starts of each way a round, alternating:\n\n", program_rounds
    printf "| Way | Median ms | Middle half | Against plain |\n|---|---|---|---|\n"
    n_ways = split(ways, way, " ")
    what["plain"] = "plain: nothing inherited, no job"
    what["plain_later"] = "the same, the program created 50 ms after the starter'"'"'s own start"
    what["handles"] = "the starter'"'"'s standard handles, inherited"
    what["job"] = "in a kill-on-close job the starter joined before"
    what["environment"] = "with the variables a cached start sets"
    what["held"] = "with an inheritable hold on the program'"'"'s folder"
    what["shell"] = "right after the starter loaded shell32 and called `SHGetFolderPathW`"
    what["shell_later"] = "the same, the program created 50 ms later"
    what["launcher"] = "all of these together, the shell without the pause"
    plain = med("outside" SUBSEP "program_start.plain")
    for (i = 1; i <= n_ways; i++) {
      k = "outside" SUBSEP "program_start." way[i]
      if (!(k in count)) continue
      printf "| %s | %.1f | %s | %+.1f ms |\n", what[way[i]], 1000 * med(k), spread(k), 1000 * (med(k) - plain)
    }

    c = "cached" SUBSEP
    p = "program_cached" SUBSEP
    printf "\nWhere a cached start'"'"'s time goes, from the stamps above. Its own process start (created → entry, %.1f ms) is any program'"'"'s, the installed program'"'"'s too. Then the shell'"'"'s load, %.1f ms, nearly all of it gdi32'"'"'s initialisation, which shell32 brings through user32 (the rows above: gdi32 alone against shell32 after it); then `SHGetFolderPathW` and the template, %.1f ms to the entry located. The shell loads on a thread of its own while the start holds and checks the entry the environment'"'"'s `LOCALAPPDATA` names (the record, then every file, on the start'"'"'s own thread: a thread started during a library'"'"'s load waits for it), an answer that counts once the shell names the same entry; what is left of the check then, %.1f ms (where the shell names another entry, that one is checked afterwards on %d threads); the main library'"'"'s load %.1f ms. Of these the installed program pays the process start and the library'"'"'s load; the shell'"'"'s load and what is left of the check are what the cache mode adds. ", \
      1000 * med(c "created" SUBSEP "entry"), 1000 * med(c "role_selected" SUBSEP "shell_loaded"), \
      1000 * med(c "shell_loaded" SUBSEP "cache_located"), \
      1000 * med(c "cache_located" SUBSEP "cache_checked"), check_threads, 1000 * med(c "library_loading" SUBSEP "run_code")
    printf "With a program main the same comes first; then the job and `CreateProcessW` (checked → created) %.1f ms and the program'"'"'s run to its end (created → ended) %.1f ms, against %.1f ms from `CreateProcessW` to the end when the benchmark'"'"'s own long-lived starter starts the program from its folder. ", \
      1000 * med(p "cache_checked" SUBSEP "child_created"), 1000 * med(p "child_created" SUBSEP "child_ended"), \
      1000 * med("outside" SUBSEP "program_installed")
    at_once = med("outside" SUBSEP "program_start.shell")
    later = med("outside" SUBSEP "program_start.shell_later")
    printf "In the table of ways a program created at once by a starter that had just started took %.1f ms, 50 ms later %.1f ms; at once after the starter loaded the shell %.1f ms, 50 ms later %.1f ms", \
      1000 * plain, 1000 * med("outside" SUBSEP "program_start.plain_later"), 1000 * at_once, 1000 * later
    if (later < at_once && med("outside" SUBSEP "program_start.plain_later") < plain)
      printf ": the program'"'"'s start costs more the sooner after such work it is created, and a cached start creates its program right after the shell'"'"'s load and the check, as it must to be sooner at all.\n"
    else
      printf ".\n"
  }' "$results/phases.tsv"
}
