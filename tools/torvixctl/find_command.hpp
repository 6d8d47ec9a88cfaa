#pragma once
// torvixctl find: the search a person reaches for first. A role and, when
// given, a piece of text, anywhere below the application's window; each
// match is printed with its canonical selector, ready to paste into a
// request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interrupts.hpp"
#include "options.hpp"
#include "torvix/core/json.hpp"

namespace torvix::ctl {

// `find BUNDLE_ID ROLE [TEXT]`: the arguments after the command's name go to
// options.arguments.
[[nodiscard]] std::optional<UsageError> readFindArguments(
    const std::vector<std::string>& positional, Options& options);

// The accessibility role a short name stands for: "AX…" as given, a known
// short name ("button", "checkbox", "textfield", ...) as its role, anything
// else as "AX" followed by the name with its first letter capitalised.
[[nodiscard]] std::string roleNamed(std::string_view name);

// The element.findAll params that search for the role, and the text in the
// given field ("title" or "description", compared ignoring case), below
// every level of the window: the focused one, or the one whose title holds
// `windowTitle` (ignoring case).
[[nodiscard]] json::object findParams(const std::string& bundleId, const std::string& role,
                                      const std::optional<std::string>& text,
                                      std::string_view field,
                                      const std::optional<std::string>& windowTitle = std::nullopt);

// Runs the search (title and description, matches told apart by their
// canonical selectors) on the kept helper when one runs (as call does), else
// on a helper of its own, and prints every match. Exit status 0 with a match,
// 1 with none or when the helper answers with a failure.
int runFind(const Options& options, Interrupts& interrupts);

}  // namespace torvix::ctl
