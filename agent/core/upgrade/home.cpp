/*
 * Works out the agent's directory from the name it was started by. The name goes through lookPath
 * to a file, dirOf cuts that to its directory, and cleanPath tidies the text; only findHome also
 * creates the temporary directory. A failed lookup is not reported: it travels on as empty text
 * and ends as the current directory.
 */
#include "upgrade/home.h"

#include <sys/stat.h>

#include "platform/text.h"
#include "utils/createdir.h"

namespace upgrade {
namespace {

// Any one of the three execute bits is enough. Directories usually carry them too, so they are
// ruled out first.
bool isExecutableFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view elem : platform::splitPieces(path, "/")) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it, so "/a/b/../c" becomes "/a/c". At the root there is
      // nothing to remove and it is dropped: "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/agent" gives "/" and not empty text, which would clean to
  // ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string lookPath(const std::string& program, std::string_view pathEnv) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return isExecutableFile(program) ? program : std::string();
  for (std::string_view dir : platform::splitPieces(pathEnv, ":")) {
    std::string joined;
    joined.reserve(dir.size() + 2 + program.size());
    joined.append(dir.empty() ? std::string_view(".") : dir).append("/").append(program);
    std::string candidate = cleanPath(joined);
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

Home locateHome(int argc, char** argv, std::string_view pathEnv) {
  std::string found;
  if (argc > 0 && argv && argv[0]) found = lookPath(argv[0], pathEnv);
  Home home;
  home.agentHome = dirOf(found);
  home.agentTmpHome = home.agentHome + "/.tmp";
  return home;
}

Home findHome(int argc, char** argv, std::string_view pathEnv, platform::Logger& log) {
  Home home = locateHome(argc, argv, pathEnv);
  // The home is returned even when the directory could not be made, so callers cannot take its
  // existence for granted.
  if (auto made = utils::CreateDir(home.agentTmpHome, log); !made)
    log.errorf("Create agent tmp dir failed, err:%s", made.error());
  return home;
}

}  // namespace upgrade
