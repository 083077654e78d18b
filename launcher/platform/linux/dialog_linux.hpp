#pragma once
// Internals of the Linux dialogs, visible to their tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct DialogCommand {
  std::string program;  // empty: no dialog tool
  std::vector<std::string> args;
};

std::string pangoEsc(std::string_view text);
bool testDialog(const std::string& title, const std::string& text, const std::string& buttons);
DialogCommand dialogCmd(const std::string& tool, const std::string& title, const std::string& text, bool warning,
                        const std::string& okLabel, const std::string& cancelLabel);
std::string climbToExisting(std::string start);

// The dialogs this process showed without waiting (the temporary-place warning, titled with
// the app's name): by the process id of the dialog program and by its name, for windows
// that carry no process id. Such a window is never the app window.
bool ownDialogProcess(uint32_t pid);
bool ownDialogTool(std::string_view name);
