// Prints the command table and the typed events as JSON: the input of the page-bindings
// generator (web/scripts/gen-commands.mjs) and of the check that the committed bindings match.
#include <cstdio>

#include "commands/command_table.h"

int main() {
    std::string text = quillo::desktop::command_table::table_json().dump(2) + "\n";
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
