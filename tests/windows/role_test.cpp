#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "launcher/launcher.h"
#include "test_support.h"

namespace {

// The role a process started by this test program takes for the parent ID and
// what was learnt about the named process: this program is its creator.
std::string role_in_started_process(DWORD parent_id, NamedProcess named) {
    const auto [output, code] = run_self(L"--print-role-for " + std::to_wstring(parent_id) + L" " +
                                         std::to_wstring(static_cast<int>(named)));
    EXPECT_EQ(code, 0u);
    return output;
}

TEST(RoleSelection, ProcessThatCannotBeLookedAtIsTheParentOnlyWhenItCreatedThisOne) {
    const DWORD creator = GetCurrentProcessId();
    // Any other ID: the started process's creator is this program alone.
    const DWORD other = creator + 4;
    const struct {
        DWORD parent_id;
        NamedProcess named;
        const char *role;
    } cases[] = {
        {creator, NamedProcess::live_unverified, "child"},
        {other, NamedProcess::live_unverified, "parent"},
        {creator, NamedProcess::this_executable, "child"},
        {other, NamedProcess::this_executable, "child"},
        // A creator that can be looked at and runs another program, or is
        // gone, is no parent of this executable.
        {creator, NamedProcess::other_executable, "parent"},
        {creator, NamedProcess::absent, "parent"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(role_in_started_process(c.parent_id, c.named), c.role)
            << "parent " << (c.parent_id == creator ? "creator" : "other") << ", named "
            << static_cast<int>(c.named);
    }
}

TEST(RoleSelection, OwnProcessIsThisExecutable) {
    EXPECT_EQ(look_at_named_process(GetCurrentProcessId()), NamedProcess::this_executable);
}

} // namespace
