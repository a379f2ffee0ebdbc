// 3: damaged executables. Seeded alterations of the small application's blob (damage.cpp):
// each run must end with one of the launcher's fixed messages or, for the harmless kinds, run
// correctly, and write nothing outside its unpack directory.

#include "damage.h"
#include "groups.h"

namespace stress {
namespace {

// Compares the two listings first, which catches missing and extra entries, then the contents of
// the files. Names ending in '/' are directories and have no contents to read.
bool same_tree(const fs::path &a, const fs::path &b) {
    std::vector<std::string> names = listing(a);
    if (names != listing(b)) {
        return false;
    }
    for (const auto &name : names) {
        if (name.back() != '/' && read_file(a / name) != read_file(b / name)) {
            return false;
        }
    }
    return true;
}

// Turns a run into a short label that also serves as the key for counting. Labels that begin with
// "FAULT" make check_variant report the variant, so a new failure label needs that prefix. The
// order matters: hangs and missing exit codes go first because the code is dereferenced after
// them, and crash codes go before the started test so that a crash after the start is named as
// one.
std::string classify_damaged(const HarnessResult &result, const fs::path &copy,
                             const fs::path &app_dir) {
    AppReport app = parse_app_report(result.out);
    if (result.timed_out) {
        return "FAULT hang";
    }
    if (!result.exit_code) {
        return "FAULT no exit code";
    }
    std::uint32_t code = *result.exit_code;
    if (code == 0xC0000005u) {
        return "FAULT access violation";
    }
    if (code == 0xC0000409u || code == 3 || code == 7) {
        return "FAULT abort " + hex32(code);
    }
    // Once the application has started, only exit code 0, a complete report and an exact copy of
    // the expected tree will do. This holds for the damaging kinds too: an altered byte that does
    // not change the unpacked files still counts as a correct run.
    if (app.started) {
        return code == 0 && app.complete && same_tree(copy, app_dir) ? "correct run"
                                                                     : "FAULT started on damaged "
                                                                       "content";
    }
    // An exit code of 2 without one of the fixed messages falls through to the fault below, which
    // quotes up to 80 characters of each stream.
    if (code == 2) {
        std::string message = fixed_message(result.out, result.err);
        if (!message.empty()) {
            message.pop_back();
            return "exit 2: " + message;
        }
    }
    return "FAULT exit " + hex32(code) + " out '" + without_cr(result.out).substr(0, 80) +
           "' err '" + without_cr(result.err).substr(0, 80) + "'";
}

// Runs the variant from a folder of its own and returns its outcome.
std::string run_variant(const Variant &variant, const fs::path &dir, const Apps &apps) {
    fs::create_directories(dir / "temp");
    fs::create_directories(dir / "cwd");
    write_file(dir / "app.exe", variant.bytes);
    HarnessRequest request;
    // The application is asked to copy its files to `copy`, which gives classify_damaged a tree to
    // compare once the run is over. The whole argument is quoted, so the path may hold spaces.
    request.command = quoted(dir / "app.exe") + " \"@copy-to=" + windows_path(dir / "copy") + "\"";
    request.environment = temp_environment(dir / "temp");
    request.directory = windows_path(dir / "cwd");
    request.timeout_ms = 10000;
    return classify_damaged(run_harness(request), dir / "copy", apps.small_dir);
}

// What the run wrote in its folder outside the places it may write: anything a run writes
// belongs in an unpack directory below the temp folder.
std::string written_outside(const fs::path &dir) {
    std::string outside;
    for (const auto &name : listing(dir)) {
        // "cwd/" and "temp/" match only the folders themselves, so "cwd/x" or "temp/x" is
        // reported, while what lies under "temp/onefile_" passes by its prefix.
        bool allowed = name == "app.exe" || name == "temp/" || name == "cwd/" ||
                       name.rfind("copy", 0) == 0 || name.rfind("temp/onefile_", 0) == 0;
        if (!allowed) {
            outside += name + " ";
        }
    }
    return outside;
}

// A faulty variant's folder is kept for a look; the others go.
void check_variant(const Variant &variant, const std::string &outcome, const std::string &outside,
                   const fs::path &dir, Findings &findings) {
    // A harmless kind must run correctly, so even a proper "exit 2" message is a fault there. For
    // the other kinds both that message and a correct run pass. A file written outside is a fault
    // whatever the outcome.
    bool fault = outcome.rfind("FAULT", 0) == 0 ||
                 (is_harmless(variant.kind) && outcome != "correct run") || !outside.empty();
    if (fault) {
        findings.fail("damage: " + variant.kind + " (" + variant.description + "): " + outcome +
                      (outside.empty() ? "" : ", written outside: " + outside) + "; kept in " +
                      dir.string());
    } else {
        fs::remove_all(dir);
    }
}

} // namespace

DamageFigures group_damage(const Settings &settings, const Apps &apps, Findings &findings) {
    std::string executable = read_file(apps.small_exe);
    BlobLayout blob = locate_blob(executable);
    DamageFigures figures;
    figures.seed = settings.seed + 3;
    figures.frame_size = blob.frame_size;
    figures.pad_size = blob.pad_size;
    // Every variant holds a whole executable, so memory use grows with the count times the file's
    // size. The short run's 0.2 gives 68 variants instead of 340 when the blob has a pad.
    std::vector<Variant> variants =
        make_variants(executable, blob, figures.seed, settings.short_run ? 0.2 : 1.0);
    figures.variants = variants.size();
    say("== 3. damaged executables: " + std::to_string(variants.size()) +
        " variants of a blob with a " + std::to_string(blob.frame_size) + "-byte frame, " +
        std::to_string(blob.pad_size) + " pad bytes");
    fs::path root = fresh(settings.work / "damage");

    // Sized beforehand so that each parallel job writes only its own element; the counting waits
    // until all jobs are done.
    std::vector<std::string> outcomes(variants.size());
    parallel_for(variants.size(), settings.short_run ? 2 : jobs(), [&](size_t i) {
        fs::path dir = fresh(root / ("v" + std::to_string(i)));
        outcomes[i] = run_variant(variants[i], dir, apps);
        // The folder is listed before check_variant runs, as that deletes the folder of a variant
        // without a fault.
        check_variant(variants[i], outcomes[i], written_outside(dir), dir, findings);
    });

    for (size_t i = 0; i < variants.size(); ++i) {
        ++figures.outcomes[variants[i].kind][outcomes[i]];
        ++figures.totals[outcomes[i]];
    }
    for (const auto &[kind, counts] : figures.outcomes) {
        say("  " + kind + ": " + counts_text(counts));
    }
    say("  totals: " + counts_text(figures.totals));
    return figures;
}

} // namespace stress
