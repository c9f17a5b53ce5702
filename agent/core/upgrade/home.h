#pragma once
// The agent's home (the directory holding its executable) and the
// temporary directory kept inside it.

#include <string>
#include <string_view>
#include <vector>

namespace upgrade {

// Set once by Setup(); read-only afterwards.
const std::string& AgentHome();
const std::string& AgentTmpHome();

// Start-up step: derives the home from argv[0] (an empty argument vector
// counts as a failed lookup) and creates "<home>/.tmp".
void Setup(int argc, char** argv);

// Lexical path cleaning: the shortest equivalent path.
std::string cleanPath(std::string_view path);

// Finds `program` as an executable: used as is when it contains '/',
// otherwise searched on `pathEnv` (an empty element is the current
// directory). Empty text when nothing is found.
std::string lookPath(const std::string& program, std::string_view pathEnv);

// Everything up to the last '/', cleaned; "." when there is no '/'.
std::string dirOf(std::string_view path);

}  // namespace upgrade
