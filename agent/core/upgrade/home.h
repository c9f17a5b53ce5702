#pragma once
// The agent's home (the directory holding its executable) and the
// temporary directory kept inside it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace upgrade {

struct Home {
  std::string agentHome;     // the directory holding the executable
  std::string agentTmpHome;  // "<home>/.tmp"
};

// Derives the home from argv[0] (an empty argument vector counts as a
// failed lookup), searching `pathEnv` for a bare name, and creates
// "<home>/.tmp"; a failure to create it is logged on `log`.
Home findHome(int argc, char** argv, std::string_view pathEnv, platform::Logger& log);
// The same home, creating nothing.
Home locateHome(int argc, char** argv, std::string_view pathEnv);

// The running agent's home; set once at start-up, read-only afterwards.
const std::string& AgentHome();
const std::string& AgentTmpHome();

// Lexical path cleaning: the shortest equivalent path.
std::string cleanPath(std::string_view path);

// Finds `program` as an executable: used as is when it contains '/',
// otherwise searched on `pathEnv` (an empty element is the current
// directory). Empty text when nothing is found.
std::string lookPath(const std::string& program, std::string_view pathEnv);

// Everything up to the last '/', cleaned; "." when there is no '/'.
std::string dirOf(std::string_view path);

}  // namespace upgrade
