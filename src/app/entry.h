#pragma once
// The process entry: one executable, three modes, chosen from the program's name and arguments
// before anything else happens.

#include <span>
#include <string>
#include <vector>

namespace quorvel {

enum class Mode { Mcp, Benchmark, Help, Version, Desktop };

// True when the program's file stem is "quorvel-mcp" or its first argument is "mcp".
bool is_mcp_mode(std::span<const std::string> args);
// The MCP mode, the benchmark child, "--help"/"-h" or "--version"/"-V" as the first argument
// (which print and end), else the desktop application.
Mode choose_mode(std::span<const std::string> args);

// Runs the mode the arguments ask for and returns the process exit status.
int program_entry(std::span<const std::string> args);

// What "--help" prints: the modes, and where this user's transcripts and settings are.
std::string help_text();

// The MCP stdio mode: 0 when the client closed the connection, 1 on failure.
int mcp_stdio_main();

// The desktop application; returns when it ends. Arguments: quorvel:// links, and --automation
// (WebDriver may drive the window; tests only).
int run(std::span<const std::string> args);

}  // namespace quorvel
